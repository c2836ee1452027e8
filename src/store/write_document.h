// WriteDocument: one document as the write path hands it to the active
// segment, with the revision condition the conditional export attaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "segment/doc_id.h"
#include "wal/document_record.h"

namespace qe {

// A write's condition on the live version of its document: none, a live
// version with exactly `revision`, or no live version at all.
struct RevisionCondition {
  enum class Kind : uint8_t { None = 0, Exactly = 1, Absent = 2 };
  Kind kind = Kind::None;
  uint64_t revision = 0;  // Exactly only

  static RevisionCondition none() { return {}; }
  static RevisionCondition exactly(uint64_t revision) { return {Kind::Exactly, revision}; }
  static RevisionCondition absent() { return {Kind::Absent, 0}; }
  friend bool operator==(const RevisionCondition&, const RevisionCondition&) = default;
};

// The document itself is the log's document record: its optional timestamp
// and metadata are the presence flags the log encoding reads; the active
// segment stores an absent timestamp as 0 and absent metadata as no bytes.
struct WriteDocument {
  DocumentRecord record;
  RevisionCondition condition;

  const DocId& doc_id() const { return record.id; }
  uint64_t revision() const { return record.revision; }
  uint64_t dims() const { return record.vector.size(); }
  int64_t timestamp_value() const { return record.timestamp.value_or(0); }
  std::span<const uint8_t> metadata_bytes() const {
    if (!record.metadata) return {};
    return {reinterpret_cast<const uint8_t*>(record.metadata->data()), record.metadata->size()};
  }
  bool has_text() const { return record.text.has_value(); }
};

// The unsigned 128-bit number messages print for a document id (the id's
// bytes are the number, low half first, each half little-endian).
[[nodiscard]] unsigned __int128 doc_id_number(const DocId& id);
// The id of the C records' (high, low) halves.
[[nodiscard]] DocId doc_id_from_halves(uint64_t high, uint64_t low);
[[nodiscard]] uint64_t doc_id_high(const DocId& id);
[[nodiscard]] uint64_t doc_id_low(const DocId& id);

// A hash of document ids for the write path's temporary maps.
struct DocIdHash {
  size_t operator()(const DocId& id) const noexcept;
};

}  // namespace qe
