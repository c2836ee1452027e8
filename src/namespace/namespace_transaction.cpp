/*
 * Runs a batch, a cascade declaration or a cascaded delete on stores named under one root. Each
 * run takes the root's writer lock, cleans the root, reads its route table and opens the
 * participants; the mode then picks the branch. A cascaded delete never edits the source stores'
 * documents: it prepares copies in a new transaction directory, syncs them, and commits by
 * replacing the route table. Steps before that replacement leave the routes of the participants as
 * they were, so the order of writes and directory syncs is what makes the switch all or nothing.
 */
#include "namespace/namespace_transaction.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "namespace/cascade_participants.h"
#include "namespace/namespace_batch.h"
#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "namespace/participant_copy.h"
#include "namespace/participant_open.h"
#include "namespace/root_cleanup.h"
#include "namespace/root_locks.h"
#include "namespace/root_namespace_file.h"
#include "namespace/route_table.h"
#include "namespace/transaction_identity.h"
#include "segment/file_system.h"
#include "store/deletes.h"
#include "store/seal.h"
#include "store/store_locks.h"
#include "sys/file_status.h"
#include "sys/platform.h"
#include "sys/utf8_check.h"
#include "wal/wal_file_header.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

bool is_utf8_text(std::string_view text) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

StoreError io_text(std::string_view path, std::string text) {
  return make_namespace_io_error_with_message(path, std::move(text));
}

// Refuses writes the mode has no way to carry out, before the lock is taken or a store is opened.
// Plain batches pass unchecked. A cascaded delete may carry delete ids only; a declaration may
// carry no writes at all.
Result<void, StoreError> check_mode_writes(const std::string& root, const std::vector<BatchParticipant>& participants,
                                           const NamespaceTransactionMode& mode) {
  const bool declaration = std::holds_alternative<DeclareCascadeTransaction>(mode);
  if (std::holds_alternative<PlainTransaction>(mode)) return Ok{};
  for (const BatchParticipant& participant : participants) {
    if (!participant.documents.empty() || participant.delete_filter.has_value() ||
        (declaration && !participant.delete_ids.empty()))
      return Err(io_text(root, "cascade operations reject upserts/filters; declarations reject deletes"));
  }
  return Ok{};
}

// Runs before the names are joined to the root as path components, so a name that fails the check
// never reaches the file system.
Result<void, StoreError> check_participant_names(const std::string& root,
                                                 const std::vector<BatchParticipant>& participants) {
  std::set<std::string> seen;
  for (const BatchParticipant& participant : participants) {
    // The insert reports false for a name already seen, so a list such as a, b, a fails at its
    // third entry. Read-only options are refused because every participant is opened for writing.
    if (!is_valid_namespace_name(participant.name) || !seen.insert(participant.name).second ||
        participant.options.read_only())
      return Err(io_text(root, "invalid, duplicate, or read-only namespace participant"));
  }
  return Ok{};
}

// Opens every participant writable, in name order; the open follows routes,
// so a name already living in a transaction directory opens its copy there.
Result<OpenedParticipants, StoreError> open_participants(const std::shared_ptr<StoreFileSystem>& fs,
                                                         const std::string& root,
                                                         const std::vector<BatchParticipant>& participants) {
  // The map gives name order whatever order the caller used, so two calls listing b, a and a, b
  // open their stores in the same sequence. It holds pointers into the caller's vector, which must
  // not change while the loop runs.
  std::map<std::string, const BatchParticipant*> by_name;
  for (const BatchParticipant& participant : participants) by_name.emplace(participant.name, &participant);
  OpenedParticipants opened;
  for (const auto& [name, participant] : by_name) {
    const std::string directory = join_store_path(root, name);
    auto entry = status_of_entry(directory);
    if (!entry.ok()) return Err(make_namespace_io_error(directory, entry.error()));
    // Tested on the entry under the root before the open, so a link is refused instead of being
    // opened as a participant.
    if (entry.value().type == FileType::SymbolicLink)
      return Err(io_text(directory, "namespace links are not transaction participants"));
    QE_TRY(std::shared_ptr<Store> store, open_store_for_namespace_batch(directory, participant->options, fs));
    opened.emplace(name, std::move(store));
  }
  return opened;
}

