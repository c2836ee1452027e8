// The Bit4 codes of a large batch of documents, encoded ahead of the row
// appends on a few threads. Each vector is encoded exactly as the row append
// would encode it, so the bytes are the same whichever thread made them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quant/bits4/factors.h"
#include "store/write_document.h"

namespace qe {

// One document's code and factors, ready to store.
struct PreparedBit4Code {
  std::span<const uint8_t> code;
  Bit4Factors factors;
};

class Bit4BatchCodes {
 public:
  // The prepared code of document i, or null when it was not encoded ahead
  // (small batch, another dimension, or a vector the encoder refuses: the
  // row append then encodes it and reports the error itself).
  const PreparedBit4Code* code(uint64_t i) const {
    return i < ready_.size() && ready_[i] ? &prepared_[i] : nullptr;
  }

  // Room for the codes of `documents` of dimension `dims` (none for
  // dimension 0 or fewer than two documents), to be filled by encode_range
  // a range at a time, from any thread, each document once.
  [[nodiscard]] static Bit4BatchCodes with_room(std::span<const WriteDocument> documents, uint64_t dims);
  void encode_range(std::span<const WriteDocument> documents, uint64_t first, uint64_t last);

 private:
  uint64_t dims_ = 0;
  std::vector<uint8_t> codes_;
  std::vector<PreparedBit4Code> prepared_;
  std::vector<uint8_t> ready_;
};

// Encodes the documents of dimension `dims` when the batch is large enough
// for threads to pay off; otherwise returns no prepared codes.
[[nodiscard]] Bit4BatchCodes encode_bit4_batch(std::span<const WriteDocument> documents, uint64_t dims);

}  // namespace qe
