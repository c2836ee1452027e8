/*
 * Builds a whole log image in one buffer: the size is summed and reserved first, then the header
 * and the frames go in, each frame taking the next sequence.
 */
#include "wal/wal_image.h"

#include <limits>

namespace qe {

Result<Bytes, WalWriterError> encode_wal_file_image(uint64_t base_sequence,
                                                    const std::vector<WalPayloadRecord>& records) {
  size_t total = kWalFileHeaderBytes;
  for (const WalPayloadRecord& r : records) total += r.payload.size() + kWalFrameOverhead;
  Bytes image;
  image.reserve(total);
  const auto header = encode_wal_file_header(base_sequence);
  image.assign(header.begin(), header.end());
  uint64_t sequence = base_sequence;
  for (const WalPayloadRecord& r : records) {
    auto framed = encode_wal_frame(r.payload, sequence, r.kind, image);
    if (!framed.ok()) return Err(WalWriterError::record(std::move(framed).error()));
    // The check follows the framing, so a record that took the last sequence fails the call and
    // the partial image is dropped; the increment below cannot wrap to 0.
    if (sequence == std::numeric_limits<uint64_t>::max()) {
      return Err(WalWriterError::sequence_exhausted());
    }
    ++sequence;
  }
  return image;
}

}  // namespace qe
