// PostingStreamError: the error of posting lists and their "QPST" byte form.
#pragma once

#include <cstdint>
#include <string>

#include "sys/error.h"

namespace qe {

class PostingStreamError final : public Error {
 public:
  enum class Kind : uint8_t {
    Truncated,                 // needed, available
    BadMagic,
    UnsupportedVersion,        // found
    BitWidthTooLarge,          // bits
    ZeroBlockSize,
    DocidsNotAscending,        // docid
    PositionsNotAscending,     // position
    ZeroTermFrequency,
    InconsistentPostingCount,  // declared, described
    TermFrequencyMismatch,     // tf, positions
  };

  Kind kind = Kind::BadMagic;
  uint64_t needed = 0, available = 0;
  uint16_t found = 0;
  uint8_t bits = 0;
  uint32_t docid = 0, position = 0;
  uint32_t declared = 0, described = 0;
  uint32_t tf = 0;
  uint64_t positions = 0;

  static PostingStreamError unit(Kind kind);
  static PostingStreamError truncated(uint64_t needed, uint64_t available);
  static PostingStreamError unsupported_version(uint16_t found);
  static PostingStreamError bit_width_too_large(uint8_t bits);
  static PostingStreamError docids_not_ascending(uint32_t docid);
  static PostingStreamError positions_not_ascending(uint32_t position);
  static PostingStreamError inconsistent_posting_count(uint32_t declared, uint32_t described);
  static PostingStreamError term_frequency_mismatch(uint32_t tf, uint64_t positions);

  std::string message() const override;
};

}  // namespace qe
