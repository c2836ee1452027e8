// Namespace batches killed by SIGKILL. A child process commits batches over
// three stores of one root; the parent kills it and reopens every store:
// each batch is visible in all of its stores or in none, and every batch
// the child acknowledged is visible. Two kills land exactly before and
// after the commit rename; the random ones land anywhere. A batch that
// deletes is killed at each step of the physical purge it runs after
// accepting: the reopen shows the whole batch and finishes the purge.
//
// A few rounds run by default; set QE_CRASH_ROUNDS for more.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "batch_fixture.h"
#include "segment/query_caches.h"
#include "store/active_segment_append.h"
#include "store/seal.h"
#include "store/upsert.h"
#include "namespace/root_cleanup.h"
#include "support/forwarding_file_system.h"

namespace qe::namespace_test {
namespace {

const char* const kNames[] = {"a", "b", "c"};

// Kills the process at the rename that commits a staged decision
// ("QENS0002" in the temporary), before or after renaming.
class KillAtCommitFileSystem final : public ForwardingFileSystem {
 public:
  explicit KillAtCommitFileSystem(bool after) : after_(after) {}
  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    auto bytes = in.read_file(from);
    const bool decision = bytes.ok() && bytes.value().size() >= 8 &&
                          std::string_view(reinterpret_cast<const char*>(bytes.value().data()), 8) == "QENS0002";
    if (decision && !after_) ::raise(SIGKILL);
    auto renamed = in.rename(from, to);
    if (decision && after_) ::raise(SIGKILL);
    return renamed;
  }

 private:
  bool after_;
};

// Kills the process at the first rename onto, or removal of, a path ending
// in `suffix` once the store has accepted a batch (the acceptance marker is
// renamed into place before the purge runs).
class KillInPurgeFileSystem final : public ForwardingFileSystem {
 public:
  enum class Op { Rename, Remove };
  KillInPurgeFileSystem(Op op, std::string suffix) : op_(op), suffix_(std::move(suffix)) {}
  Result<void, IoError> rename(std::string_view from, std::string_view to) override {
    if (op_ == Op::Rename && armed_ && to.ends_with(suffix_)) ::raise(SIGKILL);
    auto renamed = in.rename(from, to);
    if (to.find("/.qe-accepted-") != std::string_view::npos) armed_ = true;
    return renamed;
  }
  Result<void, IoError> remove_file(std::string_view path) override {
    if (op_ == Op::Remove && armed_ && path.ends_with(suffix_)) ::raise(SIGKILL);
    return in.remove_file(path);
  }

 private:
  Op op_;
  std::string suffix_;
  bool armed_ = false;
};

// Batch k writes document k (revision k) into every store.
std::vector<BatchParticipant> batch_number(uint64_t k, std::map<std::string, std::shared_ptr<Store>>& stores) {
  std::vector<BatchParticipant> batch;
  for (const char* name : kNames) batch.push_back(participant(name, stores[name], {batch_doc(k, k)}));
  return batch;
}

class NamespaceCrashTest : public BatchFixture {
 protected:
  // Which of the batches 1..up_to are visible; the same set in every store.
  std::set<uint64_t> visible_batches(uint64_t up_to) {
    std::set<uint64_t> seen[3];
    for (int s = 0; s < 3; ++s)
      for (uint64_t k = 1; k <= up_to; ++k) {
        auto revision = revision_of(store(kNames[s]), k);
        if (revision) {
          EXPECT_EQ(*revision, k);
          seen[s].insert(k);
        }
      }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    return seen[0];
  }

  template <class Child>
  void run_and_wait_killed(Child child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      child();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  }

  // Opens the stores in the child (a through `a_fs` when given); any
  // failure ends the child with a code.
  std::map<std::string, std::shared_ptr<Store>> open_in_child(std::shared_ptr<StoreFileSystem> a_fs = nullptr) {
    std::map<std::string, std::shared_ptr<Store>> stores;
    for (const char* name : kNames) {
      auto opened = open_shared(path(name), std::string(name) == "a" ? a_fs : nullptr);
      if (!opened.ok()) _exit(2);
      stores[name] = std::move(opened).value();
    }
    return stores;
  }
};

TEST_F(NamespaceCrashTest, KillBeforeOrAfterTheCommitRenameIsAllOrNothing) {
  open_all();
  ASSERT_TRUE(run_namespace_batch(root_, batch_number(1, stores_)).ok());
  close_all();
  uint64_t next = 2;
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the rename" : "before the rename");
    const uint64_t k = next++;
    run_and_wait_killed([&] {
      auto stores = open_in_child();
      KillAtCommitFileSystem killer(after);
      (void)run_namespace_batch(killer, root_, batch_number(k, stores), {});
      _exit(3);  // the batch was supposed to be killed
    });
    auto cleaned = run_namespace_root_cleanup(root_);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
    open_all();
    const std::set<uint64_t> visible = visible_batches(k);
    EXPECT_EQ(visible.count(1), 1u);
    EXPECT_EQ(visible.count(k), after ? 1u : 0u);
    // The stores take writes and batches again.
    ASSERT_TRUE(run_namespace_batch(root_, batch_number(100 + k, stores_)).ok());
    EXPECT_EQ(visible_batches(100 + k).count(100 + k), 1u);
    close_all();
  }
}

