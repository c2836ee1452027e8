/*
 * Builds posting stream errors as one flat record, a kind plus the detail fields that kind uses,
 * and turns such a record into text. A factory that takes details starts from unit, which sets the
 * kind alone, and then stores its arguments. message switches on the kind and reads back the same
 * fields, so a detail field carries meaning only under the kind whose factory filled it.
 */
#include "fts/posting_stream_error.h"

#include "sys/template_text.h"

namespace qe {

// Sets nothing but the kind, which is enough for kinds whose text has no numbers, such as
// BadMagic. The detail fields keep their default-constructed state.
PostingStreamError PostingStreamError::unit(Kind kind) {
  PostingStreamError e;
  e.kind = kind;
  return e;
}
PostingStreamError PostingStreamError::truncated(uint64_t needed, uint64_t available) {
  PostingStreamError e = unit(Kind::Truncated);
  e.needed = needed;
  e.available = available;
  return e;
}
PostingStreamError PostingStreamError::unsupported_version(uint16_t found) {
  PostingStreamError e = unit(Kind::UnsupportedVersion);
  e.found = found;
  return e;
}
PostingStreamError PostingStreamError::bit_width_too_large(uint8_t bits) {
  PostingStreamError e = unit(Kind::BitWidthTooLarge);
  e.bits = bits;
  return e;
}
PostingStreamError PostingStreamError::docids_not_ascending(uint32_t docid) {
  PostingStreamError e = unit(Kind::DocidsNotAscending);
  e.docid = docid;
  return e;
}
PostingStreamError PostingStreamError::positions_not_ascending(uint32_t position) {
  PostingStreamError e = unit(Kind::PositionsNotAscending);
  e.position = position;
  return e;
}
PostingStreamError PostingStreamError::inconsistent_posting_count(uint32_t declared, uint32_t described) {
  PostingStreamError e = unit(Kind::InconsistentPostingCount);
  e.declared = declared;
  e.described = described;
  return e;
}
PostingStreamError PostingStreamError::term_frequency_mismatch(uint32_t tf, uint64_t positions) {
  PostingStreamError e = unit(Kind::TermFrequencyMismatch);
  e.tf = tf;
  e.positions = positions;
  return e;
}

std::string PostingStreamError::message() const {
  switch (kind) {
    case Kind::Truncated: return fill_template("posting stream truncated: needed {} bytes, had {}", needed, available);
    case Kind::BadMagic: return "posting stream magic did not match";
    case Kind::UnsupportedVersion: return fill_template("posting stream version {} is not readable", found);
    // uint8_t is a character type in practice, so the cast makes the width format as a number; a
    // width of 40 must not come out as an opening parenthesis.
    case Kind::BitWidthTooLarge: return fill_template("declared bit width {} exceeds 32", static_cast<unsigned>(bits));
    case Kind::ZeroBlockSize: return "posting block size was zero";
    case Kind::DocidsNotAscending: return fill_template("document ids are not ascending at {}", docid);
    case Kind::PositionsNotAscending: return fill_template("positions are not ascending at {}", position);
    case Kind::ZeroTermFrequency: return "a posting had a zero term frequency";
    case Kind::InconsistentPostingCount:
      return fill_template("header declares {} postings, blocks describe {}", declared, described);
    case Kind::TermFrequencyMismatch:
      return fill_template("a posting's term frequency {} differs from its {} positions", tf, positions);
  }
  // Reached only when kind holds a value that no case names. The switch has no default label,
  // which lets a compiler warn when an enumerator lacks a case.
  return "posting stream error";
}

}  // namespace qe
