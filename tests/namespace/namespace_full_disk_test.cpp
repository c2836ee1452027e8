// A full disk under namespace operations while the process goes on: each
// write, sync and rename of a live batch, a batch that opens its own
// participants, a cascaded delete (copy-on-write) and a root cleanup that
// retires directories fails in turn (ENOSPC, or half the bytes written and
// then ENOSPC). The call reports the error; the batch is in all of its
// stores or in none, as the same handles see it and after every store is
// reopened, and only a call that got past its commit rename may have left
// it in force; every acknowledged batch is there; no root or store lock
// stays held; and later batches over the same stores succeed.
#include <algorithm>
#include <cstdlib>

#include "batch_fixture.h"
#include "namespace/namespace_transaction.h"
#include "namespace/participant_open.h"
#include "namespace/root_cleanup.h"
#include "store/seal.h"
#include "support/recording_file_system.h"

namespace qe::namespace_test {
namespace {

namespace stdfs = std::filesystem;

const char* const kStores[] = {"a", "b", "c"};

// A full disk also refuses new directories and new files.
constexpr FsOp kMutatingOps[] = {FsOp::WriteFile,      FsOp::CreateNewFile,  FsOp::TruncateFile, FsOp::Rename,
                                 FsOp::SyncFile,       FsOp::SyncDirectory,  FsOp::AppendWrite,  FsOp::AppendVectored,
                                 FsOp::AppendSync,     FsOp::CreateDirectory, FsOp::OpenAppend};
// Failure points tried per scenario and mode when sampling.
constexpr size_t kSampledCalls = 16;
constexpr FsOp kByteWritingOps[] = {FsOp::WriteFile, FsOp::CreateNewFile, FsOp::AppendWrite, FsOp::AppendVectored};

bool is_one_of(FsOp op, std::span<const FsOp> ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

// The failed call was the directory sync after removing segment files that
// a committed manifest no longer lists: a removal that only frees space,
// which the store tries once and otherwise leaves to its next open.
bool best_effort_failure(const RecordingFileSystem& fs) {
  const std::vector<FsEvent> events = fs.events();
  for (size_t i = 1; i < events.size(); ++i)
    if (events[i].failed) return events[i].op == FsOp::SyncDirectory && events[i - 1].op == FsOp::RemoveFile;
  return false;
}

Documents read_documents(std::map<std::string, std::shared_ptr<Store>>& stores) {
  Documents found;
  for (auto& [name, store] : stores) {
    found[name];
    for (uint64_t id = 1; id <= 40; ++id)
      if (const auto revision = revision_of(*store, id)) found[name][id] = *revision;
  }
  return found;
}

// One store's share of a batch: upserted ids (revision 1) and deleted ids.
struct Share {
  std::string store;
  std::vector<uint64_t> upserts;
  std::vector<uint64_t> deletes;
};

std::vector<BatchParticipant> batch_of(const std::vector<Share>& shares,
                                       std::map<std::string, std::shared_ptr<Store>>* stores) {
  std::vector<BatchParticipant> batch;
  for (const Share& share : shares) {
    BatchParticipant p;
    p.name = share.store;
    if (stores) p.store = stores->at(share.store);
    for (uint64_t id : share.upserts) p.documents.push_back(batch_doc(id, 1));
    for (uint64_t id : share.deletes) p.delete_ids.push_back(doc_id_from_halves(0, id));
    batch.push_back(std::move(p));
  }
  return batch;
}

Documents applied(Documents documents, const std::vector<Share>& shares) {
  for (const Share& share : shares) {
    for (uint64_t id : share.upserts) documents[share.store][id] = 1;
    for (uint64_t id : share.deletes) documents[share.store].erase(id);
  }
  return documents;
}

enum class Kind { Live, Staged, Cascade, Cleanup };
enum class Image { Fresh, Base, Retiring };

struct Scenario {
  const char* name;
  Kind kind;
  Image image;
  std::vector<Share> shares;  // none for the cleanup
};

std::vector<Scenario> scenarios() {
  return {
      {"first live batch under a fresh root", Kind::Live, Image::Fresh, {{"a", {20}, {4}}, {"b", {20}, {}}}},
      {"live batch", Kind::Live, Image::Base, {{"a", {20}, {2}}, {"b", {20}, {1}}, {"c", {}, {}}}},
      {"batch opening its participants", Kind::Staged, Image::Base, {{"a", {20}, {}}, {"b", {20}, {1}}}},
      {"cascaded delete", Kind::Cascade, Image::Base, {{"a", {}, {1}}, {"b", {}, {1}}}},
      {"root cleanup retiring directories", Kind::Cleanup, Image::Retiring, {}},
  };
}

class NamespaceFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_namespace_open_support();
    root_ = dir_.at("root");
    base_ = dir_.at("base");
    fresh_ = dir_.at("fresh");
    retiring_ = dir_.at("retiring");
    prepare_images();
  }

