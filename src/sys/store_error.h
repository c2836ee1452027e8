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

class StoreError final : public Error {
 public:
  // Declaration order is part of the contract (59 variants).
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

  // Reason codes of SnapshotTarget.
  enum class SnapshotTargetReason : uint8_t {
    NoFinalName = 0,
    ParentMissing = 1,
    InsideStore = 2,
    NotADirectory = 3,
    NotEmpty = 4,
  };

  // ---- construction, one factory per variant with fields ----
  static StoreError unit(Variant v);  // variants without fields
  static StoreError cascade_cycle(std::vector<std::string> cycle);
  static StoreError io(std::string path, std::shared_ptr<const Error> source);
  static StoreError not_directory(std::string path);
  static StoreError store_busy(std::string path);
  // `would_block`: the OS error says the lock is held elsewhere.
  static StoreError lock(std::string path, std::shared_ptr<const Error> source, bool would_block);
  static StoreError durability();
  static StoreError kernel(std::shared_ptr<const Error> source);
  static StoreError manifest(std::shared_ptr<const Error> source);
  static StoreError tokenizer(std::shared_ptr<const Error> source);
  // `detail` is the rendered comparison of the declared and persisted
  // schemas (one of the three forms); the message is exactly that text.
  static StoreError schema_mismatch(std::string detail);
  static StoreError scan_stale(uint64_t cursor_generation, uint64_t current_generation);
  static StoreError invalid_scan(std::string detail);
  static StoreError group_limit_exceeded(uint64_t limit);
  static StoreError segment(std::shared_ptr<const Error> source);
  static StoreError duplicate_live_document(unsigned __int128 doc_id);
  static StoreError graph_unavailable(SegmentId segment_id);
  static StoreError wal(std::shared_ptr<const Error> source);
  static StoreError wal_recovery(std::shared_ptr<const Error> source);
  static StoreError wal_record(uint64_t seq, std::shared_ptr<const Error> source);
  static StoreError wal_mutation(uint64_t seq, uint16_t op, std::shared_ptr<const Error> source);
  static StoreError wal_revision_order(uint64_t seq, unsigned __int128 doc_id, uint64_t current,
                                       uint64_t attempted);
  static StoreError unsupported_wal_mutation(uint64_t seq, uint16_t op);
  static StoreError wal_vector(uint64_t seq, std::shared_ptr<const Error> source);
  static StoreError wal_write(std::shared_ptr<const Error> source);
  static StoreError wal_retire(std::shared_ptr<const Error> source);
  static StoreError statistics(std::string component, std::shared_ptr<const Error> source);
  static StoreError statistics(std::string component, std::string message);
  static StoreError budget_exceeded(std::string component, uint64_t needed, uint64_t budget);
  static StoreError allocation_failed(std::string component, uint64_t needed);
  static StoreError dimension_mismatch(uint64_t expected, uint64_t actual);
  static StoreError active_row_overflow() { return unit(Variant::ActiveRowOverflow); }
  static StoreError concurrent_active_mutation(uint64_t expected_generation,
                                               uint64_t actual_generation);
  static StoreError purge_recovery(std::string detail);
  static StoreError closing() { return unit(Variant::Closing); }
  static StoreError closed() { return unit(Variant::Closed); }
  static StoreError background_start(std::shared_ptr<const Error> source);
  static StoreError query_pool_start(std::shared_ptr<const Error> source);
  static StoreError query_pool_capacity(std::string source);
  static StoreError synchronization(std::string component);
  static StoreError native_graph_directory(std::string path);
  static StoreError snapshot_target(std::string path, SnapshotTargetReason reason);
  static StoreError snapshot_pin(std::string detail);
  // A read-only open that kept losing races with another process's writer
  // (QE_ERR_BUSY): the files it read changed under it on every attempt.
  static StoreError concurrent_store_change(std::string path);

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
    return dynamic_cast<const T*>(source.get());
  }

  // ---- the value ----
  Variant variant = Variant::ActiveRowOverflow;
  std::vector<std::string> cycle;        // CascadeCycle
  std::string path;                      // Io, NotDirectory, StoreBusy, Lock, NativeGraphDirectory, SnapshotTarget,
                                         // ConcurrentStoreChange
  std::string component;                 // Statistics, BudgetExceeded, AllocationFailed, Synchronization
  std::string detail;                    // SchemaMismatch, InvalidScan, PurgeRecovery, QueryPoolCapacity, SnapshotPin
  uint64_t needed = 0, budget = 0;       // BudgetExceeded, AllocationFailed
  uint64_t limit = 0;                    // GroupLimitExceeded
  uint64_t seq = 0;                      // WalRecord, WalMutation, WalRevisionOrder, UnsupportedWalMutation, WalVector
  uint16_t op = 0;                       // WalMutation, UnsupportedWalMutation
  unsigned __int128 doc_id = 0;          // DuplicateLiveDocument, WalRevisionOrder
  uint64_t current = 0, attempted = 0;   // WalRevisionOrder
  uint64_t expected = 0, actual = 0;     // DimensionMismatch
  uint64_t cursor_generation = 0, current_generation = 0;    // ScanStale
  uint64_t expected_generation = 0, actual_generation = 0;   // ConcurrentActiveMutation
  SegmentId segment_id{};                // GraphUnavailable
  SnapshotTargetReason reason = SnapshotTargetReason::NoFinalName;  // SnapshotTarget
  bool would_block = false;              // Lock
  std::shared_ptr<const Error> source;   // the wrapped error of the wrapping variants
  std::shared_ptr<const Schema> declared_schema, persisted_schema;  // SchemaMismatch

  std::string message() const override;
  // The wrapped value for Io, Lock, Durability, Kernel, Manifest, Tokenizer,
  // EpochMismatch, Segment, Wal*, Statistics, BackgroundStart and
  // QueryPoolStart; none for the others.
  const Error* cause() const override;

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

// Decimal text of an unsigned 128-bit value (how document ids print).
std::string format_u128(unsigned __int128 v);

}  // namespace qe
