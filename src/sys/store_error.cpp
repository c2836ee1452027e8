/*
 * Classifies store errors and renders the parts of their text that the header leaves out. The
 * variant's index selects a row of kRows, which gives its name, status and kind; a Segment or
 * Manifest failure is first checked for an operating-system cause, which replaces that status and
 * kind by those of Io. Factories that take an IoError copy it to shared storage and forward to the
 * header's factories. The tables are indexed by enum values without range checks, so their order
 * must follow the enums.
 */
#include "sys/store_error.h"

#include <cstring>
#include <utility>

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
// Checks the number of rows only: two swapped rows still compile and would give both variants the
// wrong name, status and kind.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == StoreError::kVariantCount);

// Indexed by StoreErrorKind: Corrupt is value 4, so it finds "Corrupt" here and status 10 in
// kKindStatus.
constexpr const char* kKindNames[] = {
    "Io",      "InvalidArgument", "StoreBusy",     "Unsupported",     "Corrupt",
    "BudgetExceeded", "OutOfMemory", "DimensionMismatch", "EpochMismatch", "EpochUndeclared",
    "EpochUnstamped", "Internal", "EmptyBatch",    "Cancelled",       "ReadOnly",
    "Closing", "Closed",          "Panic",         "Synchronization",
};
// A kind's status can be coarser than its variant's: ScanStale has status 32 in kRows, but its
// kind InvalidArgument gives 1.
constexpr uint32_t kKindStatus[] = {9, 1, 8, 11, 10, 15, 14, 18, 23, 24, 25, 22, 16, 12, 21, 4, 3, 6, 20};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kStoreErrorKindCount);
static_assert(sizeof(kKindStatus) / sizeof(kKindStatus[0]) == kStoreErrorKindCount);

// Indexed by SnapshotTargetReason, and worded to follow the path: "snapshot target /x is not
// empty".
constexpr const char* kSnapshotTargetReasons[] = {
    "has no final name", "parent directory does not exist", "is inside the store",
    "exists and is not a directory", "is not empty",
};

// Copies the error to the heap, so the StoreError that wraps it does not depend on the caller's
// object staying alive.
template <class T>
std::shared_ptr<const Error> share(const T& error) {
  return std::make_shared<const T>(error);
}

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
  // The largest 128-bit value has 39 decimal digits, so 40 places are enough.
  char digits[40];
  int n = 0;
  while (v != 0) {
    // Digits come out lowest first: 305 is stored as 5, 0, 3, and the loop below reads them
    // backwards.
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  out.reserve(n);
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

namespace {

// A value of the variant at `index`, its fields empty.
template <size_t... I>
StoreError::Value empty_value_at(size_t index, std::index_sequence<I...>) {
  using Value = StoreError::Value;
  // A variant's alternative must be chosen at compile time, so this table holds one maker function
  // per alternative and the runtime index picks one. Index 0 makes an empty CascadeCycle. The
  // index must be below kVariantCount.
  static constexpr Value (*kMake[])() = {[]() -> Value { return Value(std::in_place_index<I>); }...};
  return kMake[index]();
}

}  // namespace

StoreError StoreError::unit(Variant v) {
  StoreError out;
  // Replaces the ActiveRowOverflow that a default-built StoreError starts with.
  out.value = empty_value_at(static_cast<size_t>(v), std::make_index_sequence<kVariantCount>{});
  return out;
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

// The entries are joined in the order given: a, b, a prints as "cascade cycle: a -> b -> a".
std::string StoreErrorVariants::CascadeCycle::message() const {
  std::string joined;
  for (size_t i = 0; i < cycle.size(); ++i) {
    if (i) joined += " -> ";
    joined += cycle[i];
  }
  return "cascade cycle: " + joined;
}

std::string StoreErrorVariants::SnapshotTarget::message() const {
  const auto r = static_cast<size_t>(reason);
  // A reason outside the table, possible through a cast from an integer, gets a general text
  // instead of reading past the end.
  const char* text = r < 5 ? kSnapshotTargetReasons[r] : "is invalid";
  return "snapshot target " + path + " " + text;
}

const Error* StoreErrorVariants::Durability::cause() const {
  // The caller gets a plain pointer, so the text must outlive this call. The message is constant,
  // so one static object serves every Durability error.
  static const TextError text(message());
  return &text;
}

bool StoreError::caused_by_os_io() const {
  if (!is<Segment>() && !is<Manifest>()) return false;
  // The first I/O error down the chain decides. A missing file or bytes
  // that do not decode are a damaged store; anything else the system ran
  // short of or refused. The bound only guards against a malformed cycle.
  const Error* e = cause();
  for (int depth = 0; e != nullptr && depth < 64; ++depth, e = e->cause()) {
    const auto* io = dynamic_cast<const IoError*>(e);
    // Other error types are only links on the way down; the first IoError ends the walk with an
    // answer either way.
    if (io == nullptr) continue;
    switch (io->kind()) {
      case IoErrorKind::NotFound:
      case IoErrorKind::InvalidData:
      case IoErrorKind::UnexpectedEof: return false;
      default: return true;
    }
  }
  // No I/O error was found within the bound, so the variant keeps its own row.
  return false;
}

uint32_t StoreError::variant_status() const {
  // A Segment failure over an IoError of a kind not listed above reports 9 instead of 10. kind()
  // makes the same test, so the two stay in agreement.
  if (caused_by_os_io()) return kRows[static_cast<int>(V::Io)].status;
  return kRows[value.index()].status;
}
StoreErrorKind StoreError::kind() const {
  if (caused_by_os_io()) return K::Io;
  return kRows[value.index()].kind;
}
StoreErrorKind classify_store_error(const StoreError& error) { return error.kind(); }
// The name ignores the cause: a Segment failure reported as Io is still named "Segment".
const char* store_error_variant_name(StoreError::Variant v) { return kRows[static_cast<int>(v)].name; }

}  // namespace qe
