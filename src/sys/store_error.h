// StoreError: the core's main error, and the small error values it wraps.
//
// Every variant has one message template, a status code (the C boundary's
// conversion reads it) and a StoreErrorKind (kept by the lexical engine when
// it folds a store error into a status of its own). Variants that wrap a
// lower error keep it as `source` and report it as their cause, so the C
// boundary can walk the chain (for example down to a FormatError whose
// version range decides between QE_ERR_FORMAT_TOO_NEW and
// QE_ERR_FORMAT_VERSION).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/segment_id.h"

namespace qe {

// The error types that StoreError variants wrap. Their own headers define
// them, and the factories taking them are defined beside them, in the layer
// that owns each type (for example wal/wal_store_error.cpp), so this file
// includes nothing above sys/.
class IoError;
class KernelDispatchError;
class ManifestError;
class TextAnalysisError;
class SegmentError;
class WalReadError;
class WalRecoveryError;
class VisibleWalError;
class WalMutationError;
class QuantizationError;
class WalWriterError;
class WalRetireError;
class EpochIdentityMismatch;
class Schema;

// An error that is only a text: the detail of a statistics failure, a
// lock-free diagnostic, the message a lower component already rendered.
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// An operating-system error number, printed as the system's text followed by
// "(os error N)".
class OsErrorNumber final : public Error {
 public:
  explicit OsErrorNumber(int errnum) : errnum_(errnum) {}
  int errnum() const { return errnum_; }
  std::string message() const override;

