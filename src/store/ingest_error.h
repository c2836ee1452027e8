// IngestError: the error of upserts, ingests and deletes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "store/store_epoch.h"
#include "sys/error.h"
#include "sys/store_error.h"
#include "sys/template_text.h"

namespace qe {

// The alternatives an IngestError can hold. Each carries its own data and a message() that renders
// it, so a new alternative needs a message() here, a place in Value and the matching place in
// IngestError::Kind.
struct IngestErrorVariants {
  // Passes the store error's text on unchanged, with no ingest prefix.
  struct Store : HoldsError<StoreError> {
    std::string message() const { return error.message(); }
  };
  struct EmptyBatch {
    static std::string message() { return "ingest batch is empty"; }
  };
  // The identities the check expected and was given, printed by themselves.
  struct EpochMismatch : WrapsError<EpochIdentityMismatch> {
    std::string message() const { return inner(); }
  };
  struct EpochRequired {
    static std::string message() { return "ingest epoch is required by this store"; }
  };
  struct UnstampedDeclaration {
    static std::string message() { return "an unstamped store cannot accept an epoch declaration"; }
  };
  struct StaleRevision {
    // Ids are 128 bits wide and are turned into text through format_u128.
    unsigned __int128 document = 0;
    uint64_t revision = 0, current_revision = 0;
    std::string message() const {
      return fill_template("document {} revision {} is stale; current revision is {}", format_u128(document),
                           revision, current_revision);
    }
  };
  struct RevisionCondition {
    unsigned __int128 document = 0;
    // Zero-based position in the batch; for deletes, the index into the `ids` span.
    uint64_t batch_index = 0;
    std::optional<uint64_t> expected_revision;  // none: "no live document" expected
    std::optional<uint64_t> found_revision;     // none: no live document exists
    std::string message() const;
  };
  struct Vector {
    // Text supplied by whoever raises the error; message() only puts the prefix in front.
    std::string detail;
    std::string message() const { return fill_template("ingest vector: {}", detail); }
  };
  struct Text {
    std::string detail;
    std::string message() const { return fill_template("ingest text: {}", detail); }
  };
  struct Tokenizer {
    std::string detail;
    std::string message() const { return fill_template("ingest tokenizer: {}", detail); }
  };
  struct Columns {
    std::string detail;
    std::string message() const { return fill_template("ingest columns: {}", detail); }
  };
  // The log payload could not be encoded: the WalMutationError.
  struct WalMutation : WrapsError<> {
    std::string message() const { return inner(); }
  };
  using Value = std::variant<Store, EmptyBatch, EpochMismatch, EpochRequired, UnstampedDeclaration, StaleRevision,
                             RevisionCondition, Vector, Text, Tokenizer, Columns, WalMutation>;
};

// Adds a numeric kind, factories and an accessor to the variant, so that callers need not spell
// out the nested structs.
class IngestError final : public ErrorVariant<IngestErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;

  // The variants in declaration order, as status tables list them.
  enum class Kind : uint8_t {
    // Must keep the order of IngestErrorVariants::Value, because kind() casts the variant's index.
    // RevisionCondition, for example, is 6 in both lists. A name added to only one list, or in
    // another place, would mislabel the kinds after it.
    Store,
    EmptyBatch,
    EpochMismatch,
    EpochRequired,
    UnstampedDeclaration,
    StaleRevision,
    RevisionCondition,
    Vector,
    Text,
    Tokenizer,
    Columns,
    WalMutation,
  };
  Kind kind() const { return static_cast<Kind>(value.index()); }

  static IngestError from_store(StoreError error) { return Store{std::move(error)}; }
  static IngestError epoch_mismatch(const EpochIdentityMismatch& mismatch) {
    // Copies the mismatch into shared storage, so the caller's object need not outlive the error.
    return EpochMismatch{{std::make_shared<const EpochIdentityMismatch>(mismatch)}};
  }
  // The identities of an EpochMismatch, or null.
  [[nodiscard]] const EpochIdentityMismatch* epoch_identity_mismatch() const {
    // The pointer is borrowed from the error's shared source and is valid only while something
    // still owns that source.
    const auto* mismatch = as<EpochMismatch>();
    return mismatch != nullptr ? mismatch->source.get() : nullptr;
  }
  static IngestError stale_revision(unsigned __int128 document, uint64_t revision, uint64_t current) {
    return StaleRevision{document, revision, current};
  }
  static IngestError revision_condition(unsigned __int128 document, uint64_t batch_index,
                                        std::optional<uint64_t> expected, std::optional<uint64_t> found) {
    // An empty `expected` means that no live document was wanted; an empty `found` means that none
    // exists.
    return RevisionCondition{document, batch_index, expected, found};
  }
};

}  // namespace qe
