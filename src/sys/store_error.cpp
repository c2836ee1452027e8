#include "sys/store_error.h"

#include <cstring>

#include "sys/io_error.h"

namespace qe {

namespace {

using V = StoreError::Variant;
using K = StoreErrorKind;

struct VariantRow {
  const char* name;
  uint32_t status;
  K kind;
};

// One row per variant, in declaration order.
constexpr VariantRow kRows[] = {
    {"CascadeCycle", 57, K::InvalidArgument},
    {"Io", 9, K::Io},
    {"NotDirectory", 1, K::InvalidArgument},
    {"StoreBusy", 8, K::StoreBusy},
    {"Lock", 9, K::Io},
    {"Durability", 11, K::Unsupported},
    {"Kernel", 11, K::Unsupported},
    {"Manifest", 10, K::Corrupt},
    {"Tokenizer", 1, K::InvalidArgument},
    {"EpochMismatch", 23, K::EpochMismatch},
    {"EpochUndeclared", 24, K::EpochUndeclared},
    {"EpochUnstamped", 25, K::EpochUnstamped},
    {"SchemaMismatch", 33, K::InvalidArgument},
    {"ScanStale", 32, K::InvalidArgument},
    {"InvalidScan", 1, K::InvalidArgument},
    {"GroupLimitExceeded", 15, K::BudgetExceeded},
    {"Segment", 10, K::Corrupt},
    {"DuplicateLiveDocument", 10, K::Corrupt},
    {"GraphUnavailable", 11, K::Unsupported},
    {"Wal", 10, K::Corrupt},
    {"WalRecovery", 10, K::Corrupt},
    {"WalRecord", 10, K::Corrupt},
    {"WalMutation", 10, K::Corrupt},
    {"WalRevisionOrder", 10, K::Corrupt},
    {"UnsupportedWalMutation", 11, K::Unsupported},
    {"WalVector", 10, K::Corrupt},
    {"WalWrite", 9, K::Io},
    {"WalRetire", 9, K::Io},
    {"Statistics", 9, K::Io},
    {"BudgetExceeded", 15, K::BudgetExceeded},
    {"AllocationFailed", 14, K::OutOfMemory},
    {"DimensionMismatch", 18, K::DimensionMismatch},
    {"ActiveRowOverflow", 22, K::Internal},
    {"EmptyActiveSegment", 16, K::EmptyBatch},
    {"SealCancelled", 12, K::Cancelled},
    {"ReadOnly", 21, K::ReadOnly},
    {"SealedTombstoneRecoveryRequired", 21, K::ReadOnly},
    {"ForeignPreparedSegment", 22, K::Internal},
    {"GenerationOverflow", 22, K::Internal},
    {"ConcurrentActiveMutation", 22, K::Internal},
    {"PartitionBytesOverflow", 22, K::Internal},
    {"PurgeRecovery", 10, K::Corrupt},
    {"Closing", 4, K::Closing},
    {"Closed", 3, K::Closed},
    {"ReadCancelled", 12, K::Cancelled},
    {"BackgroundStart", 9, K::Io},
    {"BackgroundHandshake", 22, K::Internal},
    {"BackgroundThreadPanicked", 6, K::Panic},
    {"QueryPoolStart", 9, K::Io},
    {"QueryPoolHandshake", 22, K::Internal},
    {"QueryPoolThreadPanicked", 6, K::Panic},
    {"QueryPoolCapacity", 22, K::Internal},
    {"Synchronization", 20, K::Synchronization},
    {"NativeGraphDirectory", 1, K::InvalidArgument},
    {"SnapshotTarget", 1, K::InvalidArgument},
    {"SnapshotPin", 22, K::Internal},
    {"SnapshotPurgePending", 11, K::Unsupported},
    {"SnapshotViewsOpen", 8, K::StoreBusy},
    {"ConcurrentStoreChange", 7, K::StoreBusy},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == StoreError::kVariantCount);

constexpr const char* kKindNames[] = {
    "Io",      "InvalidArgument", "StoreBusy",     "Unsupported",     "Corrupt",
    "BudgetExceeded", "OutOfMemory", "DimensionMismatch", "EpochMismatch", "EpochUndeclared",
    "EpochUnstamped", "Internal", "EmptyBatch",    "Cancelled",       "ReadOnly",
    "Closing", "Closed",          "Panic",         "Synchronization",
};
constexpr uint32_t kKindStatus[] = {9, 1, 8, 11, 10, 15, 14, 18, 23, 24, 25, 22, 16, 12, 21, 4, 3, 6, 20};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kStoreErrorKindCount);
static_assert(sizeof(kKindStatus) / sizeof(kKindStatus[0]) == kStoreErrorKindCount);

constexpr const char* kSnapshotTargetReasons[] = {
    "has no final name", "parent directory does not exist", "is inside the store",
    "exists and is not a directory", "is not empty",
};

std::string source_text(const std::shared_ptr<const Error>& source) {
  return source ? source->message() : std::string();
}

StoreError with_variant(V v) {
  StoreError e;
  e.variant = v;
  return e;
}

StoreError wrapping(V v, std::shared_ptr<const Error> source) {
  StoreError e = with_variant(v);
  e.source = std::move(source);
  return e;
}

template <class T>
std::shared_ptr<const Error> share(const T& error) {
  return std::make_shared<const T>(error);
}

constexpr const char* kDurabilityText = "attached durability mode is not yet supported";

}  // namespace

