// DeleteWhereError: the error of a filtered delete, one variant per stage,
// each holding the error of that stage. The message is always this error's
// own text; the C boundary takes the status from the nested error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "scan/query_error.h"
#include "segment/column_errors.h"
#include "store/ingest_error.h"
#include "store/purge_error.h"
#include "sys/error.h"

namespace qe {

struct DeleteWhereErrorVariants {
  // The filter names a column the schema lacks or a value of the wrong kind.
  struct Filter : WrapsError<ColumnAccessError> {
    std::string message() const { return "delete filter: " + inner(); }
  };
  // Selecting the matching rows failed.
  struct Match : WrapsError<QueryError> {
    std::string message() const { return "delete match: " + inner(); }
  };
  // The delete by id of the selected documents failed.
  struct Delete : WrapsError<IngestError> {
    std::string message() const { return "delete: " + inner(); }
  };
  // Locks, store state, admission, the intent file or the physical purge.
  struct Purge : WrapsError<PurgeError> {
    std::string message() const { return "delete purge: " + inner(); }
  };
  using Value = std::variant<Filter, Match, Delete, Purge>;
};

class DeleteWhereError final : public ErrorVariant<DeleteWhereErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : uint8_t { Filter, Match, Delete, Purge };
  Kind kind() const { return static_cast<Kind>(value.index()); }

  static DeleteWhereError filter(ColumnAccessError error) {
    return Filter{{std::make_shared<const ColumnAccessError>(std::move(error))}};
  }
  static DeleteWhereError match(QueryError error) {
    return Match{{std::make_shared<const QueryError>(std::move(error))}};
  }
  static DeleteWhereError delete_failed(IngestError error) {
    return Delete{{std::make_shared<const IngestError>(std::move(error))}};
  }
  static DeleteWhereError purge(PurgeError error) {
    return Purge{{std::make_shared<const PurgeError>(std::move(error))}};
  }
  // A store error met at a purge-stage step (a lock, the store's state).
  static DeleteWhereError purge_store(StoreError error) { return purge(PurgeError::from_store(std::move(error))); }
};

}  // namespace qe
