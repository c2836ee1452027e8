/*
 * Decides, without changing anything on disk, what a root cleanup may delete. The root file is
 * resolved first into the routes in force and the staged manifests still needed; then the
 * candidate directories are gathered, and each is planned on its own against those routes. A
 * directory that is still live first yields the set of names it must keep, and the file scan takes
 * only known leftovers outside that set; a retired one gives up every file with a recognised name.
 * Doubt about a live route, manifest or marker stops the planning with an error instead of
 * producing a smaller plan.
 */
#include "namespace/cleanup_plan.h"

#include <algorithm>
#include <set>
#include <variant>

#include "manifest/manifest_codec.h"
#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_binding.h"
#include "namespace/prepared_range.h"
#include "namespace/root_namespace_file.h"
#include "namespace/transaction_identity.h"
#include "sys/checksum.h"
#include "sys/file_status.h"
#include "sys/segment_id.h"
#include "sys/utf8_check.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

constexpr std::string_view kManifestFileName = "manifest.qe";

std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
bool is_utf8_text(std::string_view text) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A namespace record that must exist; a missing file is the system's
// not-found error on its path.
Result<Bytes, StoreError> read_required_record(StoreFileSystem& fs, const std::string& path) {
  // Unlike read_cleanup_candidate_file, absence is an error here: a route in force depends on this
  // record.
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
  return decode_namespace_record(path, bytes.value());
}

// Checks one route of the table in force: the transaction's intent lists
// it, the routed copy was prepared for it, and its log and manifest exist.
Result<void, StoreError> verify_route(StoreFileSystem& fs, std::string_view root, const std::string& name,
                                      const std::string& route) {
  const std::string routed = join_store_path(root, route);
  // A route has the form "T/docs", where T is the transaction directory. One without a slash has
  // no parent whose intent could confirm it, so it is refused.
  const size_t slash = route.find('/');
  if (slash == std::string::npos) return Err(make_namespace_io_error_with_message(routed, "route parent"));
  const std::string parent = join_store_path(root, route.substr(0, slash));
  // The status is that of the entry itself, so a symbolic link in place of the transaction
  // directory is refused as well.
  auto parent_status = status_of_entry(parent);
  if (!parent_status.ok() || parent_status.value().type != FileType::Directory)
    return Err(make_namespace_io_error_with_message(routed, "route parent"));

  const std::string intent_path = join_store_path(parent, kTransactionIntentFileName);
  auto intent_bytes = fs.read_file(intent_path);
  if (!intent_bytes.ok()) return Err(make_namespace_io_error(intent_path, intent_bytes.error()));
  QE_TRY(RouteTable intent, decode_route_table(intent_path, intent_bytes.value()));
  // The intent is itself a route table. Finding the name is not enough; it must map to the very
  // same route, otherwise the root file and the transaction disagree about where the store lives.
  auto listed = intent.find(name);
  if (listed == intent.end() || listed->second != route)
    return Err(make_namespace_io_error_with_message(intent_path, "route disagrees with intent"));

  const std::string prepared_path = join_store_path(routed, kPreparedMarkerFileName);
  QE_TRY(Bytes prepared, read_required_record(fs, prepared_path));
  // The marker's payload is the route text itself, so a prepared copy moved under another
  // directory or name no longer matches.
  if (as_text(prepared) != route)
    return Err(make_namespace_io_error_with_message(prepared_path, "route preparation identity"));

  for (std::string_view artifact : {kManifestFileName, kWalFileName}) {
    const std::string path = join_store_path(routed, artifact);
    // Only presence and a nonzero length are tested here. The manifest of a live copy is decoded
    // later, in protected_names.
    auto length = fs.file_len(path);
    if (!length.ok()) return Err(make_namespace_io_error(path, length.error()));
    if (length.value() == 0) return Err(make_namespace_io_error_with_message(path, "empty routed artifact"));
  }
  return Ok{};
}

// The names a live directory must keep: its manifest (and a pending
// participant's staged manifest) and every segment file they list.
Result<std::set<std::string>, StoreError> protected_names(StoreFileSystem& fs, const std::string& directory,
                                                          const std::optional<std::string>& staged_manifest) {
  std::set<std::string> names;
  std::vector<std::string> manifests{std::string(kManifestFileName)};
  if (staged_manifest) manifests.push_back(*staged_manifest);
  for (const std::string& name : manifests) {
    const std::string path = join_store_path(directory, name);
    QE_TRY(std::optional<Bytes> bytes, read_cleanup_candidate_file(fs, path));
    // A missing manifest protects nothing. With no manifest at all the set stays empty, and every
    // segment file in the directory counts as garbage.
    if (!bytes) continue;
    auto manifest = decode_manifest_payload(path, *bytes);
    // An undecodable manifest must stop the plan: its segment list is unknown, and going on would
    // mark live segments for deletion.
    if (!manifest.ok()) return Err(StoreError::manifest(manifest.error()));
    names.insert(name);
    for (const SegmentMeta& segment : manifest.value().segments)
      names.insert(format_segment_file_name(segment.id));
  }
  return names;
}