// root/".qe-batch-{pid}-{n}" for the first n that creates a new directory.
Result<std::string, StoreError> create_transaction_directory(StoreFileSystem& fs, const std::string& root) {
  const std::string prefix = std::string(kTransactionDirectoryPrefix) + std::to_string(current_process_id()) + "-";
  // A name already taken only moves on to the next counter value, for instance after a directory
  // left by an earlier process with the same id. Any other failure ends the loop, so a full disk
  // or a missing permission cannot make it spin.
  while (true) {
    const std::string name = prefix + std::to_string(next_namespace_batch_counter());
    const std::string path = join_store_path(root, name);
    auto created = fs.create_directory(path);
    if (created.ok()) return name;
    if (created.error().kind() != IoErrorKind::AlreadyExists) return Err(make_namespace_io_error(path, created.error()));
  }
}

// The participant's own options on the source store's current schema, every
// log group synced fully.
OpenOptions copy_open_options(const BatchParticipant& participant, const Store& source) {
  // The copy must open with the schema the source has now, which may differ from the one in the
  // caller's options.
  OpenOptions options = set_open_requested_schema(participant.options, source.schema);
  options.durability_mode = 1;
  options.commit_tier = 2;
  return options;
}

// A store that was never written has an empty log: a new log's header is
// written with its first records. A routed copy must hold a log, so such a
// copy gets the header a new log starts with (base sequence 1: nothing was
// ever logged, so nothing was absorbed).
Result<void, StoreError> write_header_of_never_written_log(StoreFileSystem& fs, const std::string& copy) {
  const std::string path = join_store_path(copy, kWalFileName);
  auto length = fs.file_len(path);
  if (!length.ok()) return Err(make_namespace_io_error(path, length.error()));
  // A log with any bytes in it is left alone; the header is written only into an empty file, so
  // existing records cannot be overwritten here.
  if (length.value() != 0) return Ok{};
  const auto header = encode_wal_file_header(1);
  return write_file_and_sync(fs, path, ByteView(header.data(), header.size()));
}

// Copies the participant, applies its deletes to the copy, seals and closes
// it, and marks it prepared for its route. Returns the copy's generation.
Result<uint64_t, StoreError> prepare_participant_copy(const std::shared_ptr<StoreFileSystem>& shared,
                                                      const std::string& root,
                                                      const std::string& transaction, const RouteTable& routes,
                                                      const OpenedParticipants& opened,
                                                      const BatchParticipant& participant) {
  // The steps depend on their order: copy, delete, seal, close, complete the log, write the
  // prepared marker, sync the directory. The marker comes after the store's own files, so a copy
  // that failed on the way does not carry it. An error returns at once and leaves the partial copy
  // in the transaction directory, where no committed route points to it.
  StoreFileSystem& fs = *shared;
  auto source = opened.find(participant.name);
  if (source == opened.end()) return Err(io_text(root, "missing participant"));
  const std::string copy = join_store_path(transaction, participant.name);
  QE_TRY_VOID(copy_participant_directory(*source->second, copy));
  // Opened at the copy's own path, so the deletes and the seal below change the copy while the
  // source keeps its documents.
  QE_TRY(std::shared_ptr<Store> store,
         open_store_for_namespace_batch(copy, copy_open_options(participant, *source->second), shared));
  if (!participant.delete_ids.empty()) {
    auto deleted = delete_documents(*store, participant.delete_ids, {});
    if (!deleted.ok()) return Err(make_namespace_io_error_from_error(copy, deleted.error()));
  }
  // Sealing also runs when there are no delete ids, because the generation it returns is this
  // participant's result.
  QE_TRY(uint64_t generation, seal_active_segment(*store, nullptr, *store->file_system));
  QE_TRY_VOID(store->close_store());
  // Done after the close, so this store no longer has the log open while its length is checked and
  // a header may be written.
  QE_TRY_VOID(write_header_of_never_written_log(fs, copy));
  auto route = routes.find(participant.name);
  if (route == routes.end()) return Err(io_text(root, "missing route"));
  const std::string& text = route->second;
  // The marker's payload is the route text itself, the same string the route table holds for this
  // name, so it ties the copy to one transaction directory and one name.
  QE_TRY_VOID(write_file_and_sync(fs, join_store_path(copy, kPreparedMarkerFileName),
                                  encode_namespace_record(ByteView(reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()))));
  QE_TRY_VOID(sync_namespace_directory(fs, copy));
  return generation;
}

