// The write path's document as the log payloads carry it: id, revision,
// vector, optional text, metadata and timestamp, and the owned attribute list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "segment/attribute_value.h"
#include "segment/doc_id.h"
#include "sys/bytes.h"

namespace qe {

struct DocumentRecord {
  DocId id{};
  uint64_t revision = 0;
  // A record-only store gives every document the one-coordinate vector 1.0.
  std::vector<float> vector;
  std::optional<Bytes> text;
  std::optional<std::string> metadata;  // UTF-8
  std::optional<int64_t> timestamp;
  // In the order the document gives them; never a null entry (a column
  // without a value is left out) and never column 0.
  std::vector<AttributeValue> attributes;
  bool attributes_given = false;

  friend bool operator==(const DocumentRecord&, const DocumentRecord&) = default;
};

// Replaces the record's attribute list (releasing the old entries) and marks
// the attributes as given.
[[nodiscard]] DocumentRecord set_document_attributes(DocumentRecord record,
                                                     std::vector<AttributeValue> attributes);

}  // namespace qe
