// Crash test of the store: a child process upserts, deletes and seals in a
// loop, announcing each call before it starts and acknowledging it when it
// returns; the parent kills it with SIGKILL at a random moment, reopens the
// store and compares every document with the acknowledged history (the one
// call in flight may or may not have taken effect).
//
// A few rounds run by default, over one directory so that reopening a
// crashed store is exercised; set QE_CRASH_ROUNDS for more.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "segment/segment_reader.h"
#include "store/deletes.h"
#include "store/read_view.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"

namespace qe {
namespace {

constexpr uint64_t kIds = 12;
enum : uint32_t { kUpsert = 1, kDelete = 2, kSeal = 3 };

struct Message {
  uint32_t phase = 0;  // 0 intent, 1 acknowledged
  uint32_t op = 0;
  uint64_t id = 0;
  uint64_t revision = 0;
};

std::unique_ptr<Store> open_at(const std::string& path) {
  auto fs = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
  auto opened = open_store(path, OpenOptions{}, fs, create_system_clock());
  return opened.ok() ? std::move(opened).value() : nullptr;
}

[[noreturn]] void run_child(const std::string& path, int fd, uint32_t seed, uint64_t revision_base) {
  auto store = open_at(path);
  if (!store) _exit(2);
  std::mt19937 rng(seed);
  uint64_t revision = revision_base;
  auto send = [&](const Message& m) {
    if (::write(fd, &m, sizeof m) != sizeof m) _exit(3);
  };
  for (;;) {
    const uint32_t pick = rng() % 10;
    Message m;
    m.op = pick < 6 ? kUpsert : pick < 9 ? kDelete : kSeal;
    m.id = 1 + rng() % kIds;
    m.revision = ++revision;
    send(m);
    bool ok = false;
    if (m.op == kUpsert) {
      WriteRequest request;
      WriteDocument d;
      d.record.id = doc_id_from_halves(0, m.id);
      d.record.revision = m.revision;
      d.record.vector = {1.0f, float(m.id), 0.5f, -1.0f};
      d.record.timestamp = int64_t(m.revision);
      request.documents.push_back(std::move(d));
      ok = upsert_documents(*store, std::move(request)).ok();
    } else if (m.op == kDelete) {
      ok = delete_documents(*store, std::vector<DocId>{doc_id_from_halves(0, m.id)}, {}).ok();
    } else {
      ok = seal_active_segment(*store, nullptr, os_file_system()).ok();
    }
    if (!ok) _exit(4);
    m.phase = 1;
    send(m);
  }
}

// Live rows over the active segment and every sealed segment.
uint64_t count_live_rows(const ReadView& view) {
  uint64_t live = view.active->row_count() - view.active->deleted_rows.size();
  if (view.snapshot->segments)
    for (const auto& segment : view.snapshot->segments->segments) {
      auto alive = read_alive_region(*segment);
      EXPECT_TRUE(alive.ok());
      if (alive.ok()) live += alive.value().alive.cardinality();
    }
  return live;
}

TEST(StoreCrash, AcknowledgedWritesDeletesAndSealsSurviveAKill) {
  int rounds = 4;
  if (const char* env = std::getenv("QE_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  char pattern[] = "/tmp/qe-store-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string path = root + "/store";

  std::map<uint64_t, std::optional<uint64_t>> state;  // acknowledged: id -> live revision
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t child_seed = rng();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(path, fds[1], child_seed, uint64_t(round + 1) << 32);
    }
    ::close(fds[1]);

    std::optional<Message> in_flight;
    auto take = [&](const Message& m) {
      if (m.phase == 0) {
        in_flight = m;
        return;
      }
      in_flight.reset();
      if (m.op == kUpsert) state[m.id] = m.revision;
      if (m.op == kDelete) state[m.id] = std::nullopt;
    };
    Message m;
    // Let a few calls complete, then kill at a random moment.
    int acknowledged = 0;
    while (acknowledged < 3 && ::read(fds[0], &m, sizeof m) == sizeof m) {
      take(m);
      if (m.phase == 1) ++acknowledged;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &m, sizeof m) == sizeof m) take(m);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_GE(acknowledged, 3);

    auto store = open_at(path);
    ASSERT_NE(store, nullptr);
    auto view = pin_read_view(*store);
    ASSERT_TRUE(view.ok());
    uint64_t live = 0;
    for (uint64_t id = 1; id <= kIds; ++id) {
      auto found = find_current_revisions(*view.value().active, *view.value().snapshot, doc_id_from_halves(0, id));
      ASSERT_TRUE(found.ok());
      const std::optional<uint64_t> now =
          found.value().exists ? std::optional<uint64_t>(found.value().revision) : std::nullopt;
      std::optional<uint64_t> expected = state.count(id) ? state[id] : std::nullopt;
      if (in_flight && in_flight->id == id && in_flight->op != kSeal && now != expected) {
        // The call in flight reached the log before the kill.
        expected = in_flight->op == kUpsert ? std::optional<uint64_t>(in_flight->revision) : std::nullopt;
        state[id] = expected;
      }
      EXPECT_EQ(now, expected) << "document " << id;
      if (now) ++live;
    }
    // Every live document exactly once: no row written twice.
    EXPECT_EQ(count_live_rows(view.value()), live);
    release_read_view_pin(view.value());
    ASSERT_TRUE(store->close_store().ok());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qe