  static std::map<std::string, std::shared_ptr<Store>> open_all(const std::string& root,
                                                                std::shared_ptr<StoreFileSystem> fs = nullptr) {
    std::map<std::string, std::shared_ptr<Store>> stores;
    for (const char* name : kStores) {
      auto opened = fs ? open_store_for_namespace_batch(root + "/" + name, OpenOptions{}, fs)
                       : open_store_for_namespace_batch(root + "/" + name, OpenOptions{});
      EXPECT_TRUE(opened.ok()) << name << ": " << opened.error().message();
      if (!opened.ok()) return {};
      stores[name] = std::move(opened).value();
    }
    return stores;
  }
  static void close_all(std::map<std::string, std::shared_ptr<Store>>& stores) {
    for (auto& [name, store] : stores) EXPECT_TRUE(store->close_store().ok()) << name;
    stores.clear();
  }

  // "fresh": three stores with documents, sealed in "a" and "b", under a
  // directory that is no namespace root yet.
  // "base": fresh with one acknowledged batch.
  // "retiring": base after a cascaded delete that ran while "c" was open,
  // so the directories it routed away still wait for their retirement.
  // Both are made in the root's place (its markers name the root) and
  // copied back there for each run.
  void prepare_images() {
    stdfs::create_directories(root_);
    auto stores = open_all(root_);
    ASSERT_EQ(stores.size(), 3u);
    for (const char* name : kStores) {
      WriteRequest request;
      for (uint64_t id = 1; id <= 3; ++id) {
        request.documents.push_back(batch_doc(id, 1));
        base_documents_[name][id] = 1;
      }
      ASSERT_TRUE(upsert_documents(*stores[name], std::move(request)).ok());
      if (name != std::string("c")) {
        ASSERT_TRUE(seal_active_segment(*stores[name], nullptr, *stores[name]->file_system).ok());
        WriteRequest more;
        more.documents.push_back(batch_doc(4, 1));
        base_documents_[name][4] = 1;
        ASSERT_TRUE(upsert_documents(*stores[name], std::move(more)).ok());
      }
    }
    fresh_documents_ = base_documents_;
    close_all(stores);
    stdfs::copy(root_, fresh_, stdfs::copy_options::recursive);
    stores = open_all(root_);
    ASSERT_EQ(stores.size(), 3u);
    const std::vector<Share> first = {{"a", {10}, {}}, {"b", {10}, {3}}};
    auto done = run_namespace_batch(root_, batch_of(first, &stores));
    ASSERT_TRUE(done.ok()) << done.error().message();
    base_documents_ = applied(base_documents_, first);
    close_all(stores);

    stdfs::copy(root_, base_, stdfs::copy_options::recursive);
    retiring_documents_ = base_documents_;
    {
      auto c = open_store_for_namespace_batch(root_ + "/c", OpenOptions{});
      ASSERT_TRUE(c.ok()) << c.error().message();
      const std::vector<Share> cascade = {{"a", {}, {2}}, {"b", {}, {2}}};
      auto cascaded = run_namespace_transaction(root_, batch_of(cascade, nullptr), DeleteCascadeTransaction{});
      ASSERT_TRUE(cascaded.ok()) << cascaded.error().message();
      retiring_documents_ = applied(retiring_documents_, cascade);
      ASSERT_TRUE(c.value()->close_store().ok());
    }
    // The cleanup found "c" open and left the old "a" and "b" in place.
    ASSERT_FALSE(stdfs::exists(root_ + "/a/.qe-retired"));
    stdfs::copy(root_, retiring_, stdfs::copy_options::recursive);
  }

  void restore(const std::string& image) {
    stdfs::remove_all(root_);
    stdfs::copy(image, root_, stdfs::copy_options::recursive);
  }

  // Runs the scenario's call through `fs`; `stores` holds the live handles.
  Result<void, StoreError> run(const Scenario& scenario, std::shared_ptr<RecordingFileSystem> fs,
                               std::map<std::string, std::shared_ptr<Store>>& stores) {
    switch (scenario.kind) {
      case Kind::Live: {
        auto done = run_namespace_batch(*fs, root_, batch_of(scenario.shares, &stores), {});
        if (!done.ok()) return Err(std::move(done).error());
        return {};
      }
      case Kind::Staged:
      case Kind::Cascade: {
        const NamespaceTransactionMode mode =
            scenario.kind == Kind::Staged ? NamespaceTransactionMode{PlainTransaction{}}
                                          : NamespaceTransactionMode{DeleteCascadeTransaction{}};
        auto done = run_namespace_transaction(fs, root_, batch_of(scenario.shares, nullptr), mode);
        if (!done.ok()) return Err(std::move(done).error());
        return {};
      }
      case Kind::Cleanup:
        return run_namespace_root_cleanup(*fs, root_);
    }
    return {};
  }