std::string OsErrorNumber::message() const {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(errnum_, buf, sizeof(buf));
  return std::string(text) + " (os error " + std::to_string(errnum_) + ")";
}

std::shared_ptr<const Error> make_text_error(std::string text) {
  return std::make_shared<TextError>(std::move(text));
}
std::shared_ptr<const Error> make_os_error(int errnum) {
  return std::make_shared<OsErrorNumber>(errnum);
}

const char* store_error_kind_name(StoreErrorKind kind) {
  return kKindNames[static_cast<int>(kind)];
}
uint32_t store_error_kind_status(StoreErrorKind kind) {
  return kKindStatus[static_cast<int>(kind)];
}

std::string format_u128(unsigned __int128 v) {
  if (v == 0) return "0";
  char digits[40];
  int n = 0;
  while (v != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  out.reserve(n);
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

StoreError StoreError::unit(Variant v) {
  StoreError e = with_variant(v);
  if (v == V::Durability) e.source = make_text_error(kDurabilityText);
  return e;
}
StoreError StoreError::cascade_cycle(std::vector<std::string> cycle) {
  StoreError e = with_variant(V::CascadeCycle);
  e.cycle = std::move(cycle);
  return e;
}
StoreError StoreError::io(std::string path, std::shared_ptr<const Error> source) {
  StoreError e = wrapping(V::Io, std::move(source));
  e.path = std::move(path);
  return e;
}
StoreError StoreError::not_directory(std::string path) {
  StoreError e = with_variant(V::NotDirectory);
  e.path = std::move(path);
  return e;
}
StoreError StoreError::store_busy(std::string path) {
  StoreError e = with_variant(V::StoreBusy);
  e.path = std::move(path);
  return e;
}
StoreError StoreError::lock(std::string path, std::shared_ptr<const Error> source,
                            bool would_block) {
  StoreError e = wrapping(V::Lock, std::move(source));
  e.path = std::move(path);
  e.would_block = would_block;
  return e;
}
StoreError StoreError::durability() { return unit(V::Durability); }
StoreError StoreError::kernel(std::shared_ptr<const Error> s) { return wrapping(V::Kernel, std::move(s)); }
StoreError StoreError::manifest(std::shared_ptr<const Error> s) { return wrapping(V::Manifest, std::move(s)); }
StoreError StoreError::tokenizer(std::shared_ptr<const Error> s) { return wrapping(V::Tokenizer, std::move(s)); }
StoreError StoreError::schema_mismatch(std::string detail) {
  StoreError e = with_variant(V::SchemaMismatch);
  e.detail = std::move(detail);
  return e;
}
StoreError StoreError::scan_stale(uint64_t cursor_generation, uint64_t current_generation) {
  StoreError e = with_variant(V::ScanStale);
  e.cursor_generation = cursor_generation;
  e.current_generation = current_generation;
  return e;
}
StoreError StoreError::invalid_scan(std::string detail) {
  StoreError e = with_variant(V::InvalidScan);
  e.detail = std::move(detail);
  return e;
}
StoreError StoreError::group_limit_exceeded(uint64_t limit) {
  StoreError e = with_variant(V::GroupLimitExceeded);
  e.limit = limit;
  return e;
}
StoreError StoreError::segment(std::shared_ptr<const Error> s) { return wrapping(V::Segment, std::move(s)); }
StoreError StoreError::duplicate_live_document(unsigned __int128 doc_id) {
  StoreError e = with_variant(V::DuplicateLiveDocument);
  e.doc_id = doc_id;
  return e;
}
StoreError StoreError::graph_unavailable(SegmentId segment_id) {
  StoreError e = with_variant(V::GraphUnavailable);
  e.segment_id = segment_id;
  return e;
}
StoreError StoreError::wal(std::shared_ptr<const Error> s) { return wrapping(V::Wal, std::move(s)); }
StoreError StoreError::wal_recovery(std::shared_ptr<const Error> s) {
  return wrapping(V::WalRecovery, std::move(s));
}
StoreError StoreError::wal_record(uint64_t seq, std::shared_ptr<const Error> s) {
  StoreError e = wrapping(V::WalRecord, std::move(s));
  e.seq = seq;
  return e;
}
StoreError StoreError::wal_mutation(uint64_t seq, uint16_t op, std::shared_ptr<const Error> s) {
  StoreError e = wrapping(V::WalMutation, std::move(s));
  e.seq = seq;
  e.op = op;
  return e;
}
StoreError StoreError::wal_revision_order(uint64_t seq, unsigned __int128 doc_id, uint64_t current,
                                          uint64_t attempted) {
  StoreError e = with_variant(V::WalRevisionOrder);
  e.seq = seq;
  e.doc_id = doc_id;
  e.current = current;
  e.attempted = attempted;
  return e;
}
StoreError StoreError::unsupported_wal_mutation(uint64_t seq, uint16_t op) {
  StoreError e = with_variant(V::UnsupportedWalMutation);
  e.seq = seq;
  e.op = op;
  return e;
}
StoreError StoreError::wal_vector(uint64_t seq, std::shared_ptr<const Error> s) {
  StoreError e = wrapping(V::WalVector, std::move(s));
  e.seq = seq;
  return e;
}
StoreError StoreError::wal_write(std::shared_ptr<const Error> s) { return wrapping(V::WalWrite, std::move(s)); }
StoreError StoreError::wal_retire(std::shared_ptr<const Error> s) { return wrapping(V::WalRetire, std::move(s)); }
StoreError StoreError::statistics(std::string component, std::shared_ptr<const Error> s) {
  StoreError e = wrapping(V::Statistics, std::move(s));
  e.component = std::move(component);
  return e;
}
StoreError StoreError::statistics(std::string component, std::string message) {
  return statistics(std::move(component), make_text_error(std::move(message)));
}
StoreError StoreError::budget_exceeded(std::string component, uint64_t needed, uint64_t budget) {
  StoreError e = with_variant(V::BudgetExceeded);
  e.component = std::move(component);
  e.needed = needed;
  e.budget = budget;
  return e;
}
StoreError StoreError::allocation_failed(std::string component, uint64_t needed) {
  StoreError e = with_variant(V::AllocationFailed);
  e.component = std::move(component);
  e.needed = needed;
  return e;
}
StoreError StoreError::dimension_mismatch(uint64_t expected, uint64_t actual) {
  StoreError e = with_variant(V::DimensionMismatch);
  e.expected = expected;
  e.actual = actual;
  return e;
}
StoreError StoreError::concurrent_active_mutation(uint64_t expected_generation,
                                                  uint64_t actual_generation) {
  StoreError e = with_variant(V::ConcurrentActiveMutation);
  e.expected_generation = expected_generation;
  e.actual_generation = actual_generation;
  return e;
}
StoreError StoreError::purge_recovery(std::string detail) {
  StoreError e = with_variant(V::PurgeRecovery);
  e.detail = std::move(detail);
  return e;
}
StoreError StoreError::background_start(std::shared_ptr<const Error> s) {
  return wrapping(V::BackgroundStart, std::move(s));
}
StoreError StoreError::query_pool_start(std::shared_ptr<const Error> s) {
  return wrapping(V::QueryPoolStart, std::move(s));
}
StoreError StoreError::query_pool_capacity(std::string source) {
  StoreError e = with_variant(V::QueryPoolCapacity);
  e.detail = std::move(source);
  return e;
}
StoreError StoreError::synchronization(std::string component) {
  StoreError e = with_variant(V::Synchronization);
  e.component = std::move(component);
  return e;
}
StoreError StoreError::native_graph_directory(std::string path) {
  StoreError e = with_variant(V::NativeGraphDirectory);
  e.path = std::move(path);
  return e;
}
StoreError StoreError::snapshot_target(std::string path, SnapshotTargetReason reason) {
  StoreError e = with_variant(V::SnapshotTarget);
  e.path = std::move(path);
  e.reason = reason;
  return e;
}
StoreError StoreError::snapshot_pin(std::string detail) {
  StoreError e = with_variant(V::SnapshotPin);
  e.detail = std::move(detail);
  return e;
}

StoreError StoreError::concurrent_store_change(std::string path) {
  StoreError e = with_variant(V::ConcurrentStoreChange);
  e.path = std::move(path);
  return e;
}

StoreError StoreError::io(std::string path, const IoError& s) { return io(std::move(path), share(s)); }
StoreError StoreError::lock(std::string path, const IoError& s) {
  return lock(std::move(path), share(s), s.kind() == IoErrorKind::WouldBlock);
}
StoreError StoreError::statistics(std::string component, const IoError& s) {
  return statistics(std::move(component), share(s));
}
StoreError StoreError::background_start(const IoError& s) { return background_start(share(s)); }
StoreError StoreError::query_pool_start(const IoError& s) { return query_pool_start(share(s)); }

std::string StoreError::message() const {
  using std::to_string;
  switch (variant) {
    case V::CascadeCycle: {
      std::string joined;
      for (size_t i = 0; i < cycle.size(); ++i) {
        if (i) joined += " -> ";
        joined += cycle[i];
      }
      return "cascade cycle: " + joined;
    }
    case V::Io: return "store I/O " + path + ": " + source_text(source);
    case V::NotDirectory: return "store path is not a directory: " + path;
    case V::StoreBusy: return "store already has a writer: " + path;
    case V::Lock: return "store lock " + path + ": " + source_text(source);
    case V::Durability: return kDurabilityText;
    case V::Kernel:
    case V::Manifest:
    case V::EpochMismatch:
    case V::Segment:
    case V::Wal:
    case V::WalRecovery:
    case V::WalWrite:
    case V::WalRetire: return source_text(source);
    case V::Tokenizer: return "store tokenizer: " + source_text(source);
    case V::EpochUndeclared: return "store epoch is persisted but the caller declared none";
    case V::EpochUnstamped:
      return "store manifest predates epoch identity and cannot adopt a declaration";
    case V::SchemaMismatch: return detail;
    case V::ScanStale:
      return "scan cursor generation " + to_string(cursor_generation) +
             " differs from current generation " + to_string(current_generation);
    case V::InvalidScan: return "invalid document scan: " + detail;
    case V::GroupLimitExceeded:
      return "grouped count found more than " + to_string(limit) +
             " distinct values; raise the group limit";
    case V::DuplicateLiveDocument: return "document " + format_u128(doc_id) + " has multiple live rows";
    case V::GraphUnavailable:
      return "sealed segment " + segment_id.hex() + " has no graph region";
    case V::WalRecord:
      return "WAL sequence " + to_string(seq) + " retained record: " + source_text(source);
    case V::WalMutation:
      return "WAL sequence " + to_string(seq) + " operation " + to_string(op) +
             " payload: " + source_text(source);
    case V::WalRevisionOrder:
      return "WAL sequence " + to_string(seq) + " document " + format_u128(doc_id) +
             " revision " + to_string(attempted) + " does not follow " + to_string(current);
    case V::UnsupportedWalMutation:
      return "WAL sequence " + to_string(seq) + " operation " + to_string(op) +
             " has no active-segment recovery path";
    case V::WalVector: return "WAL sequence " + to_string(seq) + " vector: " + source_text(source);
    case V::Statistics: return "store statistics " + component + ": " + source_text(source);
    case V::BudgetExceeded:
      return "store " + component + " allocation needs " + to_string(needed) +
             " bytes, budget is " + to_string(budget) + " bytes";
    case V::AllocationFailed:
      return "store " + component + " allocator rejected " + to_string(needed) + " bytes";
    case V::DimensionMismatch:
      return "active vector dimension " + to_string(actual) + " does not match " +
             to_string(expected);
    case V::ActiveRowOverflow: return "active segment row or byte geometry overflow";
    case V::EmptyActiveSegment: return "active segment is empty";
    case V::SealCancelled: return "seal was cancelled before commit";
    case V::ReadOnly: return "store handle is read-only";
    case V::SealedTombstoneRecoveryRequired:
      return "store requires writable sealed-tombstone recovery before reads are safe";
    case V::ForeignPreparedSegment: return "prepared segment belongs to another store";
    case V::GenerationOverflow: return "store snapshot generation overflow";
    case V::ConcurrentActiveMutation:
      return "active generation changed from " + to_string(expected_generation) + " to " +
             to_string(actual_generation) + " while preparing a commit";
    case V::PartitionBytesOverflow: return "partition reclaimed-byte count overflow";
    case V::PurgeRecovery: return "physical purge recovery failed: " + detail;
    case V::Closing: return "store is closing";
    case V::Closed: return "store is closed";
    case V::ReadCancelled: return "store close cancelled the admitted read";
    case V::BackgroundStart:
      return "store lifecycle thread could not start: " + source_text(source);
    case V::BackgroundHandshake: return "store lifecycle thread startup handshake failed";
    case V::BackgroundThreadPanicked: return "store lifecycle thread panicked";
    case V::QueryPoolStart: return "store query worker could not start: " + source_text(source);
    case V::QueryPoolHandshake: return "store query worker startup handshake failed";
    case V::QueryPoolThreadPanicked: return "store query worker panicked";
    case V::QueryPoolCapacity: return "store query worker capacity failed: " + detail;
    case V::Synchronization: return "store lifecycle synchronization poisoned: " + component;
    case V::NativeGraphDirectory:
      return "native graph directory cannot be opened as a legacy store: " + path;
    case V::SnapshotTarget: {
      const auto r = static_cast<size_t>(reason);
      const char* text = r < 5 ? kSnapshotTargetReasons[r] : "is invalid";
      return "snapshot target " + path + " " + text;
    }
    case V::SnapshotPin: return "snapshot pin is inconsistent: " + detail;
    case V::SnapshotPurgePending:
      return "a physical purge is pending; await it before taking a snapshot";
    case V::SnapshotViewsOpen: return "close open snapshots before physical removal";
    case V::ConcurrentStoreChange:
      return "store " + path + " kept changing while it was opened for reading; open it again";
  }
  return "unknown store error";
}

const Error* StoreError::cause() const {
  switch (variant) {
    case V::Io:
    case V::Lock:
    case V::Durability:
    case V::Kernel:
    case V::Manifest:
    case V::Tokenizer:
    case V::EpochMismatch:
    case V::Segment:
    case V::Wal:
    case V::WalRecovery:
    case V::WalRecord:
    case V::WalMutation:
    case V::WalVector:
    case V::WalWrite:
    case V::WalRetire:
    case V::Statistics:
    case V::BackgroundStart:
    case V::QueryPoolStart:
      return source.get();
    default:
      return nullptr;
  }
}

bool StoreError::caused_by_os_io() const {
  if (variant != V::Segment && variant != V::Manifest) return false;
  // The first I/O error down the chain decides. A missing file or bytes
  // that do not decode are a damaged store; anything else the system ran
  // short of or refused. The bound only guards against a malformed cycle.
  const Error* e = source.get();
  for (int depth = 0; e != nullptr && depth < 64; ++depth, e = e->cause()) {
    const auto* io = dynamic_cast<const IoError*>(e);
    if (io == nullptr) continue;
    switch (io->kind()) {
      case IoErrorKind::NotFound:
      case IoErrorKind::InvalidData:
      case IoErrorKind::UnexpectedEof: return false;
      default: return true;
    }
  }
  return false;
}

uint32_t StoreError::variant_status() const {
  if (caused_by_os_io()) return kRows[static_cast<int>(V::Io)].status;
  return kRows[static_cast<int>(variant)].status;
}
StoreErrorKind StoreError::kind() const {
  if (caused_by_os_io()) return K::Io;
  return kRows[static_cast<int>(variant)].kind;
}
StoreErrorKind classify_store_error(const StoreError& error) { return error.kind(); }
const char* store_error_variant_name(StoreError::Variant v) { return kRows[static_cast<int>(v)].name; }

}  // namespace qe