// The old directory of every participant names the root it belongs to, so
// that it is never opened as a store of another root once routed away.
Result<void, StoreError> write_root_markers(StoreFileSystem& fs, const std::string& root,
                                            const OpenedParticipants& opened) {
  for (const auto& [name, store] : opened) {
    const std::string directory = join_store_path(root, name);
    const std::string marker = join_store_path(directory, kNamespaceRootMarkerFileName);
    QE_TRY(std::optional<Bytes> present, read_namespace_record_if_present(marker));
    // A directory that already has a marker is left as it is, so repeated transactions on the same
    // participants do not rewrite it.
    if (present) continue;
    if (!is_utf8_text(root)) return Err(io_text(root, "root must be UTF-8"));
    // Placed by rename because the directory still belongs to a live store: a stop part way must
    // not leave a torn marker there. The directory sync that follows makes the new name durable.
    QE_TRY_VOID(write_file_by_rename(
        fs, marker, encode_namespace_record(ByteView(reinterpret_cast<const uint8_t*>(root.data()), root.size()))));
    QE_TRY_VOID(sync_namespace_directory(fs, directory));
  }
  return Ok{};
}

// Commits the cascaded deletes copy-on-write. The base table supplies the routes of names outside
// this transaction, and the opened stores are taken by value so that they can be released here
// once the routes have switched.
Result<std::vector<uint64_t>, StoreError> commit_delete_cascade(const std::shared_ptr<StoreFileSystem>& shared,
                                                                const std::string& root, const RouteTable& base,
                                                                OpenedParticipants opened,
                                                                const std::vector<BatchParticipant>& participants) {
  StoreFileSystem& fs = *shared;
  QE_TRY(std::string transaction_name, create_transaction_directory(fs, root));
  const std::string transaction = join_store_path(root, transaction_name);
  if (!is_utf8_text(transaction_name)) return Err(io_text(transaction, "transaction name"));

  RouteTable routes = base;
  // Names that take part get a new route and the others keep theirs. With the directory
  // .qe-batch-71-3, the participant users is routed to .qe-batch-71-3/users, relative to the root.
  for (const auto& [name, store] : opened) routes[name] = transaction_name + "/" + name;
  const Bytes route_bytes = encode_route_table(routes);
  // The reader of namespace files refuses anything over this limit, so a larger table could be
  // committed but not read back. Checking here stops the work before any store is copied.
  if (route_bytes.size() > kNamespaceRecordMaxBytes) return Err(io_text(root, "namespace decision too large"));
  // The intent holds the same bytes that are committed as the route table at the end. It is synced
  // together with the transaction directory and the root before the first copy, so a stop during
  // the copying leaves a directory that already states its planned routes.
  QE_TRY_VOID(write_file_and_sync(fs, join_store_path(transaction, kTransactionIntentFileName), route_bytes));
  QE_TRY_VOID(sync_namespace_directory(fs, transaction));
  QE_TRY_VOID(sync_namespace_directory(fs, root));

  std::vector<uint64_t> generations;
  generations.reserve(participants.size());
  // Walks the request, not the opened map, because the caller expects generations in request order
  // while the map is in name order.
  for (const BatchParticipant& participant : participants) {
    QE_TRY(uint64_t generation, prepare_participant_copy(shared, root, transaction, routes, opened, participant));
    generations.push_back(generation);
  }
  // Makes the entries of the copied directories durable before the commit, since a committed route
  // must not lead to a copy that a power loss could remove.
  QE_TRY_VOID(sync_namespace_directory(fs, transaction));

  const std::string root_file = join_store_path(root, kRootNamespaceFileName);
  QE_TRY(std::optional<Bytes> present, read_namespace_record_if_present(root_file));
  // A root without its file first gets an empty route table, so that the file exists before the
  // markers below name this directory as a root.
  if (!present) QE_TRY_VOID(commit_root_namespace_file(fs, root, encode_route_table(RouteTable{})));
  QE_TRY_VOID(write_root_markers(fs, root, opened));

  // The commit point: from the rename on, every name routes to its copy.
  QE_TRY_VOID(commit_root_namespace_file(fs, root, route_bytes));
  // Releases this map's hold on the source stores before the cleanup deals with the directories
  // they were routed away from. The routes have already switched by now, so an error from the
  // cleanup does not mean that the deletes were undone.
  opened.clear();
  QE_TRY_VOID(run_namespace_root_cleanup(fs, root));
  return generations;
}

// The live batch over the stores this routine opened; it keeps the root's
// writer lock, so it does not take it again.
Result<std::vector<uint64_t>, StoreError> run_plain_batch_over_opened(StoreFileSystem& fs, const std::string& root,
                                                                      std::vector<BatchParticipant> participants,
                                                                      SharedStoreLockGuard root_writer) {
  return run_namespace_batch(fs, root, std::move(participants), std::move(root_writer));
}

}  // namespace

