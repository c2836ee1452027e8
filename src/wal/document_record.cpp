/*
 * Passes the record through by value and sets attributes_given even for an empty list, which keeps
 * "given but empty" distinct from "not given".
 */
#include "wal/document_record.h"

namespace qe {

DocumentRecord set_document_attributes(DocumentRecord record,
                                       std::vector<AttributeValue> attributes) {
  record.attributes = std::move(attributes);
  record.attributes_given = true;
  return record;
}

}  // namespace qe
