// IngestError: the error of upserts, ingests and deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sys/error.h"
#include "store/store_epoch.h"
#include "sys/store_error.h"

namespace qe {

class IngestError final : public Error {
 public:
  enum class Kind : uint8_t {
    Store,                // store
    EmptyBatch,
    EpochMismatch,        // source: the EpochIdentityMismatch
    EpochRequired,
    UnstampedDeclaration,
    StaleRevision,        // document, revision, current_revision
    RevisionCondition,    // document, batch_index, expected_revision, found_revision
    Vector,               // detail
    Text,                 // detail
    Tokenizer,            // detail
    Columns,              // detail
    WalMutation,          // source: the WalMutationError
  };

  Kind kind = Kind::EmptyBatch;
  std::optional<StoreError> store;
  std::shared_ptr<const Error> source;
  unsigned __int128 document = 0;
  uint64_t revision = 0;
  uint64_t current_revision = 0;
  uint64_t batch_index = 0;
  std::optional<uint64_t> expected_revision;  // none: "no live document" expected
  std::optional<uint64_t> found_revision;     // none: no live document exists
  std::string detail;

  static IngestError unit(Kind kind);
  static IngestError from_store(StoreError error);
  static IngestError wrap(Kind kind, std::shared_ptr<const Error> source);
  static IngestError epoch_mismatch(const EpochIdentityMismatch& mismatch);
  // The identities of an EpochMismatch, or null.
  [[nodiscard]] const EpochIdentityMismatch* epoch_identity_mismatch() const;
  static IngestError stale_revision(unsigned __int128 document, uint64_t revision, uint64_t current);
  static IngestError revision_condition(unsigned __int128 document, uint64_t batch_index,
                                        std::optional<uint64_t> expected, std::optional<uint64_t> found);
  static IngestError with_detail(Kind kind, std::string detail);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
