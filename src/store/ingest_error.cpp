#include "store/ingest_error.h"

#include "sys/template_text.h"

namespace qe {

IngestError IngestError::unit(Kind kind) {
  IngestError e;
  e.kind = kind;
  return e;
}
IngestError IngestError::from_store(StoreError error) {
  auto e = unit(Kind::Store);
  e.store = std::move(error);
  return e;
}
IngestError IngestError::wrap(Kind kind, std::shared_ptr<const Error> source) {
  auto e = unit(kind);
  e.source = std::move(source);
  return e;
}
IngestError IngestError::epoch_mismatch(const EpochIdentityMismatch& mismatch) {
  return wrap(Kind::EpochMismatch, std::make_shared<const EpochIdentityMismatch>(mismatch));
}
const EpochIdentityMismatch* IngestError::epoch_identity_mismatch() const {
  return kind == Kind::EpochMismatch ? dynamic_cast<const EpochIdentityMismatch*>(source.get()) : nullptr;
}
IngestError IngestError::stale_revision(unsigned __int128 document, uint64_t revision, uint64_t current) {
  auto e = unit(Kind::StaleRevision);
  e.document = document;
  e.revision = revision;
  e.current_revision = current;
  return e;
}
IngestError IngestError::revision_condition(unsigned __int128 document, uint64_t batch_index,
                                            std::optional<uint64_t> expected,
                                            std::optional<uint64_t> found) {
  auto e = unit(Kind::RevisionCondition);
  e.document = document;
  e.batch_index = batch_index;
  e.expected_revision = expected;
  e.found_revision = found;
  return e;
}
IngestError IngestError::with_detail(Kind kind, std::string detail) {
  auto e = unit(kind);
  e.detail = std::move(detail);
  return e;
}

std::string IngestError::message() const {
  switch (kind) {
    case Kind::Store:
      return store ? store->message() : std::string();
    case Kind::EmptyBatch:
      return "ingest batch is empty";
    case Kind::EpochMismatch:
    case Kind::WalMutation:
      return source ? source->message() : std::string();
    case Kind::EpochRequired:
      return "ingest epoch is required by this store";
    case Kind::UnstampedDeclaration:
      return "an unstamped store cannot accept an epoch declaration";
    case Kind::StaleRevision:
      return fill_template("document {} revision {} is stale; current revision is {}",
                           format_u128(document), revision, current_revision);
    case Kind::RevisionCondition: {
      std::string text = fill_template("revision condition failed for document {} at batch index {}: expected ",
                                       format_u128(document), batch_index);
      text += expected_revision ? fill_template("revision {}", *expected_revision) : "no live document";
      text += found_revision ? fill_template(", current revision is {}", *found_revision)
                             : ", no live document exists";
      return text;
    }
    case Kind::Vector:
      return fill_template("ingest vector: {}", detail);
    case Kind::Text:
      return fill_template("ingest text: {}", detail);
    case Kind::Tokenizer:
      return fill_template("ingest tokenizer: {}", detail);
    case Kind::Columns:
      return fill_template("ingest columns: {}", detail);
  }
  return "ingest error";
}

const Error* IngestError::cause() const {
  if (kind == Kind::Store) return store ? &*store : nullptr;
  return source.get();
}

}  // namespace qe
