// How one store directory finds its part in a committed namespace
// transaction: its namespace root and name, its entry in the root's staged
// decision (checked against the identity computed from the canonical root),
// and whether its acceptance marker ".qe-accepted-{id}" records that it has
// accepted exactly that binding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "namespace/staged_decision.h"
#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/transaction_binding.h"

namespace qe {

struct ParticipantLocation {
  std::string root;  // as the file system is asked for it
  std::string name;
};

// The name is the last component (UTF-8); the root the parent, or the
// grandparent when the parent is a ".qe-batch-" transaction directory.
[[nodiscard]] Result<ParticipantLocation, StoreError> resolve_participant_root_and_name(
    std::string_view store_directory);

// The root's staged decision entry for this store, or none (a route table at
// the root, or a decision that does not list the name).
[[nodiscard]] Result<std::optional<StagedParticipant>, StoreError> find_committed_participant_binding(
    StoreFileSystem& fs, std::string_view store_directory);

// A marker's 64-byte payload as a valid binding; errors name `marker_path`.
[[nodiscard]] Result<TransactionBinding, StoreError> decode_marker_binding(std::string_view marker_path,
                                                                          ByteView payload);

// False when the marker is absent; true when it holds exactly `expected`;
// any other marker fails.
[[nodiscard]] Result<bool, StoreError> check_local_acceptance_binding(StoreFileSystem& fs,
                                                                     std::string_view store_directory,
                                                                     const TransactionBinding& expected);

}  // namespace qe
