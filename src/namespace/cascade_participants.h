// What the cascade operations work on: the participant stores that the
// namespace transaction opened, by name (byte order), and the checks a rule
// must pass against them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "namespace/batch_participant.h"
#include "namespace/cascade_rules.h"
#include "store/store.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

using OpenedParticipants = std::map<std::string, std::shared_ptr<Store>>;

// Both ends of the rule are participants, and the child's column
// `attribute` is an Id128 column. Failures are Io on the root.
[[nodiscard]] Result<void, StoreError> validate_cascade_rules(std::string_view root,
                                                              const OpenedParticipants& participants,
                                                              const CascadeRule& rule);

// Validates the rule and adds it to the root's ".qe-cascades" unless the set
// already holds it (then nothing is written). A rule closing a cycle fails
// with CascadeCycle.
[[nodiscard]] Result<void, StoreError> declare_cascade_rules(std::string_view root,
                                                             const OpenedParticipants& participants,
                                                             const CascadeRule& rule);

// Replaces every request's delete ids with its cascaded delete set: the ids
// it asked for and, through the rules followed to any depth, the documents
// of child participants whose reference column names a deleted parent
// document; ascending as unsigned 128-bit little-endian numbers. Writes
// nothing: a failure leaves the stores as they were.
[[nodiscard]] Result<void, StoreError> execute_cascade_deletes(std::string_view root,
                                                               const OpenedParticipants& participants,
                                                               std::vector<BatchParticipant>& requests);

}  // namespace qe
