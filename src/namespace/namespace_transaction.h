// The namespace operations that name their participants under a root rather
// than by open handles: a batch, a cascade declaration and a cascaded delete.
// Each locks the root's "writer.lock", cleans the root, checks and opens the
// participant stores, then by its mode hands them to the batch, declares the
// rule, or commits the cascaded deletes copy-on-write: every participant is
// copied into a fresh transaction directory, the deletes are applied to the
// copies, which are sealed and closed, and one rename of the root's route
// table switches every name to its copy at once. The old directories are
// left to the root cleanup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "namespace/batch_participant.h"
#include "namespace/cascade_participants.h"
#include "namespace/cascade_rules.h"
#include "segment/file_system.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct PlainTransaction {};
struct DeleteCascadeTransaction {};
struct DeclareCascadeTransaction {
  CascadeRule rule;
};
using NamespaceTransactionMode = std::variant<PlainTransaction, DeleteCascadeTransaction, DeclareCascadeTransaction>;

// Plain: the batch's generations; delete cascade: per participant in
// request order the manifest generation of its sealed copy; declaration:
// no values.
[[nodiscard]] Result<std::vector<uint64_t>, StoreError> run_namespace_transaction(
    std::string_view root, std::vector<BatchParticipant> participants, const NamespaceTransactionMode& mode);
// The same with the root's and the participants' files reached through `fs`
// (a cascade declaration still writes its rules file directly).
[[nodiscard]] Result<std::vector<uint64_t>, StoreError> run_namespace_transaction(
    std::shared_ptr<StoreFileSystem> fs, std::string_view root, std::vector<BatchParticipant> participants,
    const NamespaceTransactionMode& mode);

// Gives each participant the store opened under its name; "missing source"
// when there is none.
[[nodiscard]] Result<void, StoreError> attach_opened_participant_stores(std::vector<BatchParticipant>& participants,
                                                                        const OpenedParticipants& opened,
                                                                        std::string_view root);

[[nodiscard]] Result<std::vector<uint64_t>, StoreError> run_namespace_delete_cascade(
    std::string_view root, std::vector<BatchParticipant> participants);
[[nodiscard]] Result<void, StoreError> run_namespace_cascade_declaration(std::string_view root,
                                                                         std::vector<BatchParticipant> participants,
                                                                         CascadeRule rule);

}  // namespace qe