 private:
  int errnum_;
};

std::shared_ptr<const Error> make_text_error(std::string text);
std::shared_ptr<const Error> make_os_error(int errnum);

// Classification of a StoreError, values 0 to 18 in this order.
enum class StoreErrorKind : uint8_t {
  Io,
  InvalidArgument,
  StoreBusy,
  Unsupported,
  Corrupt,
  BudgetExceeded,
  OutOfMemory,
  DimensionMismatch,
  EpochMismatch,
  EpochUndeclared,
  EpochUnstamped,
  Internal,
  EmptyBatch,
  Cancelled,
  ReadOnly,
  Closing,
  Closed,
  Panic,
  Synchronization,
};
inline constexpr int kStoreErrorKindCount = 19;

// The kind's own name ("Io", "InvalidArgument", ...), how a kind prints.
const char* store_error_kind_name(StoreErrorKind kind);
// The fixed status code of a kind (Io 9, InvalidArgument 1, ...).
uint32_t store_error_kind_status(StoreErrorKind kind);

// Decimal text of an unsigned 128-bit value (how document ids print).
std::string format_u128(unsigned __int128 v);

// Reason codes of SnapshotTarget.
enum class SnapshotTargetReason : uint8_t {
  NoFinalName = 0,
  ParentMissing = 1,
  InsideStore = 2,
  NotADirectory = 3,
  NotEmpty = 4,
};

// The 59 variants in declaration order; the order is part of the contract
// (it indexes the status table and StoreError::Variant).
struct StoreErrorVariants {
  struct CascadeCycle {
    std::vector<std::string> cycle;
    std::string message() const;
  };
  struct Io : WrapsError<> {
    std::string path;
    std::string message() const { return "store I/O " + path + ": " + inner(); }
  };
  struct NotDirectory {
    std::string path;
    std::string message() const { return "store path is not a directory: " + path; }
  };
  struct StoreBusy {
    std::string path;
    std::string message() const { return "store already has a writer: " + path; }
  };
  struct Lock : WrapsError<> {
    std::string path;
    bool would_block = false;  // the OS error says the lock is held elsewhere
    std::string message() const { return "store lock " + path + ": " + inner(); }
  };
  // Its cause is a text error of the same words.
  struct Durability {
    static std::string message() { return "attached durability mode is not yet supported"; }
    const Error* cause() const;
  };
  // The variants that print their wrapped error alone.
  struct Kernel : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct Manifest : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct Tokenizer : WrapsError<> {
    std::string message() const { return "store tokenizer: " + inner(); }
  };
  struct EpochMismatch : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct EpochUndeclared {
    static std::string message() { return "store epoch is persisted but the caller declared none"; }
  };
  struct EpochUnstamped {
    static std::string message() { return "store manifest predates epoch identity and cannot adopt a declaration"; }
  };
  // `detail` is the rendered comparison of the declared and persisted
  // schemas (one of the three forms); the message is exactly that text.
  struct SchemaMismatch {
    std::string detail;
    std::shared_ptr<const Schema> declared_schema, persisted_schema;
    std::string message() const { return detail; }
  };
  struct ScanStale {
    uint64_t cursor_generation = 0, current_generation = 0;
    std::string message() const {
      return "scan cursor generation " + std::to_string(cursor_generation) + " differs from current generation " +
             std::to_string(current_generation);
    }
  };
  struct InvalidScan {
    std::string detail;
    std::string message() const { return "invalid document scan: " + detail; }
  };
  struct GroupLimitExceeded {
    uint64_t limit = 0;
    std::string message() const {
      return "grouped count found more than " + std::to_string(limit) + " distinct values; raise the group limit";
    }
  };
  struct Segment : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct DuplicateLiveDocument {
    unsigned __int128 doc_id = 0;
    std::string message() const { return "document " + format_u128(doc_id) + " has multiple live rows"; }
  };
  struct GraphUnavailable {
    SegmentId segment_id{};
    std::string message() const { return "sealed segment " + segment_id.hex() + " has no graph region"; }
  };
  struct Wal : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct WalRecovery : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct WalRecord : WrapsError<> {
    uint64_t seq = 0;
    std::string message() const { return "WAL sequence " + std::to_string(seq) + " retained record: " + inner(); }
  };
  struct WalMutation : WrapsError<> {
    uint64_t seq = 0;
    uint16_t op = 0;
    std::string message() const {
      return "WAL sequence " + std::to_string(seq) + " operation " + std::to_string(op) + " payload: " + inner();
    }
  };
  struct WalRevisionOrder {
    uint64_t seq = 0;
    unsigned __int128 doc_id = 0;
    uint64_t current = 0, attempted = 0;
    std::string message() const {
      return "WAL sequence " + std::to_string(seq) + " document " + format_u128(doc_id) + " revision " +
             std::to_string(attempted) + " does not follow " + std::to_string(current);
    }
  };
  struct UnsupportedWalMutation {
    uint64_t seq = 0;
    uint16_t op = 0;
    std::string message() const {
      return "WAL sequence " + std::to_string(seq) + " operation " + std::to_string(op) +
             " has no active-segment recovery path";
    }
  };
  struct WalVector : WrapsError<> {
    uint64_t seq = 0;
    std::string message() const { return "WAL sequence " + std::to_string(seq) + " vector: " + inner(); }
  };
  struct WalWrite : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct WalRetire : WrapsError<> {
    std::string message() const { return inner(); }
  };
  struct Statistics : WrapsError<> {
    std::string component;
    std::string message() const { return "store statistics " + component + ": " + inner(); }
  };
  struct BudgetExceeded {
    std::string component;
    uint64_t needed = 0, budget = 0;
    std::string message() const {
      return "store " + component + " allocation needs " + std::to_string(needed) + " bytes, budget is " +
             std::to_string(budget) + " bytes";
    }
  };
  struct AllocationFailed {
    std::string component;
    std::optional<uint64_t> needed;  // absent where the refused size is not known
    std::string message() const {
      if (!needed) return "store " + component + " allocator rejected an allocation of unknown size";
      return "store " + component + " allocator rejected " + std::to_string(*needed) + " bytes";
    }
  };
  struct DimensionMismatch {
    uint64_t expected = 0, actual = 0;
    std::string message() const {
      return "active vector dimension " + std::to_string(actual) + " does not match " + std::to_string(expected);
    }
  };
  struct ActiveRowOverflow {
    static std::string message() { return "active segment row or byte geometry overflow"; }
  };
  struct EmptyActiveSegment {
    static std::string message() { return "active segment is empty"; }
  };
  struct SealCancelled {
    static std::string message() { return "seal was cancelled before commit"; }
  };
  struct ReadOnly {
    static std::string message() { return "store handle is read-only"; }
  };
  struct SealedTombstoneRecoveryRequired {
    static std::string message() { return "store requires writable sealed-tombstone recovery before reads are safe"; }
  };
  struct ForeignPreparedSegment {
    static std::string message() { return "prepared segment belongs to another store"; }
  };
  struct GenerationOverflow {
    static std::string message() { return "store snapshot generation overflow"; }
  };
  struct ConcurrentActiveMutation {
    uint64_t expected_generation = 0, actual_generation = 0;
    std::string message() const {
      return "active generation changed from " + std::to_string(expected_generation) + " to " +
             std::to_string(actual_generation) + " while preparing a commit";
    }
  };
  struct PartitionBytesOverflow {
    static std::string message() { return "partition reclaimed-byte count overflow"; }
  };
  struct PurgeRecovery {
    std::string detail;
    std::string message() const { return "physical purge recovery failed: " + detail; }
  };
  struct Closing {
    static std::string message() { return "store is closing"; }
  };
  struct Closed {
    static std::string message() { return "store is closed"; }
  };
  struct ReadCancelled {
    static std::string message() { return "store close cancelled the admitted read"; }
  };
  struct BackgroundStart : WrapsError<> {
    std::string message() const { return "store lifecycle thread could not start: " + inner(); }
  };
  struct BackgroundHandshake {
    static std::string message() { return "store lifecycle thread startup handshake failed"; }
  };
  struct BackgroundThreadPanicked {
    static std::string message() { return "store lifecycle thread panicked"; }
  };
  struct QueryPoolStart : WrapsError<> {
    std::string message() const { return "store query worker could not start: " + inner(); }
  };
  struct QueryPoolHandshake {
    static std::string message() { return "store query worker startup handshake failed"; }
  };
  struct QueryPoolThreadPanicked {
    static std::string message() { return "store query worker panicked"; }
  };
  struct QueryPoolCapacity {
    std::string detail;
    std::string message() const { return "store query worker capacity failed: " + detail; }
  };
  struct Synchronization {
    std::string component;
    std::string message() const { return "store lifecycle synchronization poisoned: " + component; }
  };
  struct NativeGraphDirectory {
    std::string path;
    std::string message() const { return "native graph directory cannot be opened as a legacy store: " + path; }
  };
  struct SnapshotTarget {
    std::string path;
    SnapshotTargetReason reason = SnapshotTargetReason::NoFinalName;
    std::string message() const;
  };
  struct SnapshotPin {
    std::string detail;
    std::string message() const { return "snapshot pin is inconsistent: " + detail; }
  };
  struct SnapshotPurgePending {
    static std::string message() { return "a physical purge is pending; await it before taking a snapshot"; }
  };
  struct SnapshotViewsOpen {
    static std::string message() { return "close open snapshots before physical removal"; }
  };
  // A read-only open that kept losing races with another process's writer
  // (QE_ERR_BUSY): the files it read changed under it on every attempt.
  struct ConcurrentStoreChange {
    std::string path;
    std::string message() const {
      return "store " + path + " kept changing while it was opened for reading; open it again";
    }
  };

