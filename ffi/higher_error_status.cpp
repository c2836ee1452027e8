/*
 * Translates the errors of ingest, purge, search and other work done on top of the store into
 * FfiError pairs of message and C status. Each map function takes its text from the error it is
 * given and its status from that error's kind. Where the error wraps a store or query error,
 * with_store_status or with_query_status keeps the outer text but uses the status the inner error
 * would have by itself. Kinds that leave a switch by break share the status after it, and that
 * fallback differs from function to function, so a new kind needs a deliberate choice.
 */
#include "higher_error_status.h"

#include "store_error_status.h"

namespace qe {
namespace {

// The status of a wrapped store error, with the outer message.
FfiError with_store_status(std::string message, const std::optional<StoreError>& store) {
  // Without an inner error there is nothing to classify, so the status is internal.
  const uint32_t status = store ? map_store_error_to_status(*store).status() : QE_ERR_INTERNAL;
  return FfiError(std::move(message), status);
}

// The query error may itself wrap a store error, so a status can pass through two layers: a
// materialization error around a query error around a store error ends with the store's status and
// the outermost text.
FfiError with_query_status(std::string message, const std::optional<QueryError>& query) {
  const uint32_t status = query ? map_query_error_to_status(*query).status() : QE_ERR_INTERNAL;
  return FfiError(std::move(message), status);
}

// Kinds other than the three named here count as a mistake in the request.
uint32_t scan_error_status(const ScanError& error) {
  switch (error.kind()) {
    case ScanError::Kind::DeadlineExpired: return QE_ERR_TIMEOUT;
    case ScanError::Kind::Cancelled:
    // A closing store reports as cancelled, the same as StoreClose does in the query and hybrid
    // mappings.
    case ScanError::Kind::StoreClosing: return QE_ERR_CANCELLED;
    default: return QE_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace

// Only the text survives. The purge error's kind is lost, so map_purge_error_to_status can no
// longer be applied to the result.
StoreError convert_purge_error_to_store_error(const PurgeError& error) {
  return StoreError::purge_recovery(error.message());
}

// The epoch and revision kinds and the empty batch have statuses of their own, so a caller can
// tell them apart without reading the text.
FfiError map_ingest_error_to_status(const IngestError& error) {
  std::string message = error.message();
  using Kind = IngestError::Kind;
  switch (error.kind()) {
    // The pointer from as() is dereferenced without a test and relies on kind() having just named
    // this alternative.
    case Kind::Store: return with_store_status(std::move(message), error.as<IngestError::Store>()->error);
    case Kind::EmptyBatch: return FfiError(std::move(message), QE_ERR_EMPTY_BATCH);
    case Kind::EpochMismatch: return FfiError(std::move(message), QE_ERR_EPOCH_MISMATCH);
    case Kind::EpochRequired: return FfiError(std::move(message), QE_ERR_EPOCH_UNDECLARED);
    case Kind::UnstampedDeclaration: return FfiError(std::move(message), QE_ERR_EPOCH_UNSTAMPED);
    case Kind::StaleRevision: return FfiError(std::move(message), QE_ERR_STALE_REVISION);
    case Kind::RevisionCondition: return FfiError(std::move(message), QE_ERR_REVISION_CONFLICT);
    // These kinds concern the submitted data and share the invalid argument status below.
    case Kind::Vector:
    case Kind::Text:
    case Kind::Tokenizer:
    case Kind::Columns:
    case Kind::WalMutation: break;
  }
  return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
}

// The fallback here is corrupt, not invalid argument as for ingest, so a kind that blames the
// caller must be listed explicitly.
FfiError map_purge_error_to_status(const PurgeError& error) {
  std::string message = error.message();
  using Kind = PurgeError::Kind;
  switch (error.kind()) {
    case Kind::Store: return with_store_status(std::move(message), error.as<PurgeError::Store>()->error);
    case Kind::TemporaryBudget: return FfiError(std::move(message), QE_ERR_BUDGET_EXCEEDED);
    // Busy, as another purge is still pending.
    case Kind::AlreadyPending: return FfiError(std::move(message), QE_ERR_BUSY);
    case Kind::UnknownToken:
    case Kind::WalPayload: return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
    // The kinds about purge intents and the WAL rewrite take the corrupt status below.
    case Kind::Intent:
    case Kind::IntentDecode:
    case Kind::WalRewriteDrop: break;
  }
  return FfiError(std::move(message), QE_ERR_CORRUPT);
}

// Most kinds have their own status, because they call for different reactions: a missing retained
// set, an incomplete epoch and unsealed writes are told apart by number.
FfiError map_epoch_switch_error_to_status(const EpochSwitchError& error) {
  std::string message = error.message();
  using Kind = EpochSwitchError::Kind;
  switch (error.kind()) {
    case Kind::Store: return with_store_status(std::move(message), error.as<EpochSwitchError::Store>()->error);
    case Kind::NoRetainedSet:
    case Kind::NoRetainedSegments: return FfiError(std::move(message), QE_ERR_NOT_FOUND);
    case Kind::Incomplete: return FfiError(std::move(message), QE_ERR_EPOCH_INCOMPLETE);
    // A missing identity counts as damaged data here, whereas the hybrid mapping reports its own
    // kind of that name as internal.
    case Kind::MissingIdentity: return FfiError(std::move(message), QE_ERR_CORRUPT);
    case Kind::Published: return FfiError(std::move(message), QE_ERR_EPOCH_PUBLISHED);
    case Kind::UnsealedWal: return FfiError(std::move(message), QE_ERR_UNSEALED_WRITES);
    case Kind::DroppedBytesOverflow: break;
  }
  return FfiError(std::move(message), QE_ERR_INTERNAL);
}

// Also reached through with_query_status, so a change here alters the status of materialization,
// lexical search and vector plan errors that wrap a query error.
FfiError map_query_error_to_status(const QueryError& error) {
  std::string message = error.message();
  using Kind = QueryError::Kind;
  switch (error.kind()) {
    case Kind::DeadlineExpired: return FfiError(std::move(message), QE_ERR_TIMEOUT);
    case Kind::Cancelled:
    case Kind::StoreClose: return FfiError(std::move(message), QE_ERR_CANCELLED);
    case Kind::Store: return with_store_status(std::move(message), error.as<QueryError::Store>()->error);
    // Scan errors have their own table, in which a deadline or a cancellation keeps the status it
    // has as a direct query error.
    case Kind::Scan: return FfiError(std::move(message), scan_error_status(error.as<QueryError::Scan>()->error));
    case Kind::Graph:
      // A width error weighs the request's k and graph width against the
      // segment's rows: the request asked for what the graph cannot give.
      if (error.as<QueryError::Graph>()->error.is<GraphSearchError::Width>())
        return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
      // Any other graph error takes the corrupt status below.
      break;
  }
  return FfiError(std::move(message), QE_ERR_CORRUPT);
}

// A failed leg arrives as a category, not as a full error, so the status is worked out from that
// alone. A store category must be split off first, since its status depends on the store kind it
// carries.
uint32_t lexical_failure_category_status(LexicalFailureCategory category) {
  if (category.is_store()) return store_error_kind_status(category.store_kind());
  switch (category.byte()) {
    case LexicalFailureCategory::kScan:
    case LexicalFailureCategory::kLexical: return QE_ERR_INVALID_ARGUMENT;
    case LexicalFailureCategory::kGraph:
    case LexicalFailureCategory::kSegment: return QE_ERR_CORRUPT;
    default: return QE_ERR_INTERNAL;  // Invariant, Caller
  }
}

// Kinds that stop or refuse the query have their own status. Those left to the fallback, such as a
// non-finite score or a repeated identity, are reported as internal, not as the caller's mistake.
FfiError map_hybrid_query_error_to_status(const HybridQueryError& error) {
  std::string message = error.message();
  using Kind = HybridQueryError::Kind;
  switch (error.kind()) {
    case Kind::FusionAlpha: return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
    case Kind::NotRescored: return FfiError(std::move(message), QE_ERR_UNSUPPORTED);
    case Kind::DeadlineExpired: return FfiError(std::move(message), QE_ERR_TIMEOUT);
    case Kind::Cancelled:
    case Kind::StoreClose: return FfiError(std::move(message), QE_ERR_CANCELLED);
    case Kind::PanicContained: return FfiError(std::move(message), QE_ERR_PANIC);
    case Kind::LegFailed:
      // The text is the hybrid error's own; only the status comes from the leg's category.
      return FfiError(std::move(message), lexical_failure_category_status(error.category()));
    case Kind::NonFiniteScore:
    case Kind::NegativeScore:
    case Kind::LegBounds:
    case Kind::DirectionChange:
    case Kind::MissingIdentity:
    case Kind::RepeatedIdentity:
    case Kind::ThreadStart: break;
  }
  return FfiError(std::move(message), QE_ERR_INTERNAL);
}

// Separates three cases: a row without text is not found, a failed text allocation is out of
// memory, and rows that do not match their snapshot or source are corrupt.
FfiError map_result_materialization_error_to_status(const ResultMaterializationError& error) {
  std::string message = error.message();
  using Kind = ResultMaterializationError::Kind;
  switch (error.kind()) {
    case Kind::RankOutside:
    // Internal, not corrupt, unlike the row kinds that reach the fallback.
    case Kind::CounterOverflow: return FfiError(std::move(message), QE_ERR_INTERNAL);
    case Kind::RowNoText: return FfiError(std::move(message), QE_ERR_NOT_FOUND);
    case Kind::TextAllocation: return FfiError(std::move(message), QE_ERR_OUT_OF_MEMORY);
    case Kind::Query:
      return with_query_status(std::move(message), error.as<ResultMaterializationError::Query>()->error);
    case Kind::Store:
      return with_store_status(std::move(message), error.as<ResultMaterializationError::Store>()->error);
    case Kind::RowNoIdentity:
    case Kind::RowOutsideSnapshot:
    case Kind::LexicalSourceOutside:
    case Kind::FusedNoSource:
    case Kind::RowMismatch: break;
  }
  return FfiError(std::move(message), QE_ERR_CORRUPT);
}

// Tests the alternatives one by one instead of switching on a kind, so the compiler cannot point
// out a new one; it would silently become invalid argument.
FfiError map_lexical_search_error_to_status(const LexicalSearchError& error) {
  std::string message = error.message();
  using E = LexicalSearchError;
  // as() gives null for any other alternative, so this both tests for a wrapped query error and
  // reads it.
  if (const auto* query = error.as<E::Query>()) return with_query_status(std::move(message), query->error);
  if (error.is<E::SegmentNoIdentity>()) return FfiError(std::move(message), QE_ERR_CORRUPT);
  if (error.is<E::RowNoSourceText>()) return FfiError(std::move(message), QE_ERR_NOT_FOUND);
  if (error.is<E::NoSnippetSpan>()) return FfiError(std::move(message), QE_ERR_INTERNAL);
  return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
}

FfiError map_vector_plan_error_to_status(const VectorPlanError& error) {
  std::string message = error.message();
  using Kind = VectorPlanError::Kind;
  switch (error.kind()) {
    case Kind::ColumnAccess: return FfiError(std::move(message), QE_ERR_INVALID_ARGUMENT);
    case Kind::Query: return with_query_status(std::move(message), error.as<VectorPlanError::Query>()->error);
    // Kinds that concern the plan itself end as internal, while a column access error counts as
    // the request's fault.
    case Kind::ActiveMetadata:
    case Kind::BranchMismatch:
    case Kind::InvalidNode: break;
  }
  return FfiError(std::move(message), QE_ERR_INTERNAL);
}

// The kind is not looked at: every text analysis error has the same status and differs only in its
// message.
FfiError map_text_analysis_error_to_status(const TextAnalysisError& error) {
  return FfiError(error.message(), QE_ERR_INVALID_ARGUMENT);
}

FfiError map_column_declaration_error_to_status(const ColumnDeclarationError& error) {
  return FfiError(error.message(), QE_ERR_INVALID_ARGUMENT);
}

// Only a missing path is reported as not found. A path that is not a directory shares the I/O
// status with real I/O errors, so just the message separates them.
FfiError map_store_path_error_to_status(const StorePathError& error) {
  std::string message = error.message();
  switch (error.kind()) {
    case StorePathError::Kind::Missing: return FfiError(std::move(message), QE_ERR_NOT_FOUND);
    case StorePathError::Kind::NotDirectory:
    case StorePathError::Kind::Io: return FfiError(std::move(message), QE_ERR_IO);
    case StorePathError::Kind::VerifyTokenizer: break;
  }
  return FfiError(std::move(message), QE_ERR_INTERNAL);
}

}  // namespace qe