// Some row of a's segments (sealed or active) still carries the id, alive or not.
bool stored_anywhere(Store& store, uint64_t id) {
  const DocId doc = doc_id_from_halves(0, id);
  auto slot = store.active_slot();
  EXPECT_TRUE(slot.ok());
  if (slot.ok() && find_active_row(*slot.value().segment, doc)) return true;
  auto snapshot = store.published_snapshot();
  EXPECT_TRUE(snapshot.ok());
  if (!snapshot.ok()) return false;
  for (const auto& segment : snapshot.value()->segments->segments) {
    auto rows = lookup_rows_by_document_ids(*segment, doc);
    EXPECT_TRUE(rows.ok());
    if (rows.ok() && !rows.value().empty()) return true;
  }
  return false;
}

TEST_F(NamespaceCrashTest, KillDuringTheBatchPurgeKeepsTheWholeBatchAndTheReopenFinishesThePurge) {
  using Op = KillInPurgeFileSystem::Op;
  const struct {
    const char* step;
    Op op;
    const char* suffix;
  } steps[] = {
      {"segment commit", Op::Rename, "/manifest.qe"},
      {"log rewrite", Op::Rename, "/wal.qe"},
      {"intent removal", Op::Remove, "/purge.qe"},
  };
  uint64_t k = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    // a holds k (sealed), k + 1 (active) and k + 2; the batch deletes the
    // first two from a and writes k into b and c.
    open_all();
    WriteRequest sealed;
    sealed.documents.push_back(batch_doc(k, 1));
    sealed.documents.push_back(batch_doc(k + 2, 1));
    ASSERT_TRUE(upsert_documents(store("a"), std::move(sealed)).ok());
    ASSERT_TRUE(seal_active_segment(store("a"), nullptr, os_file_system()).ok());
    WriteRequest active;
    active.documents.push_back(batch_doc(k + 1, 1));
    ASSERT_TRUE(upsert_documents(store("a"), std::move(active)).ok());
    close_all();

    run_and_wait_killed([&] {
      auto stores = open_in_child(std::make_shared<KillInPurgeFileSystem>(step.op, step.suffix));
      BatchParticipant deleting = participant("a", stores["a"]);
      deleting.delete_ids = {doc_id_from_halves(0, k), doc_id_from_halves(0, k + 1)};
      (void)run_namespace_batch(root_, {deleting, participant("b", stores["b"], {batch_doc(k, 1)}),
                                        participant("c", stores["c"], {batch_doc(k, 1)})});
      _exit(3);  // the purge was supposed to be killed
    });
    ASSERT_TRUE(std::filesystem::exists(path("a") + "/purge.qe"));

    auto cleaned = run_namespace_root_cleanup(root_);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
    open_all();
    EXPECT_FALSE(std::filesystem::exists(path("a") + "/purge.qe"));
    EXPECT_FALSE(revision_of(store("a"), k).has_value());
    EXPECT_FALSE(revision_of(store("a"), k + 1).has_value());
    EXPECT_EQ(revision_of(store("a"), k + 2), 1u);
    EXPECT_FALSE(stored_anywhere(store("a"), k));
    EXPECT_FALSE(stored_anywhere(store("a"), k + 1));
    EXPECT_EQ(revision_of(store("b"), k), 1u);
    EXPECT_EQ(revision_of(store("c"), k), 1u);
    close_all();
    k += 10;
  }
}

TEST_F(NamespaceCrashTest, AcknowledgedBatchesSurviveRandomKills) {
  int rounds = 3;
  if (const char* env = std::getenv("QE_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  uint64_t next = 1;          // the next batch number to hand to a child
  uint64_t acknowledged = 0;  // the highest batch a child acknowledged
  std::set<uint64_t> acknowledged_batches;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t first = next;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto stores = open_in_child();
      for (uint64_t k = first;; ++k) {
        if (!run_namespace_batch(root_, batch_number(k, stores)).ok()) _exit(4);
        if (::write(fds[1], &k, sizeof k) != sizeof k) _exit(5);
      }
    }
    ::close(fds[1]);
    // Let two batches complete, then kill at a random moment.
    uint64_t k = 0;
    int seen = 0;
    while (seen < 2 && ::read(fds[0], &k, sizeof k) == sizeof k) {
      acknowledged = k;
      acknowledged_batches.insert(k);
      ++seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &k, sizeof k) == sizeof k) {
      acknowledged = k;
      acknowledged_batches.insert(k);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_GE(seen, 2);

    // A writable open through the C interface cleans the root first; the
    // leftovers of a killed batch (torn files among them) must not stop it.
    auto cleaned = run_namespace_root_cleanup(root_);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
    open_all();
    const std::set<uint64_t> visible = visible_batches(acknowledged + 1);
    for (uint64_t b : acknowledged_batches) EXPECT_EQ(visible.count(b), 1u) << "batch " << b;
    close_all();
    next = acknowledged + 2;  // the batch in flight may or may not be visible
  }
}

}  // namespace
}  // namespace qe::namespace_test