  using Value = std::variant<
      CascadeCycle, Io, NotDirectory, StoreBusy, Lock, Durability, Kernel, Manifest, Tokenizer, EpochMismatch,
      EpochUndeclared, EpochUnstamped, SchemaMismatch, ScanStale, InvalidScan, GroupLimitExceeded, Segment,
      DuplicateLiveDocument, GraphUnavailable, Wal, WalRecovery, WalRecord, WalMutation, WalRevisionOrder,
      UnsupportedWalMutation, WalVector, WalWrite, WalRetire, Statistics, BudgetExceeded, AllocationFailed,
      DimensionMismatch, ActiveRowOverflow, EmptyActiveSegment, SealCancelled, ReadOnly,
      SealedTombstoneRecoveryRequired, ForeignPreparedSegment, GenerationOverflow, ConcurrentActiveMutation,
      PartitionBytesOverflow, PurgeRecovery, Closing, Closed, ReadCancelled, BackgroundStart, BackgroundHandshake,
      BackgroundThreadPanicked, QueryPoolStart, QueryPoolHandshake, QueryPoolThreadPanicked, QueryPoolCapacity,
      Synchronization, NativeGraphDirectory, SnapshotTarget, SnapshotPin, SnapshotPurgePending, SnapshotViewsOpen,
      ConcurrentStoreChange>;
};

class StoreError final : public ErrorVariant<StoreErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  StoreError() : ErrorVariant(ActiveRowOverflow{}) {}