// In a live directory only leftovers of interrupted writes are garbage.
bool is_leftover_in_live_directory(std::string_view name) {
  // Every segment file matches here, live ones included. The answer is only right for names the
  // caller has already looked up in the keep set.
  return name == ".manifest.qe.tmp" || name == ".qe-namespace-root.tmp" ||
         (starts_with(name, kAcceptedMarkerPrefix) && ends_with(name, ".tmp")) ||
         is_temporary_segment_file_name(name) || is_segment_file_name(name);
}

Result<void, StoreError> add_garbage(StoreFileSystem& fs, CleanupEntry& entry, const std::string& path,
                                     const std::string& name) {
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
  // The digest covers the bytes read at this moment, which ties the planned deletion to these
  // contents and not just to the name.
  entry.files[name] = xxh3_64(bytes.value());
  return Ok{};
}

Result<void, StoreError> plan_directory_files(StoreFileSystem& fs, const std::string& directory, std::string_view dir,
                                              const std::set<std::string>& keep, CleanupEntry& entry) {
  auto listing = list_entry_names(fs, directory);
  if (!listing.ok()) return Err(make_namespace_io_error(directory, listing.error()));
  for (const std::string& name : listing.value()) {
    const std::string path = join_store_path(directory, name);
    // This runs before the name filter, so a single undecodable name stops the plan even if the
    // file would never be deleted. Other unknown names are simply left alone.
    if (!is_utf8_text(name)) return Err(make_namespace_io_error_with_message(path, "cleanup filename"));
    if (!is_cleanup_file_name(name)) continue;
    // The prefix families accept any tail: "segment-a b.qseg" is a cleanup file name but fails
    // here on its space. A tab or line feed in a name would break the line format of the intent.
    if (!is_cleanup_path_component(name))
      return Err(make_namespace_io_error_with_message(path, "cleanup filename grammar"));
    auto status = status_of_entry(path);
    if (!status.ok()) {
      // The entry vanished after the listing, so nothing is left to delete.
      if (status.error().kind() == IoErrorKind::NotFound) continue;
      return Err(make_namespace_io_error(path, status.error()));
    }
    if (status.value().type != FileType::Regular)
      return Err(make_namespace_io_error_with_message(path, "cleanup candidate is not a regular file"));
    if (name == kPreparedMarkerFileName) {
      auto bytes = fs.read_file(path);
      if (!bytes.ok()) return Err(make_namespace_io_error(path, bytes.error()));
      auto prepared = decode_namespace_record(path, bytes.value());
      // A transaction stopped while writing it leaves it torn; its copy is
      // retired, and the torn file goes with the rest.
      if (!prepared.ok() && !entry.retire) return Err(std::move(prepared).error());
      // An intact marker must name this directory whether it is live or retired. One that names
      // another place suggests misplaced storage, and deleting there could hit the wrong copy.
      if (prepared.ok() && as_text(prepared.value()) != dir)
        return Err(make_namespace_io_error_with_message(path, "cleanup preparation identity"));
    }
    // The skip comes after the marker check, so the checks above also apply to protected files.
    if (keep.count(name) != 0) continue;
    // A staged manifest nobody protects is a leftover whatever it holds: a
    // batch killed while writing it leaves it torn, and a torn leftover must
    // not stop every later cleanup.
    const bool staged = name.size() >= 13 && starts_with(name, kStagedManifestPrefix);
    // In a retired directory the keep set is empty, so the log, manifests, intent and markers all
    // go. In a live one "wal.qe" and "manifest.qe" match none of the tests and stay.
    if (entry.retire || staged || is_leftover_in_live_directory(name)) QE_TRY_VOID(add_garbage(fs, entry, path, name));
  }
  return Ok{};
}

}  // namespace

Result<std::vector<std::string>, IoError> list_entry_names(StoreFileSystem& fs, std::string_view directory) {
  auto listing = fs.list_directory(directory);
  if (!listing.ok()) return Err(std::move(listing).error());
  std::vector<std::string> names;
  names.reserve(listing.value().size());
  for (const std::string& entry : listing.value()) {
    // A listing may give whole paths or bare names; both end up as the last component, so
    // "root/docs" and "docs" each give "docs".
    const size_t slash = entry.rfind('/');
    names.push_back(slash == std::string::npos ? entry : entry.substr(slash + 1));
  }
  return names;
}

