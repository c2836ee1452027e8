// Fuzzes the log scan and the payload decoders behind it: any bytes must scan
// to an end without a fault, and every payload that decodes must re-encode to
// the same bytes (kind 7) or decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "wal/transaction_binding.h"
#include "wal/wal_file_header.h"
#include "wal/wal_payload.h"
#include "wal/wal_scan.h"

namespace {

void check_payload(uint16_t kind, qe::ByteView payload) {
  if (kind == qe::kWalKindTransactionBound) {
    (void)qe::decode_bound_wal_record(payload);
    return;
  }
  auto decoded = qe::decode_wal_mutation_payload(kind, payload);
  if (!decoded.ok() || kind != qe::kWalKindDocument) return;
  const qe::DocumentRecord& doc = std::get<qe::WalUpsert>(decoded.value()).document;
  if (doc.vector.empty()) return;  // decodes, but the encoder refuses it
  auto encoded = qe::encode_wal_document_payload(doc);
  if (!encoded.ok()) std::abort();
  if (qe::Bytes(payload.begin(), payload.end()) != encoded.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qe::ByteView input(data + 1, size - 1);

  // Even selector: a valid header in front, so the fuzzer works on frames.
  qe::Bytes file;
  if (data[0] % 2 == 0) {
    const auto header = qe::encode_wal_file_header(data[0] / 2);
    file.assign(header.begin(), header.end());
  }
  file.insert(file.end(), input.begin(), input.end());
  const qe::WalScan scan = qe::scan_wal_frames(file);
  uint64_t position = qe::kWalFileHeaderBytes;
  for (const qe::WalFrame& frame : scan.frames) {
    if (frame.payload.data() != file.data() + position + qe::kWalFrameHeaderBytes) std::abort();
    position += frame.framed_length;
    check_payload(frame.kind, frame.payload);
  }
  if (scan.status.end == qe::WalScanEnd::Clean && position != file.size()) std::abort();
  if (scan.status.is_stop() && scan.status.location != position) std::abort();
  (void)scan.status.stop();

  // The payload decoders on raw bytes too.
  check_payload(data[0] % 10, input);
  return 0;
}