  // The variants in declaration order (value.index()), as the status table
  // and callers that compare kinds name them.
  enum class Variant : uint8_t {
    CascadeCycle,
    Io,
    NotDirectory,
    StoreBusy,
    Lock,
    Durability,
    Kernel,
    Manifest,
    Tokenizer,
    EpochMismatch,
    EpochUndeclared,
    EpochUnstamped,
    SchemaMismatch,
    ScanStale,
    InvalidScan,
    GroupLimitExceeded,
    Segment,
    DuplicateLiveDocument,
    GraphUnavailable,
    Wal,
    WalRecovery,
    WalRecord,
    WalMutation,
    WalRevisionOrder,
    UnsupportedWalMutation,
    WalVector,
    WalWrite,
    WalRetire,
    Statistics,
    BudgetExceeded,
    AllocationFailed,
    DimensionMismatch,
    ActiveRowOverflow,
    EmptyActiveSegment,
    SealCancelled,
    ReadOnly,
    SealedTombstoneRecoveryRequired,
    ForeignPreparedSegment,
    GenerationOverflow,
    ConcurrentActiveMutation,
    PartitionBytesOverflow,
    PurgeRecovery,
    Closing,
    Closed,
    ReadCancelled,
    BackgroundStart,
    BackgroundHandshake,
    BackgroundThreadPanicked,
    QueryPoolStart,
    QueryPoolHandshake,
    QueryPoolThreadPanicked,
    QueryPoolCapacity,
    Synchronization,
    NativeGraphDirectory,
    SnapshotTarget,
    SnapshotPin,
    SnapshotPurgePending,
    SnapshotViewsOpen,
    ConcurrentStoreChange,
  };
  static constexpr int kVariantCount = 59;
  static_assert(std::variant_size_v<Value> == kVariantCount);
  Variant variant() const { return static_cast<Variant>(value.index()); }

  using SnapshotTargetReason = qe::SnapshotTargetReason;

  // ---- one-line forwards kept for the many call sites ----
  static StoreError unit(Variant v);  // the variant with empty fields
  static StoreError cascade_cycle(std::vector<std::string> cycle) { return CascadeCycle{std::move(cycle)}; }
  static StoreError io(std::string path, std::shared_ptr<const Error> source) {
    return Io{{std::move(source)}, std::move(path)};
  }
  static StoreError not_directory(std::string path) { return NotDirectory{std::move(path)}; }
  static StoreError store_busy(std::string path) { return StoreBusy{std::move(path)}; }
  static StoreError lock(std::string path, std::shared_ptr<const Error> source, bool would_block) {
    return Lock{{std::move(source)}, std::move(path), would_block};
  }
  static StoreError durability() { return Durability{}; }
  static StoreError kernel(std::shared_ptr<const Error> s) { return Kernel{{std::move(s)}}; }
  static StoreError manifest(std::shared_ptr<const Error> s) { return Manifest{{std::move(s)}}; }
  static StoreError tokenizer(std::shared_ptr<const Error> s) { return Tokenizer{{std::move(s)}}; }
  static StoreError schema_mismatch(std::string detail) { return SchemaMismatch{std::move(detail), {}, {}}; }
  static StoreError scan_stale(uint64_t cursor, uint64_t current) { return ScanStale{cursor, current}; }
  static StoreError invalid_scan(std::string detail) { return InvalidScan{std::move(detail)}; }
  static StoreError group_limit_exceeded(uint64_t limit) { return GroupLimitExceeded{limit}; }
  static StoreError segment(std::shared_ptr<const Error> s) { return Segment{{std::move(s)}}; }
  static StoreError duplicate_live_document(unsigned __int128 doc_id) { return DuplicateLiveDocument{doc_id}; }
  static StoreError graph_unavailable(SegmentId segment_id) { return GraphUnavailable{segment_id}; }
  static StoreError wal(std::shared_ptr<const Error> s) { return Wal{{std::move(s)}}; }
  static StoreError wal_recovery(std::shared_ptr<const Error> s) { return WalRecovery{{std::move(s)}}; }
  static StoreError wal_record(uint64_t seq, std::shared_ptr<const Error> s) { return WalRecord{{std::move(s)}, seq}; }
  static StoreError wal_mutation(uint64_t seq, uint16_t op, std::shared_ptr<const Error> s) {
    return WalMutation{{std::move(s)}, seq, op};
  }
  static StoreError wal_revision_order(uint64_t seq, unsigned __int128 doc_id, uint64_t current, uint64_t attempted) {
    return WalRevisionOrder{seq, doc_id, current, attempted};
  }
  static StoreError unsupported_wal_mutation(uint64_t seq, uint16_t op) { return UnsupportedWalMutation{seq, op}; }
  static StoreError wal_vector(uint64_t seq, std::shared_ptr<const Error> s) { return WalVector{{std::move(s)}, seq}; }
  static StoreError wal_write(std::shared_ptr<const Error> s) { return WalWrite{{std::move(s)}}; }
  static StoreError wal_retire(std::shared_ptr<const Error> s) { return WalRetire{{std::move(s)}}; }
  static StoreError statistics(std::string component, std::shared_ptr<const Error> s) {
    return Statistics{{std::move(s)}, std::move(component)};
  }
  static StoreError statistics(std::string component, std::string message) {
    return statistics(std::move(component), make_text_error(std::move(message)));
  }
  static StoreError budget_exceeded(std::string component, uint64_t needed, uint64_t budget) {
    return BudgetExceeded{std::move(component), needed, budget};
  }
  static StoreError allocation_failed(std::string component, uint64_t needed) {
    return AllocationFailed{std::move(component), needed};
  }
  static StoreError allocation_failed_of_unknown_size(std::string component) {
    return AllocationFailed{std::move(component), std::nullopt};
  }
  static StoreError dimension_mismatch(uint64_t expected, uint64_t actual) {
    return DimensionMismatch{expected, actual};
  }
  static StoreError active_row_overflow() { return ActiveRowOverflow{}; }
  static StoreError concurrent_active_mutation(uint64_t expected_generation, uint64_t actual_generation) {
    return ConcurrentActiveMutation{expected_generation, actual_generation};
  }
  static StoreError purge_recovery(std::string detail) { return PurgeRecovery{std::move(detail)}; }
  static StoreError closing() { return Closing{}; }
  static StoreError closed() { return Closed{}; }
  static StoreError background_start(std::shared_ptr<const Error> s) { return BackgroundStart{{std::move(s)}}; }
  static StoreError query_pool_start(std::shared_ptr<const Error> s) { return QueryPoolStart{{std::move(s)}}; }
  static StoreError query_pool_capacity(std::string source) { return QueryPoolCapacity{std::move(source)}; }
  static StoreError synchronization(std::string component) { return Synchronization{std::move(component)}; }
  static StoreError native_graph_directory(std::string path) { return NativeGraphDirectory{std::move(path)}; }
  static StoreError snapshot_target(std::string path, SnapshotTargetReason reason) {
    return SnapshotTarget{std::move(path), reason};
  }
  static StoreError snapshot_pin(std::string detail) { return SnapshotPin{std::move(detail)}; }
  static StoreError concurrent_store_change(std::string path) { return ConcurrentStoreChange{std::move(path)}; }