std::string cleanup_directory_path(std::string_view root, std::string_view dir) {
  if (dir == ".") return std::string(root);
  return join_store_path(root, dir);
}

Result<ResolvedRootRoutes, StoreError> resolve_pending_cleanup_participant(StoreFileSystem& fs,
                                                                           std::string_view root) {
  QE_TRY(RootNamespaceFile file, read_root_namespace_file(fs, root));
  ResolvedRootRoutes resolved;
  resolved.routes = routes_in_force(file);
  if (const auto* decision = std::get_if<StagedDecision>(&file)) {
    for (const auto& [name, participant] : decision->participants) {
      QE_TRY(unsigned __int128 identity, compute_participant_identity(root, name));
      // The identity is computed afresh from this root and name, so a decision recorded for
      // another root or another participant is not taken as evidence about the directories here.
      if (identity != participant.binding.participant_identity)
        return Err(make_namespace_io_error_with_message(root, "pending cleanup participant identity"));
      auto route = resolved.routes.find(name);
      // A participant without a route still lives in the directory of its own name.
      const std::string relative = route == resolved.routes.end() ? name : route->second;
      const std::string directory = join_store_path(root, relative);
      QE_TRY(bool accepted, check_local_acceptance_binding(fs, directory, participant.binding));
      // The two states leave different evidence. Once a participant has accepted, its staged
      // manifest is checked; before that, the range of prepared log records is.
      if (accepted) {
        QE_TRY_VOID(verify_staged_manifest(fs, directory, participant));
      } else {
        QE_TRY_VOID(verify_committed_prepared_range(fs, directory, participant));
      }
      // The key is the directory relative to the root, the same form plan_namespace_root_cleanup
      // looks up. Accepted participants are entered too, so their staged manifests stay protected
      // as long as the root file holds the decision.
      resolved.pending[relative] = participant.staged_manifest_name;
    }
  }
  for (const auto& [name, route] : resolved.routes) QE_TRY_VOID(verify_route(fs, root, name, route));
  return resolved;
}

Result<std::optional<Bytes>, StoreError> read_cleanup_candidate_file(StoreFileSystem& fs, std::string_view path) {
  auto status = status_of_entry(path);
  if (!status.ok()) {
    if (status.error().kind() == IoErrorKind::NotFound) return std::optional<Bytes>{};
    return Err(make_namespace_io_error(path, status.error()));
  }
  if (status.value().type != FileType::Regular)
    return Err(make_namespace_io_error_with_message(path, "cleanup candidate is not a regular file"));
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) {
    // The file can disappear between the status call and the read; that counts as absent, just
    // like a missing entry above.
    if (bytes.error().kind() == IoErrorKind::NotFound) return std::optional<Bytes>{};
    return Err(make_namespace_io_error(path, bytes.error()));
  }
  return std::optional<Bytes>(std::move(bytes).value());
}

