// Where a store path must really be opened: the path itself, or the copy in
// a transaction directory that the root's route table (or the route table a
// staged decision embeds) routes its name to, after checking that the
// transaction's intent, the copy's preparation marker and its committed
// files agree with the route. A directory that carries ".qe-namespace-root"
// opens only directly under the root that marker names.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Uses the operating system's file calls directly.
[[nodiscard]] Result<std::string, StoreError> validate_routed_namespace_directory(std::string_view store_path);

}  // namespace qe
