/*
 * Links a store directory to the transaction that its root has committed for it. The directory is
 * first resolved to a root and a participant name, which select an entry in the root's staged
 * decision; that entry's binding can then be compared with the store's own acceptance marker.
 * Absence is a normal result at both lookups, while a record that exists but disagrees is an
 * error.
 */
#include "namespace/participant_binding.h"

#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/root_namespace_file.h"
#include "namespace/transaction_identity.h"
#include "sys/path_pieces.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

bool is_utf8_text(std::string_view text) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Both places a participant can live in give the same answer: /data/users and
// /data/.qe-batch-71-3/users resolve to root /data and name users. The extra step up is taken only
// when the parent's name is that of a transaction directory.
Result<ParticipantLocation, StoreError> resolve_participant_root_and_name(std::string_view store_directory) {
  const std::string name = last_path_component(store_directory);
  if (name.empty() || !is_utf8_text(name))
    return Err(make_namespace_io_error_with_message(store_directory, "participant name"));
  std::optional<std::string> parent = parent_path_of(store_directory);
  if (!parent) return Err(make_namespace_io_error_with_message(store_directory, "participant root"));
  std::string root = *parent;
  const std::string parent_name = last_path_component(*parent);
  if (is_utf8_text(parent_name) && names_transaction_directory(parent_name)) {
    std::optional<std::string> grandparent = parent_path_of(*parent);
    if (!grandparent) return Err(make_namespace_io_error_with_message(store_directory, "route root"));
    root = *grandparent;
  }
  return ParticipantLocation{directory_for_access(root), name};
}

Result<std::optional<StagedParticipant>, StoreError> find_committed_participant_binding(
    StoreFileSystem& fs, std::string_view store_directory) {
  QE_TRY(ParticipantLocation location, resolve_participant_root_and_name(store_directory));
  QE_TRY(RootNamespaceFile file, read_root_namespace_file(fs, location.root));
  const auto* decision = std::get_if<StagedDecision>(&file);
  // A root file that holds a plain route table has no decision to adopt, so there is no entry.
  if (decision == nullptr) return std::optional<StagedParticipant>{};
  auto entry = decision->participants.find(location.name);
  if (entry == decision->participants.end()) return std::optional<StagedParticipant>{};
  // The identity is computed afresh from the resolved root and name. An entry found under the
  // right name but made for another root fails here instead of being adopted.
  QE_TRY(unsigned __int128 identity, compute_participant_identity(location.root, location.name));
  if (identity != entry->second.binding.participant_identity)
    return Err(make_namespace_io_error_with_message(store_directory, "participant identity mismatch"));
  return std::optional<StagedParticipant>(entry->second);
}

// Decoding alone is not enough: a payload can have the right form and still hold values that the
// validity check refuses.
Result<TransactionBinding, StoreError> decode_marker_binding(std::string_view marker_path, ByteView payload) {
  auto binding = decode_transaction_binding(payload);
  if (!binding.ok()) return Err(make_namespace_io_error_from_error(marker_path, binding.error()));
  if (!is_valid_transaction_binding(binding.value()))
    return Err(make_namespace_io_error_with_message(marker_path, "invalid transaction binding"));
  return binding.value();
}

// Gives three outcomes: false without a marker, true when the marker holds exactly the expected
// binding, and an error when it is damaged or holds a different one. A mismatch must not read as
// false, or the caller would run the acceptance over a conflicting record.
Result<bool, StoreError> check_local_acceptance_binding(StoreFileSystem& fs, std::string_view store_directory,
                                                        const TransactionBinding& expected) {
  const std::string path =
      join_store_path(store_directory, acceptance_marker_file_name(expected.transaction_id));
  QE_TRY(std::optional<Bytes> file, read_namespace_record_file(fs, path));
  if (!file) return false;
  QE_TRY(Bytes payload, decode_namespace_record(path, *file));
  QE_TRY(TransactionBinding binding, decode_marker_binding(path, payload));
  if (!(binding == expected))
    return Err(make_namespace_io_error_with_message(path, "local acceptance binding mismatch"));
  return true;
}

}  // namespace qe