Result<std::vector<std::string>, StoreError> gather_cleanup_candidates(StoreFileSystem& fs, std::string_view root) {
  std::vector<std::string> candidates{"."};
  auto listing = list_entry_names(fs, root);
  if (!listing.ok()) return Err(make_namespace_io_error(root, listing.error()));
  for (const std::string& name : listing.value()) {
    if (!is_utf8_text(name)) return Err(make_namespace_io_error_with_message(root, "cleanup directory UTF-8"));
    const std::string path = join_store_path(root, name);
    auto status = status_of_entry(path);
    // Unlike in the file scan, an entry that vanished since the listing is an error here.
    if (!status.ok()) return Err(make_namespace_io_error(path, status.error()));
    const bool is_directory = status.value().type == FileType::Directory;
    // This test comes before the ordinary name test, so an entry named like a transaction
    // directory is never passed over: a file or link in its place is an error.
    if (names_transaction_directory(name)) {
      if (!is_cleanup_path_component(name) || !is_directory)
        return Err(make_namespace_io_error_with_message(path, "transaction directory"));
      candidates.push_back(name);
      auto children = list_entry_names(fs, path);
      if (!children.ok()) return Err(make_namespace_io_error(path, children.error()));
      for (const std::string& child : children.value()) {
        if (!is_utf8_text(child)) return Err(make_namespace_io_error_with_message(root, "cleanup child UTF-8"));
        const std::string child_path = join_store_path(path, child);
        auto child_status = status_of_entry(child_path);
        if (!child_status.ok()) return Err(make_namespace_io_error(child_path, child_status.error()));
        // Plain files here, such as the intent, belong to the plan of the transaction directory
        // itself.
        if (child_status.value().type != FileType::Directory) continue;
        if (!is_valid_namespace_name(child))
          return Err(make_namespace_io_error_with_message(child_path, "transaction namespace"));
        candidates.push_back(name + "/" + child);
      }
    } else if (is_valid_namespace_name(name) && is_directory) {
      // Other entries of the root, including files and links with a valid store name, are no
      // candidates.
      candidates.push_back(name);
    }
  }
  // A transaction directory sorts before its own children, since its name is a prefix of theirs.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

Result<CleanupEntry, StoreError> plan_namespace_root_cleanup(StoreFileSystem& fs, std::string_view root,
                                                             std::string_view dir,
                                                             const ResolvedRootRoutes& resolved) {
  const std::string directory = cleanup_directory_path(root, dir);
  CleanupEntry entry;
  entry.dir = std::string(dir);

  // 1. A real directory, identified by what stat sees.
  auto own = status_of_entry(directory);
  if (!own.ok()) return Err(make_namespace_io_error(directory, own.error()));
  if (own.value().type != FileType::Directory)
    return Err(make_namespace_io_error_with_message(directory, "cleanup directory identity"));
  // The entry status above has ruled out a link, so the target is the same object; its device and
  // inode let the intent recognise this directory again.
  auto target = status_of_target(directory);
  if (!target.ok()) return Err(make_namespace_io_error(directory, target.error()));
  entry.device = target.value().device;
  entry.inode = target.value().inode;

  // 2. A retire marker must name this directory. A torn one (a run stopped
  // while writing it) is written again when the directory is retired.
  const std::string marker_path = join_store_path(directory, kRetiredMarkerFileName);
  QE_TRY(std::optional<Bytes> marker, read_namespace_record_file(fs, marker_path));
  if (marker) {
    auto payload = decode_namespace_record(marker_path, *marker);
    if (payload.ok() && as_text(payload.value()) != dir)
      return Err(make_namespace_io_error_with_message(directory, "retired storage identity"));
  }

  // 3. The root: only its temporaries.
  if (dir == ".") {
    for (std::string_view name : {kRootNamespaceTempFileName, kCleanupIntentTempFileName}) {
      const std::string path = join_store_path(directory, name);
      QE_TRY(std::optional<Bytes> bytes, read_cleanup_candidate_file(fs, path));
      if (bytes) entry.files[std::string(name)] = xxh3_64(*bytes);
    }
    // The retire flag keeps its default of false, so the root is never planned for retirement.
    return entry;
  }

  // 4. A transaction directory: only the intent of an unreferenced one.
  if (dir.find('/') == std::string_view::npos && names_transaction_directory(dir)) {
    // The slash is part of the prefix so that "T1" does not count as referenced by a route to
    // "T10/docs".
    const std::string prefix = std::string(dir) + "/";
    const bool referenced = std::any_of(resolved.routes.begin(), resolved.routes.end(),
                                        [&](const auto& route) { return starts_with(route.second, prefix); });
    const std::string intent_path = join_store_path(directory, kTransactionIntentFileName);
    QE_TRY(std::optional<Bytes> intent, read_cleanup_candidate_file(fs, intent_path));
    // The intent of an unreferenced transaction is deleted whatever it holds:
    // one stopped while writing it leaves it torn.
    if (intent && referenced) QE_TRY_VOID(decode_route_table(intent_path, *intent));
    entry.retire = !referenced;
    if (!referenced && intent) entry.files[std::string(kTransactionIntentFileName)] = xxh3_64(*intent);
    return entry;
  }

  // 5. A store directory: retired once no route reaches it.
  if (dir.find('/') != std::string_view::npos) {
    entry.retire = std::none_of(resolved.routes.begin(), resolved.routes.end(),
                                [&](const auto& route) { return route.second == dir; });
  } else {
    // A plain directory is superseded once the table sends its name elsewhere. With the route docs
    // to "T/docs", "docs" is retired and "T/docs" stays live; without it, "docs" stays and
    // "T/docs" is retired.
    entry.retire = resolved.routes.count(std::string(dir)) != 0;
  }

  // 6, 7. What it must keep, then its garbage.
  std::set<std::string> keep;
  // For a retired directory no manifest is decoded, so a torn one there cannot block its removal.
  if (!entry.retire) {
    auto pending = resolved.pending.find(std::string(dir));
    std::optional<std::string> staged;
    if (pending != resolved.pending.end()) staged = pending->second;
    QE_TRY(keep, protected_names(fs, directory, staged));
  }
  QE_TRY_VOID(plan_directory_files(fs, directory, dir, keep, entry));
  return entry;
}

}  // namespace qe
