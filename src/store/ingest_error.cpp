/*
 * Builds the text for a failed revision condition; expected 7 with nothing found ends in "expected
 * revision 7, no live document exists".
 */
#include "store/ingest_error.h"

namespace qe {

std::string IngestErrorVariants::RevisionCondition::message() const {
  std::string text = fill_template("revision condition failed for document {} at batch index {}: expected ",
                                   format_u128(document), batch_index);
  text += expected_revision ? fill_template("revision {}", *expected_revision) : "no live document";
  text += found_revision ? fill_template(", current revision is {}", *found_revision) : ", no live document exists";
  return text;
}

}  // namespace qe
