// ResultMaterializationError: the failure of turning ranked rows into result
// arenas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scan/query_error.h"
#include "sys/error.h"
#include "sys/store_error.h"

namespace qe {

class ResultMaterializationError final : public Error {
 public:
  enum class Kind : uint8_t {
    RankOutside,           // rank, count
    RowNoIdentity,         // row
    RowNoText,             // row, subject
    RowOutsideSnapshot,    // row
    LexicalSourceOutside,  // row (the source)
    FusedNoSource,         // subject (the document)
    RowMismatch,           // row, expected, found
    TextAllocation,        // count (bytes)
    CounterOverflow,
    Query,                 // query
    Store,                 // store
  };

  Kind kind = Kind::CounterOverflow;
  uint64_t rank = 0, count = 0, row = 0;
  std::string subject, expected, found;
  std::optional<QueryError> query;
  std::optional<StoreError> store;

  static ResultMaterializationError unit(Kind kind);
  static ResultMaterializationError rank_outside(uint64_t rank, uint64_t returned);
  static ResultMaterializationError at_row(Kind kind, uint64_t row);
  static ResultMaterializationError row_no_text(uint64_t row, std::string subject);
  static ResultMaterializationError fused_no_source(std::string document);
  static ResultMaterializationError row_mismatch(uint64_t row, std::string expected, std::string found);
  static ResultMaterializationError text_allocation(uint64_t bytes);
  static ResultMaterializationError from_query(QueryError error);
  static ResultMaterializationError from_store(StoreError error);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
