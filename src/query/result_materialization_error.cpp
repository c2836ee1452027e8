/*
 * Builds the errors for turning ranked rows into results and gives them their text. The factories
 * start from unit, which sets the kind alone, and then add the fields that message reads for that
 * kind. Query and Store errors have no wording here: message leaves its switch and takes the text
 * of the error that cause returns. A new kind therefore needs its factory, its fields and its case
 * in message to agree.
 */
#include "query/result_materialization_error.h"

#include "sys/template_text.h"

namespace qe {

ResultMaterializationError ResultMaterializationError::unit(Kind kind) {
  ResultMaterializationError e;
  e.kind = kind;
  return e;
}
// The number of returned rows goes into count, the field that text_allocation uses for bytes; kind
// decides which of the two meanings message prints.
ResultMaterializationError ResultMaterializationError::rank_outside(uint64_t rank, uint64_t returned) {
  auto e = unit(Kind::RankOutside);
  e.rank = rank;
  e.count = returned;
  return e;
}
ResultMaterializationError ResultMaterializationError::at_row(Kind kind, uint64_t row) {
  auto e = unit(kind);
  e.row = row;
  return e;
}
// subject holds what the row belongs to here, while fused_no_source stores its document in the
// same field.
ResultMaterializationError ResultMaterializationError::row_no_text(uint64_t row, std::string subject) {
  auto e = at_row(Kind::RowNoText, row);
  e.subject = std::move(subject);
  return e;
}
ResultMaterializationError ResultMaterializationError::fused_no_source(std::string document) {
  auto e = unit(Kind::FusedNoSource);
  e.subject = std::move(document);
  return e;
}
ResultMaterializationError ResultMaterializationError::row_mismatch(uint64_t row, std::string expected,
                                                                    std::string found) {
  auto e = at_row(Kind::RowMismatch, row);
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}
ResultMaterializationError ResultMaterializationError::text_allocation(uint64_t bytes) {
  auto e = unit(Kind::TextAllocation);
  e.count = bytes;
  return e;
}
ResultMaterializationError ResultMaterializationError::from_query(QueryError error) {
  auto e = unit(Kind::Query);
  e.query = std::move(error);
  return e;
}
ResultMaterializationError ResultMaterializationError::from_store(StoreError error) {
  auto e = unit(Kind::Store);
  e.store = std::move(error);
  return e;
}

std::string ResultMaterializationError::message() const {
  switch (kind) {
    case Kind::RankOutside:
      return fill_template("result rank {} is outside {} returned rows", rank, count);
    case Kind::RowNoIdentity:
      return fill_template("result row {} has no document identity", row);
    case Kind::RowNoText:
      return fill_template("result row {} for {} has no stored text", row, subject);
    case Kind::RowOutsideSnapshot:
      return fill_template("result row {} is outside the admitted snapshot", row);
    case Kind::LexicalSourceOutside:
      return fill_template("lexical result source {} is outside the admitted assembly", row);
    case Kind::FusedNoSource:
      return fill_template("fused document {} has no ranked source identity", subject);
    case Kind::RowMismatch:
      return fill_template("result row {} expected {}, found {}", row, expected, found);
    case Kind::TextAllocation:
      return fill_template("result text allocation of {} bytes failed", count);
    case Kind::CounterOverflow:
      return "result materialization counter overflow";
    case Kind::Query:
    case Kind::Store:
      break;
  }
  // Reached for wrapped errors. The fixed text covers a Query or Store kind that holds no error,
  // as unit(Kind::Query) alone would produce.
  const Error* inner = cause();
  return inner != nullptr ? inner->message() : std::string("result materialization error");
}

// The result points at the error held by this object, so it must not be used after this object is
// gone. Kinds that wrap nothing give null, and so does a wrapping kind that was left empty.
const Error* ResultMaterializationError::cause() const {
  if (kind == Kind::Query) return query ? &*query : nullptr;
  if (kind == Kind::Store) return store ? &*store : nullptr;
  return nullptr;
}

}  // namespace qe
