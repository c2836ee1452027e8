// PostingStreamError: the error of posting lists and their "QPST" byte form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// One struct per way a posting stream can be wrong, each holding just its own details and building
// its own text. BadMagic comes first in Value, so a default-constructed Value holds BadMagic;
// reordering the list changes that.
struct PostingStreamErrorVariants {
  struct Truncated {
    // Member order is part of the contract, because truncated fills the struct by position:
    // Truncated{12, 8} means 12 bytes needed and 8 available.
    uint64_t needed = 0, available = 0;
    std::string message() const {
      return fill_template("posting stream truncated: needed {} bytes, had {}", needed, available);
    }
  };
  struct BadMagic {
    // Static because there are no details to read. It can still be called through an object, so
    // code that visits the variant can treat every alternative alike.
    static std::string message() { return "posting stream magic did not match"; }
  };
  struct UnsupportedVersion {
    uint16_t found = 0;
    std::string message() const { return fill_template("posting stream version {} is not readable", found); }
  };
  struct BitWidthTooLarge {
    uint8_t bits = 0;
    std::string message() const {
      // Widened so that the width is formatted as a number and not as a character.
      return fill_template("declared bit width {} exceeds 32", static_cast<unsigned>(bits));
    }
  };
  struct ZeroBlockSize {
    static std::string message() { return "posting block size was zero"; }
  };
  struct DocidsNotAscending {
    uint32_t docid = 0;
    std::string message() const { return fill_template("document ids are not ascending at {}", docid); }
  };
  struct PositionsNotAscending {
    uint32_t position = 0;
    std::string message() const { return fill_template("positions are not ascending at {}", position); }
  };
  struct ZeroTermFrequency {
    static std::string message() { return "a posting had a zero term frequency"; }
  };
  struct InconsistentPostingCount {
    // Filled by position as well, the header's count first and the blocks' count second. Both have
    // the same type, so a swap would compile silently.
    uint32_t declared = 0, described = 0;
    std::string message() const {
      return fill_template("header declares {} postings, blocks describe {}", declared, described);
    }
  };
  struct TermFrequencyMismatch {
    uint32_t tf = 0;
    uint64_t positions = 0;
    std::string message() const {
      return fill_template("a posting's term frequency {} differs from its {} positions", tf, positions);
    }
  };
  using Value = std::variant<BadMagic, Truncated, UnsupportedVersion, BitWidthTooLarge, ZeroBlockSize,
                             DocidsNotAscending, PositionsNotAscending, ZeroTermFrequency, InconsistentPostingCount,
                             TermFrequencyMismatch>;
};

// The inherited constructors let a factory return an alternative struct and have it convert to the
// error. Alternatives without fields, such as ZeroBlockSize, have no factory here.
class PostingStreamError final : public ErrorVariant<PostingStreamErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static PostingStreamError truncated(uint64_t needed, uint64_t available) { return Truncated{needed, available}; }
  static PostingStreamError unsupported_version(uint16_t found) { return UnsupportedVersion{found}; }
  static PostingStreamError bit_width_too_large(uint8_t bits) { return BitWidthTooLarge{bits}; }
  static PostingStreamError docids_not_ascending(uint32_t docid) { return DocidsNotAscending{docid}; }
  static PostingStreamError positions_not_ascending(uint32_t position) { return PositionsNotAscending{position}; }
  static PostingStreamError inconsistent_posting_count(uint32_t declared, uint32_t described) {
    return InconsistentPostingCount{declared, described};
  }
  static PostingStreamError term_frequency_mismatch(uint32_t tf, uint64_t positions) {
    // Brace initialization refuses narrowing, so tf stays 32 bits and positions 64 bits all the
    // way into the struct.
    return TermFrequencyMismatch{tf, positions};
  }
};

}  // namespace qe
