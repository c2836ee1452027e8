// The root's ".qe-namespaces": a route table between batches, a staged
// decision while one commits. Read without the root's writer lock (it is
// only ever replaced whole by a rename); replaced only by holders of it.
#pragma once

#include <string_view>
#include <variant>

#include "namespace/route_table.h"
#include "namespace/staged_decision.h"
#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

using RootNamespaceFile = std::variant<RouteTable, StagedDecision>;

// A missing file is the empty route table.
[[nodiscard]] Result<RootNamespaceFile, StoreError> read_root_namespace_file(StoreFileSystem& fs,
                                                                             std::string_view root);

// The route table in force: the file's, or the one a staged decision embeds.
[[nodiscard]] const RouteTable& routes_in_force(const RootNamespaceFile& file);

// Writes ".qe-namespaces.tmp" with a full sync, renames it over
// ".qe-namespaces" and syncs the root.
[[nodiscard]] Result<void, StoreError> commit_root_namespace_file(StoreFileSystem& fs, std::string_view root,
                                                                  ByteView bytes);

}  // namespace qe
