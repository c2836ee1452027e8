// Planning the root cleanup: the routes in force and the staged manifests a
// pending decision still needs (both verified), the directories under the
// root the cleanup may touch, and, per directory, whether it is retired and
// which of its files are garbage. Planning reads only; it deletes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "namespace/cleanup_intent.h"
#include "namespace/route_table.h"
#include "segment/file_system.h"
#include "sys/bytes.h"
#include "sys/io_error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct ResolvedRootRoutes {
  RouteTable routes;                          // the route table in force
  std::map<std::string, std::string> pending; // route -> staged manifest name of a pending decision
};

// Reads ".qe-namespaces"; verifies every participant of a staged decision it
// holds and every route's transaction directory, intent and routed copy.
[[nodiscard]] Result<ResolvedRootRoutes, StoreError> resolve_pending_cleanup_participant(StoreFileSystem& fs,
                                                                                       std::string_view root);

// "." and every store and transaction directory under the root, relative to
// it, sorted by bytes.
[[nodiscard]] Result<std::vector<std::string>, StoreError> gather_cleanup_candidates(StoreFileSystem& fs,
                                                                                     std::string_view root);

// The plan of one directory (its files map may be empty).
[[nodiscard]] Result<CleanupEntry, StoreError> plan_namespace_root_cleanup(StoreFileSystem& fs, std::string_view root,
                                                                           std::string_view dir,
                                                                           const ResolvedRootRoutes& resolved);

// The whole file, or none when it does not exist; an entry that is not a
// regular file (a link among them) is refused.
[[nodiscard]] Result<std::optional<Bytes>, StoreError> read_cleanup_candidate_file(StoreFileSystem& fs,
                                                                                   std::string_view path);

// The names of a directory's entries, in listing order.
[[nodiscard]] Result<std::vector<std::string>, IoError> list_entry_names(StoreFileSystem& fs,
                                                                        std::string_view directory);

// root/dir, with "." naming the root itself.
[[nodiscard]] std::string cleanup_directory_path(std::string_view root, std::string_view dir);

}  // namespace qe
