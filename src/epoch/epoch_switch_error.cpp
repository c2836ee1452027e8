/*
 * Builds the errors of epoch switches and drops and turns them into text. Each factory sets the
 * kind and just the fields that kind's message reads, and message() picks its template by kind. A
 * new kind therefore needs both a factory that fills its fields and a case that prints them.
 */
#include "epoch/epoch_switch_error.h"

#include "sys/template_text.h"
#include "sys/bytes.h"

namespace qe {

// The base of the other factories: every field except the kind keeps its default.
EpochSwitchError EpochSwitchError::unit(Kind kind) {
  EpochSwitchError e;
  e.kind = kind;
  return e;
}
// Keeps the whole store error, so message() can pass on its text unchanged.
EpochSwitchError EpochSwitchError::from_store(StoreError error) {
  auto e = unit(Kind::Store);
  e.store = std::move(error);
  return e;
}
EpochSwitchError EpochSwitchError::no_retained_set(uint64_t embedding, uint64_t tokenizer) {
  auto e = unit(Kind::NoRetainedSet);
  e.embedding = embedding;
  e.tokenizer = tokenizer;
  return e;
}
// Borrows the embedding and tokenizer from no_retained_set, then overwrites the kind; without that
// line the two counts would never be printed.
EpochSwitchError EpochSwitchError::incomplete(uint64_t embedding, uint64_t tokenizer,
                                              uint64_t missing, uint64_t unexpected) {
  auto e = no_retained_set(embedding, tokenizer);
  e.kind = Kind::Incomplete;
  e.missing = missing;
  e.unexpected = unexpected;
  return e;
}
// The row is the position within the named segment, not within the epoch, so both are needed to
// find it.
EpochSwitchError EpochSwitchError::missing_identity(uint64_t embedding, SegmentId segment, uint64_t row) {
  auto e = unit(Kind::MissingIdentity);
  e.embedding = embedding;
  e.segment = segment;
  e.row = row;
  return e;
}
EpochSwitchError EpochSwitchError::no_retained_segments(uint64_t embedding) {
  auto e = unit(Kind::NoRetainedSegments);
  e.embedding = embedding;
  return e;
}
EpochSwitchError EpochSwitchError::published(uint64_t embedding) {
  auto e = unit(Kind::Published);
  e.embedding = embedding;
  return e;
}
EpochSwitchError EpochSwitchError::unsealed_wal(uint64_t active_rows, uint64_t absorbed,
                                                uint64_t durable_end) {
  auto e = unit(Kind::UnsealedWal);
  e.active_rows = active_rows;
  e.absorbed = absorbed;
  e.durable_end = durable_end;
  return e;
}

// Arguments must stay in the order of the placeholders. Epoch ids are printed in hex, while
// counts, rows and WAL positions are passed as plain numbers.
std::string EpochSwitchError::message() const {
  switch (kind) {
    case Kind::Store:
      // A Store kind built through unit() alone carries no store error and gives an empty string.
      return store ? store->message() : std::string();
    case Kind::NoRetainedSet:
      return fill_template("epoch alias ({}, {}) has no retained segment set", format_hex64(embedding),
                           format_hex64(tokenizer));
    case Kind::Incomplete:
      return fill_template(
          "epoch alias ({}, {}) is incomplete: {} published revisions missing and {} unexpected target revisions",
          format_hex64(embedding), format_hex64(tokenizer), missing, unexpected);
    case Kind::MissingIdentity:
      return fill_template("embedding epoch {} segment {} live row {} has no document identity",
                           format_hex64(embedding), segment.hex(), row);
    case Kind::NoRetainedSegments:
      return fill_template("embedding epoch {} has no retained segments", format_hex64(embedding));
    case Kind::Published:
      return fill_template("published embedding epoch {} cannot be dropped", format_hex64(embedding));
    case Kind::UnsealedWal:
      return fill_template(
          "epoch transition requires a sealed WAL: active rows {}, manifest absorbed through {}, durable WAL end {}",
          active_rows, absorbed, durable_end);
    case Kind::DroppedBytesOverflow:
      return "dropped epoch segment bytes exceed u64";
  }
  // Reached only when kind holds a value that no case above handles.
  return "epoch switch error";
}

}  // namespace qe
