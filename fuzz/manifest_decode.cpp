// Fuzzes the manifest decoder: any bytes must decode or fail with an error,
// and every manifest that decodes must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "manifest/manifest_codec.h"
#include "segment/file_frame.h"

namespace {

void check(qe::ByteView file) {
  auto decoded = qe::decode_manifest_payload("fuzz", file);
  if (!decoded.ok()) {
    (void)decoded.error().message();
    return;
  }
  auto encoded = qe::encode_manifest_payload(decoded.value());
  if (!encoded.ok()) std::abort();
  auto again = qe::decode_manifest_payload("fuzz", encoded.value());
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qe::ByteView input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    // Framed here, so that the fuzzer spends its time on the payload.
    check(qe::encode_single_block_file(qe::kFamilyManifest, 0, input));
  } else {
    check(input);
  }
  return 0;
}