  // A rename that put, or may have put, a new ".qe-namespaces" in force: the
  // commit point of every operation here (a failed rename of the staged
  // decision leaves it open whether the batch committed).
  bool committed(const RecordingFileSystem& fs, int renames_before_commit) const {
    const std::string target = stdfs::canonical(root_).string() + "/.qe-namespaces";
    int renames = 0;
    for (const FsEvent& event : fs.events())
      if (event.op == FsOp::Rename && (event.to == target || event.to == root_ + "/.qe-namespaces") &&
          ++renames > renames_before_commit)
        return true;
    return false;
  }

  ScratchDir dir_;
  std::string root_, base_, fresh_, retiring_;
  Documents base_documents_, fresh_documents_, retiring_documents_;
};

TEST_F(NamespaceFullDiskTest, EveryWriteSyncAndRenameFailsCleanly) {
  for (const Scenario& scenario : scenarios()) {
    const bool live = scenario.kind == Kind::Live;
    const std::string& image = scenario.image == Image::Fresh  ? fresh_
                               : scenario.image == Image::Base ? base_
                                                               : retiring_;
    const Documents& before = scenario.image == Image::Fresh  ? fresh_documents_
                              : scenario.image == Image::Base ? base_documents_
                                                              : retiring_documents_;
    // A fresh root gets an empty route table before the commit rename.
    const int renames_before_commit = scenario.image == Image::Fresh ? 1 : 0;
    const Documents after = applied(before, scenario.shares);

    // A clean run lists the operations to break.
    std::vector<std::pair<FsOp, int>> targets;
    std::vector<bool> always;  // renames of namespace files are never left out
    {
      restore(image);
      auto fs = std::make_shared<RecordingFileSystem>();
      std::map<std::string, std::shared_ptr<Store>> stores;
      if (live) stores = open_all(root_, fs);
      fs->clear();
      auto done = run(scenario, fs, stores);
      ASSERT_TRUE(done.ok()) << scenario.name << ": " << done.error().message();
      close_all(stores);
      std::map<FsOp, int> seen;
      for (const FsEvent& event : fs->events()) {
        if (!is_one_of(event.op, kMutatingOps)) continue;
        targets.emplace_back(event.op, seen[event.op]++);
        always.push_back(event.op == FsOp::Rename &&
                         stdfs::path(event.to).filename().string().starts_with(".qe-"));
      }
      auto reopened = open_all(root_);
      EXPECT_EQ(read_documents(reopened), after) << scenario.name;
      close_all(reopened);
    }
    ASSERT_GE(targets.size(), 2u) << scenario.name;

    // Every rename of a namespace file, and an even sample of the other calls unless
    // QE_FULL_DISK_ALL is set (each mode starts the sample elsewhere).
    const size_t sampled = std::getenv("QE_FULL_DISK_ALL") ? 1 : std::max<size_t>(1, targets.size() / kSampledCalls);
    for (const bool after_half : {false, true}) {
      for (size_t t = 0; t < targets.size(); ++t) {
        const auto [op, ordinal] = targets[t];
        if (after_half && !is_one_of(op, kByteWritingOps)) continue;
        if (!always[t] && (t + (after_half ? sampled / 2 : 0)) % sampled != 0) continue;
        const std::string where = std::string(scenario.name) + (after_half ? ", half the bytes written" : "") +
                                  ", call " + std::to_string(ordinal) + " of operation " + std::to_string(int(op));
        SCOPED_TRACE(where);
        restore(image);
        auto fs = std::make_shared<RecordingFileSystem>();
        std::map<std::string, std::shared_ptr<Store>> stores;
        if (live) {
          stores = open_all(root_, fs);
          ASSERT_EQ(stores.size(), 3u);
        }
        if (after_half)
          fs->fail_next_after_half(op, IoError::from_errno(ENOSPC), ordinal);
        else
          fs->fail_next(op, IoError::from_errno(ENOSPC), ordinal);

        auto done = run(scenario, fs, stores);
        EXPECT_TRUE(!done.ok() || best_effort_failure(*fs)) << "a failed " << int(op) << " reported as success";
        const bool may_be_applied = committed(*fs, renames_before_commit);

        // Nobody holds the root's writer lock.
        {
          auto root_lock = try_lock_store_file_exclusive(root_, StoreLockKind::Writer);
          EXPECT_TRUE(root_lock.ok()) << "the root's writer lock is still held";
        }

        Documents expected = before;
        if (live) {
          // The same handles see the batch wholly or not at all, and hold
          // no lock.
          const Documents seen = read_documents(stores);
          EXPECT_TRUE(seen == before || (may_be_applied && seen == after))
              << "seen through the same handles:\n" << describe(seen);
          for (auto& [name, store] : stores) {
            for (PoisonableMutex* mutex : {&store->maintenance_mutex, &store->purge_mutex, &store->state_mutex,
                                           &store->writer_lock_mutex, &store->wal_mutex, &store->active_mutex}) {
              if (mutex->raw().try_lock())
                mutex->raw().unlock();
              else
                ADD_FAILURE() << name << ": a store lock is still held";
            }
            if (store->published_mutex.raw().try_lock())
              store->published_mutex.raw().unlock();
            else
              ADD_FAILURE() << name << ": the published snapshot is still locked";
            EXPECT_EQ(store->accountant->read_counters().value().component_bytes[size_t(MemoryComponent::Temporary)],
                      0u)
                << name;
          }
          // Unless the failure came after the commit point (the handles
          // then refuse writes until reopened), the next batch on the same
          // handles goes through.
          const std::vector<Share> next = {{"a", {21}, {}}, {"b", {21}, {}}};
          auto again = run_namespace_batch(root_, batch_of(next, &stores));
          if (!may_be_applied) {
            EXPECT_TRUE(again.ok()) << "next batch on the same handles: " << again.error().message();
          }
          if (again.ok()) {
            expected = applied(expected, next);
            // Plain writes and a seal on the same handles agree with the
            // log the batch left behind.
            ASSERT_TRUE(upsert_documents(*stores["c"], WriteRequest{std::nullopt, {batch_doc(22, 1)}}).ok());
            ASSERT_TRUE(seal_active_segment(*stores["a"], nullptr, *stores["a"]->file_system).ok());
            ASSERT_TRUE(upsert_documents(*stores["a"], WriteRequest{std::nullopt, {batch_doc(22, 1)}}).ok());
            expected["a"][22] = expected["c"][22] = 1;
          }
          for (auto& [name, store] : stores) (void)store->close_store();
          stores.clear();
        }

        // No store under the root is left open: the root's readers lock can
        // be had exclusively.
        {
          auto readers = try_lock_store_file_exclusive(root_, StoreLockKind::Readers);
          EXPECT_TRUE(readers.ok()) << "a store under the root is still open";
        }
        auto cleaned_first = run_namespace_root_cleanup(root_);
        EXPECT_TRUE(cleaned_first.ok()) << "cleanup before the reopen: " << cleaned_first.error().message();
        // A call that failed before its commit point runs again over what it
        // left and succeeds.
        bool ran_again = false;
        if (!live && !may_be_applied) {
          auto fine = std::make_shared<RecordingFileSystem>();
          std::map<std::string, std::shared_ptr<Store>> none;
          auto again = run(scenario, fine, none);
          EXPECT_TRUE(again.ok()) << "the same call again: " << again.error().message();
          ran_again = again.ok();
        }

        // Reopened (cleaned first, as a writable open cleans its root), every
        // store holds every acknowledged batch and the failed one wholly or
        // not at all.
        auto reopened = open_all(root_);
        ASSERT_EQ(reopened.size(), 3u);
        const Documents found = read_documents(reopened);
        const Documents expected_after = applied(expected, scenario.shares);
        if (ran_again) expected = expected_after;
        EXPECT_TRUE(found == expected || (may_be_applied && found == expected_after))
            << "found:\n" << describe(found) << "acknowledged:\n" << describe(expected);

        // And a later batch over the same stores commits.
        const std::vector<Share> later = {{"a", {30}, {}}, {"b", {30}, {}}, {"c", {30}, {}}};
        auto later_done = run_namespace_batch(root_, batch_of(later, &reopened));
        EXPECT_TRUE(later_done.ok()) << "later batch: " << later_done.error().message();
        if (later_done.ok()) {
          EXPECT_EQ(read_documents(reopened), applied(found, later));
        }
        close_all(reopened);
        auto cleaned = run_namespace_root_cleanup(root_);
        EXPECT_TRUE(cleaned.ok()) << "cleanup afterwards: " << cleaned.error().message();
        // Every store directory can be locked exclusively: nothing in this
        // process still counts a hold on it.
        for (const auto& entry : stdfs::recursive_directory_iterator(root_)) {
          if (!entry.is_directory() || !stdfs::exists(entry.path() / "writer.lock")) continue;
          for (StoreLockKind kind : {StoreLockKind::Writer, StoreLockKind::Readers}) {
            auto held = try_lock_store_file_exclusive(entry.path().string(), kind);
            EXPECT_TRUE(held.ok()) << "still held: " << entry.path() << " kind " << int(kind);
          }
        }
        for (const auto& entry : stdfs::recursive_directory_iterator(root_))
          EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp") ||
                       entry.path().filename().string().starts_with(".qe-manifest-"))
              << "left behind: " << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace qe::namespace_test
