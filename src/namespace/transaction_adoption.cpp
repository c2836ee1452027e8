/*
 * Decides which prepared transactions of a store count as committed, for log replay records,
 * snapshots and purge intents. There are two kinds of evidence: an acceptance marker in the store
 * itself, and the root's decision naming the store as a participant. The local marker is consulted
 * before the root's evidence is relied on, because the root keeps a decision only until its
 * participants have accepted it. Evidence from the root counts only after the prepared range has
 * been verified.
 */
#include "namespace/transaction_adoption.h"

#include <set>

#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_binding.h"
#include "namespace/prepared_range.h"
#include "namespace/transaction_identity.h"
#include "sys/path_pieces.h"
#include "sys/utf8_check.h"
#include "wal/transaction_binding.h"
#include "wal/wal_payload.h"

namespace qe {
namespace {

StoreError invalid_binding_at(uint64_t seq) {
  return StoreError::wal_mutation(seq, kWalKindTransactionBound, WalMutationError::transaction_binding());
}

}  // namespace

Result<CommittedTransactions, StoreError> collect_adopted_prepared_transactions(
    StoreFileSystem& fs, std::string_view store_directory, std::span<const RetainedWalRecord> records,
    uint64_t absorbed) {
  CommittedTransactions adopted;
  std::set<TransactionId> seen;
  std::optional<unsigned __int128> identity;
  for (const RetainedWalRecord& record : records) {
    // With `absorbed` at 40, record 40 is skipped and record 41 is examined.
    if (record.sequence <= absorbed || record.kind != kWalKindTransactionBound) continue;
    auto frame = decode_retained_wal_record(record);
    if (!frame.ok()) return Err(StoreError::wal_record(record.sequence, frame.error()));
    auto bound = decode_bound_wal_record(frame.value().payload);
    if (!bound.ok()) return Err(StoreError::wal_mutation(record.sequence, kWalKindTransactionBound, bound.error()));
    const TransactionBinding& binding = bound.value().binding;
    // The first bound record of a transaction settles its outcome; repeats are skipped whether or
    // not it was adopted.
    if (!seen.insert(binding.transaction_id).second) continue;

    // Computed on first need and then reused, so a log without bound records never has to resolve
    // its root.
    if (!identity) {
      QE_TRY(ParticipantLocation location, resolve_participant_root_and_name(store_directory));
      QE_TRY(identity, compute_participant_identity(location.root, location.name));
    }
    // A binding made for another participant is an error, not just a transaction left out.
    if (*identity != binding.participant_identity) return Err(invalid_binding_at(record.sequence));

    QE_TRY(bool accepted, check_local_acceptance_binding(fs, store_directory, binding));
    if (accepted) {
      adopted.emplace(binding.transaction_id, binding);
      continue;
    }
    QE_TRY(std::optional<StagedParticipant> entry, find_committed_participant_binding(fs, store_directory));
    // Without a matching decision the transaction is prepared but not known to be committed, so it
    // is left out of the result without an error.
    if (!entry || entry->binding.transaction_id != binding.transaction_id) continue;
    // The same transaction id with any other field different means that the log and the root
    // contradict each other.
    if (!(entry->binding == binding))
      return Err(make_namespace_io_error_with_message(store_directory, "root prepared binding mismatch"));
    QE_TRY_VOID(verify_committed_prepared_range(fs, store_directory, *entry));
    adopted.emplace(binding.transaction_id, binding);
  }
  return adopted;
}

// Yields a manifest only between the root's commit and this store's own acceptance. An empty
// result means that no decision names the store or that it has already accepted.
Result<std::optional<Manifest>, StoreError> committed_staged_manifest_for_snapshot(StoreFileSystem& fs,
                                                                                   std::string_view store_directory) {
  QE_TRY(std::optional<StagedParticipant> entry, find_committed_participant_binding(fs, store_directory));
  if (!entry) return std::optional<Manifest>{};
  QE_TRY(bool accepted, check_local_acceptance_binding(fs, store_directory, entry->binding));
  if (accepted) return std::optional<Manifest>{};
  QE_TRY(Manifest manifest, verify_committed_prepared_range(fs, store_directory, *entry));
  return std::optional<Manifest>(std::move(manifest));
}

Result<bool, StoreError> verify_purge_intent_transaction(StoreFileSystem& fs, std::string_view store_directory,
                                                         uint64_t tag) {
  auto entries = fs.list_directory(store_directory);
  if (!entries.ok()) return Err(make_namespace_io_error(store_directory, entries.error()));
  for (const std::string& path : entries.value()) {
    const std::string name = last_path_component(path);
    if (!is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) continue;
    // A name consisting of the prefix alone carries no id and is passed over.
    if (name.size() <= kAcceptedMarkerPrefix.size() ||
        name.compare(0, kAcceptedMarkerPrefix.size(), kAcceptedMarkerPrefix) != 0)
      continue;
    const std::optional<TransactionId> id = parse_transaction_id(std::string_view(name).substr(kAcceptedMarkerPrefix.size()));
    // The tag is derived from the id in the file name, so markers of other transactions are
    // skipped without being read.
    if (!id || transaction_tag(*id) != tag) continue;
    auto bytes = fs.read_file(path);
    if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
    QE_TRY(Bytes payload, decode_namespace_record(path, bytes.value()));
    QE_TRY(TransactionBinding binding, decode_marker_binding(path, payload));
    // The file name selects the marker and its payload must confirm the same id. The first marker
    // with a matching tag decides the result, and the search does not go on after a mismatch.
    if (binding.transaction_id == *id) return true;
    return Err(make_namespace_io_error_with_message(path, "purge acceptance transaction mismatch"));
  }
  QE_TRY(std::optional<StagedParticipant> entry, find_committed_participant_binding(fs, store_directory));
  // False means that neither a marker nor the root's decision knows the tag; unreadable or
  // contradictory evidence is an error instead.
  if (!entry || transaction_tag(entry->binding.transaction_id) != tag) return false;
  // The manifest this returns is not needed; the call is made for its checks, and a failure
  // prevents the answer true.
  QE_TRY_VOID(verify_committed_prepared_range(fs, store_directory, *entry));
  return true;
}

}  // namespace qe