// Looks each participant up by its exact name and stops at the first one missing. Those before it
// already have their store by then, so after an error the vector must not be used as if untouched.
Result<void, StoreError> attach_opened_participant_stores(std::vector<BatchParticipant>& participants,
                                                          const OpenedParticipants& opened, std::string_view root) {
  for (BatchParticipant& participant : participants) {
    auto store = opened.find(participant.name);
    if (store == opened.end()) return Err(io_text(root, "missing source"));
    participant.store = store->second;
  }
  return Ok{};
}

Result<std::vector<uint64_t>, StoreError> run_namespace_transaction(std::string_view root_path,
                                                                    std::vector<BatchParticipant> participants,
                                                                    const NamespaceTransactionMode& mode) {
  return run_namespace_transaction(shared_os_file_system(), root_path, std::move(participants), mode);
}

Result<std::vector<uint64_t>, StoreError> run_namespace_transaction(std::shared_ptr<StoreFileSystem> shared,
                                                                    std::string_view root_path,
                                                                    std::vector<BatchParticipant> participants,
                                                                    const NamespaceTransactionMode& mode) {
  // The canonical path is used from here on for locking, joining and the root markers, so
  // different spellings of one root lead to the same lock and the same marker text.
  auto canonical = canonical_path(root_path);
  if (!canonical.ok()) return Err(make_namespace_io_error(root_path, canonical.error()));
  const std::string root = std::move(canonical).value();

  // A plain batch needs two participants, the cascade modes only one. The upper bound holds for
  // all modes: 128 passes, 129 is refused.
  const size_t minimum = std::holds_alternative<PlainTransaction>(mode) ? 2 : 1;
  if (participants.size() < minimum || participants.size() > 128)
    return Err(io_text(root, "namespace batch requires 2..128 participants"));
  QE_TRY_VOID(check_mode_writes(root, participants, mode));
  // Held from before the cleanup until this call returns, or handed on to the plain batch. The
  // table read below therefore stays the right base for the new one: another writer that takes
  // this lock cannot commit routes in between, which this commit would then overwrite.
  QE_TRY(SharedStoreLockGuard root_writer, lock_root_writer(root));
  StoreFileSystem& fs = *shared;
  QE_TRY_VOID(run_namespace_root_cleanup(fs, root));

  QE_TRY(RootNamespaceFile root_file, read_root_namespace_file(fs, root));
  // A staged decision is another transaction's outcome still waiting for adoption. Going on would
  // replace it with a route table and lose it, so the call fails instead.
  if (std::holds_alternative<StagedDecision>(root_file))
    return Err(io_text(join_store_path(root, kRootNamespaceFileName), "staged manifest requires transaction adoption"));
  const RouteTable base = std::get<RouteTable>(root_file);

  QE_TRY_VOID(check_participant_names(root, participants));
  QE_TRY(OpenedParticipants opened, open_participants(shared, root, participants));

  // A declaration changes no documents and needs no copies, so it ends here with an empty result.
  if (const auto* declaration = std::get_if<DeclareCascadeTransaction>(&mode)) {
    QE_TRY_VOID(declare_cascade_rules(root, opened, declaration->rule));
    return std::vector<uint64_t>{};
  }
  if (std::holds_alternative<PlainTransaction>(mode)) {
    QE_TRY_VOID(attach_opened_participant_stores(participants, opened, root));
    return run_plain_batch_over_opened(fs, root, std::move(participants), std::move(root_writer));
  }
  // The copies apply the participants as this call leaves them, so it has to come before the
  // commit. It receives the whole vector and the open stores, and an error here returns before a
  // transaction directory exists.
  QE_TRY_VOID(execute_cascade_deletes(root, opened, participants));
  return commit_delete_cascade(shared, root, base, std::move(opened), participants);
}

Result<std::vector<uint64_t>, StoreError> run_namespace_delete_cascade(std::string_view root,
                                                                       std::vector<BatchParticipant> participants) {
  return run_namespace_transaction(root, std::move(participants), DeleteCascadeTransaction{});
}

Result<void, StoreError> run_namespace_cascade_declaration(std::string_view root,
                                                           std::vector<BatchParticipant> participants,
                                                           CascadeRule rule) {
  // Declaration mode returns an empty vector on success, so only the error, if there is one,
  // matters to the caller.
  QE_TRY(std::vector<uint64_t> unused, run_namespace_transaction(root, std::move(participants),
                                                                 DeclareCascadeTransaction{std::move(rule)}));
  (void)unused;
  return Ok{};
}

}  // namespace qe