  // ---- the same, from the wrapped error types themselves ----
  static StoreError io(std::string path, const IoError& source);
  // would_block follows from the I/O error's kind (WouldBlock).
  static StoreError lock(std::string path, const IoError& source);
  static StoreError kernel(const KernelDispatchError& source);
  static StoreError manifest(const ManifestError& source);
  static StoreError tokenizer(const TextAnalysisError& source);
  // The pair the check expected and the pair it was given.
  static StoreError epoch_mismatch(const EpochIdentityMismatch& source);
  static StoreError segment(const SegmentError& source);
  static StoreError wal(const WalReadError& source);
  static StoreError wal_recovery(const WalRecoveryError& source);
  static StoreError wal_record(uint64_t seq, const VisibleWalError& source);
  static StoreError wal_mutation(uint64_t seq, uint16_t op, const WalMutationError& source);
  static StoreError wal_vector(uint64_t seq, const QuantizationError& source);
  static StoreError wal_write(const WalWriterError& source);
  static StoreError wal_retire(const WalRetireError& source);
  static StoreError statistics(std::string component, const IoError& source);
  static StoreError background_start(const IoError& source);
  static StoreError query_pool_start(const IoError& source);
  // Compares the schemas (check_schema_evolution) and keeps both; the
  // message is one of three forms: the evolution error, the columns only a
  // writable open could add, or both schemas printed.
  static StoreError schema_mismatch(const Schema& declared, const Schema& persisted);

  // The wrapped error as its own type, or null (another variant or type).
  // Include the type's header to use it.
  template <class T>
  const T* source_as() const {
    return dynamic_cast<const T*>(cause());
  }

  // The variant's row of the status table, except that a Segment or
  // Manifest failure caused by the operating system (a full disk, no
  // descriptors left) is an I/O failure, not corruption: the bytes are not
  // at fault.
  uint32_t variant_status() const;
  StoreErrorKind kind() const;
  // Whether this is a Segment or Manifest failure with an operating-system
  // I/O error beneath it (other than a missing file or bad content).
  bool caused_by_os_io() const;
};

StoreErrorKind classify_store_error(const StoreError& error);
// The variant's name as declared ("BudgetExceeded", ...).
const char* store_error_variant_name(StoreError::Variant v);

}  // namespace qe
