/*
 * Eight threads race to start a store's pooled lexical worker, and the test checks that they all
 * get the same one. A job run on that worker replies with its thread's name, a read view is given
 * the same worker, and closing the store makes the worker refuse new senders.
 */
#include "store/lexical_worker_slot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fts/lexical_reply_channel.h"
#include "segment/file_system.h"
#include "store/read_view.h"
#include "store/store.h"
#include "sys/thread_name.h"

namespace qe {
namespace {

class NameTask final : public LexicalWorkerTask {
 public:
  explicit NameTask(LexicalReplySender<std::string> sender) : sender_(std::move(sender)) {}
  void run() override { (void)sender_.send(current_thread_name().value_or("<none>")); }

 private:
  LexicalReplySender<std::string> sender_;
};

class Reporter final : public LexicalWorkerTask {
 public:
  explicit Reporter(LexicalReplySender<std::string> sender) : sender_(std::move(sender)) {}
  void run() override { (void)sender_.send_panicked(); }

 private:
  LexicalReplySender<std::string> sender_;
};

std::string worker_thread_name(PooledLexicalWorker& worker) {
  auto ends = make_lexical_reply_channel<std::string>();
  // Task and reporter each own a sender from the same channel, and the slot is where the reply is
  // awaited.
  LexicalWorkerJob job{std::make_unique<NameTask>(std::move(ends.job)),
                       std::make_unique<Reporter>(std::move(ends.reporter))};
  EXPECT_TRUE(submit_lexical_worker_job(worker, std::move(job)).ok());
  auto reply = ends.slot.receive();
  // An error becomes its message text, so a failed reply shows up in the caller's name comparison.
  return reply.ok() ? reply.value() : reply.error().message;
}

TEST(LexicalWorkerSlot, ConcurrentFirstQueriesStartOneWorkerThatCloseStops) {
  const std::string dir = ::testing::TempDir() + "/lexical_worker_slot";
  // The directory name is fixed, so leftovers of an earlier run must go before the store opens.
  std::filesystem::remove_all(dir);
  auto store = open_store(dir, OpenOptions{}, shared_os_file_system(), create_system_clock());
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<std::future<std::shared_ptr<PooledLexicalWorker>>> callers;
  // Without launch::async the calls could be deferred until get() and run one after another, with
  // no race.
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&] {
      auto worker = ensure_lexical_worker_started(*store.value());
      return worker.ok() ? worker.value() : nullptr;
    }));
  std::vector<std::shared_ptr<PooledLexicalWorker>> workers;
  for (auto& c : callers) workers.push_back(c.get());
  // Failed starts arrive as null, and eight nulls would pass the equality check below.
  ASSERT_NE(workers[0], nullptr);
  for (const auto& w : workers) EXPECT_EQ(w, workers[0]);
  EXPECT_EQ(worker_thread_name(*workers[0]), "quorvane-fts");

  // A hybrid query's view keeps the same worker.
  auto view = pin_read_view(*store.value());
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(attach_lexical_worker(*store.value(), view.value()).ok());
  EXPECT_EQ(view.value().lexical_worker, workers[0]);
  release_read_view_pin(view.value());

  ASSERT_TRUE(store.value()->close_store().ok());
  // The shared pointer held here keeps the worker object alive after the close, so it can still be
  // asked.
  auto refused = workers[0]->clone_sender();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "pooled lexical worker was stopped");
  // Destroys the store before its directory is deleted.
  store.value().reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qe
