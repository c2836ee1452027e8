/*
 * Builds 128-bit transaction ids from process id, clock and a shared atomic counter, then derives
 * a 64-bit tag and two file names from an id. Participant identities are separate: they hash a
 * root and a name, with no id involved. Apart from the counter, the code keeps no state between
 * calls.
 */
#include "namespace/transaction_identity.h"

#include <atomic>

#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "sys/bytes.h"
#include "sys/checksum.h"
#include "sys/platform.h"

namespace qe {
namespace {

std::atomic<uint64_t> namespace_batch_counter{0};

}  // namespace

TransactionId compose_transaction_id(uint32_t process_id, uint64_t nanoseconds, uint64_t counter) {
  // The nanoseconds straddle both halves: pid 1, nanoseconds 2^32 + 5 and counter 3 give high =
  // 2^32 + 1 and low = 5 * 2^32 + 3.
  const uint64_t high = (uint64_t{process_id} << 32) | (nanoseconds >> 32);
  const uint64_t low = (nanoseconds << 32) | counter;
  return (static_cast<TransactionId>(high) << 64) | low;
}

// Relaxed order is enough, since the atomic add alone gives concurrent callers distinct values and
// no other data is published through it.
uint64_t next_namespace_batch_counter() { return namespace_batch_counter.fetch_add(1, std::memory_order_relaxed); }

Result<TransactionId, StoreError> make_transaction_id(std::string_view root) {
  const uint32_t pid = current_process_id();
  const std::optional<WallClockTime> now = read_wall_clock();
  if (!now) return Err(make_namespace_io_error_with_message(root, "transaction clock"));
  const uint64_t nanoseconds = now->seconds * 1000000000ull + now->nanoseconds;  // wraps
  return compose_transaction_id(pid, nanoseconds, next_namespace_batch_counter());
}

unsigned __int128 participant_identity_of_text(std::string_view canonical_root, std::string_view name) {
  std::string text;
  text.reserve(canonical_root.size() + 1 + name.size());
  text.append(canonical_root);
  text.push_back('\t');
  text.append(name);
  return xxh3_128(text.data(), text.size());
}

Result<unsigned __int128, StoreError> compute_participant_identity(std::string_view root, std::string_view name) {
  auto canonical = canonical_path(root);
  if (!canonical.ok()) return Err(make_namespace_io_error(root, canonical.error()));
  return participant_identity_of_text(canonical.value(), name);
}

uint64_t transaction_tag(TransactionId id) {
  uint8_t bytes[16];
  store_u64(bytes, static_cast<uint64_t>(id));
  store_u64(bytes + 8, static_cast<uint64_t>(id >> 64));
  return xxh3_64(bytes, sizeof bytes);
}

std::string format_transaction_id(TransactionId id) { return format_u128(id); }

std::string staged_manifest_file_name(TransactionId id) {
  return std::string(kStagedManifestPrefix) + format_transaction_id(id);
}

std::string acceptance_marker_file_name(TransactionId id) {
  return std::string(kAcceptedMarkerPrefix) + format_transaction_id(id);
}

// Leading zeros are accepted, so "007" yields 7 and formatting the result need not restore the
// text.
std::optional<TransactionId> parse_transaction_id(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  TransactionId value = 0;
  constexpr TransactionId kMax = ~TransactionId{0};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With limit 25 and
    // value 2, digit 5 passes (20 / 10 = 2) but 6 fails (19 / 10 = 1).
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qe
