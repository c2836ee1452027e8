/*
 * Runs small closures on a pooled worker thread and checks what reaches the submitter. Each job
 * pairs a task that sends the closure's result with one that reports a panic; both hold a sender
 * of the same reply channel, and the test keeps its slot. The tests cover a throwing job, the
 * thread's name and stack size, the order of stop and queued jobs, and what happens when a slot or
 * the worker is given up early.
 */
#include "fts/pooled_lexical_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "fts/lexical_reply_channel.h"
#include "sys/thread_name.h"

namespace qe {
namespace {

using Reply = std::string;

// A task running test code; the job form sends what the body returns.
class BodyTask final : public LexicalWorkerTask {
 public:
  BodyTask(LexicalReplySender<Reply> sender, std::function<Reply()> body)
      : sender_(std::move(sender)), body_(std::move(body)) {}
  // A body that throws never reaches send(), so this task leaves no reply of its own and the
  // exception escapes run().
  void run() override { (void)sender_.send(body_()); }

 private:
  LexicalReplySender<Reply> sender_;
  std::function<Reply()> body_;
};

// Second half of a job: it holds the channel's other sender, so a failure can still be answered
// when the body's task sent nothing.
class ReporterTask final : public LexicalWorkerTask {
 public:
  explicit ReporterTask(LexicalReplySender<Reply> sender) : sender_(std::move(sender)) {}
  void run() override { (void)sender_.send_panicked(); }

 private:
  LexicalReplySender<Reply> sender_;
};

std::shared_ptr<PooledLexicalWorker> start() {
  auto worker = start_pooled_lexical_worker();
  EXPECT_TRUE(worker.ok());
  return worker.value();
}

// Splits one channel three ways: job sender into the body task, reporter sender into the reporter,
// slot back to the caller. The checks use EXPECT because ASSERT cannot be used in a function that
// returns a value.
LexicalReplySlot<Reply> submit(PooledLexicalWorker& worker, std::function<Reply()> body) {
  auto ends = make_lexical_reply_channel<Reply>();
  LexicalWorkerJob job{std::make_unique<BodyTask>(std::move(ends.job), std::move(body)),
                       std::make_unique<ReporterTask>(std::move(ends.reporter))};
  EXPECT_TRUE(submit_lexical_worker_job(worker, std::move(job)).ok());
  return std::move(ends.slot);
}

std::string thread_name() { return current_thread_name().value_or("<none>"); }

// The calling thread's stack size in bytes, as text.
std::string stack_size() {
  // pthread_getattr_np fills attr with the running thread's actual attributes, so this must be
  // called inside a job to measure the worker.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return "<unreadable>";
  size_t bytes = 0;
  // The status is kept rather than returned on at once, so attr is destroyed on both outcomes.
  const int got = pthread_attr_getstacksize(&attr, &bytes);
  pthread_attr_destroy(&attr);
  return got == 0 ? std::to_string(bytes) : "<unreadable>";
}

TEST(PooledLexicalWorker, FaultyJobIsContainedAndTheNextJobRuns) {
  auto worker = start();
  // The explicit return type is needed: a lambda that only throws would deduce void and not
  // convert to std::function<Reply()>.
  auto faulty = submit(*worker, []() -> Reply { throw std::runtime_error("boom"); });
  // Queued behind the throwing job, so an answer shows that the worker thread outlived the
  // exception.
  auto next = submit(*worker, [] { return thread_name(); });

  auto failed = faulty.receive();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().tag, LexicalStatus::kWorkerFailureFixed);
  EXPECT_EQ(failed.error().leg, LexicalStatus::kLexicalLeg);
  EXPECT_EQ(failed.error().message, "lexical hybrid leg panicked");

  auto ran = next.receive();
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value(), "quorvane-fts");

  // A slot answers once.
  auto again = next.receive();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().tag, LexicalStatus::kWorkerFailureOwned);
  EXPECT_EQ(again.error().message, "pooled lexical worker result was already consumed");
  EXPECT_TRUE(worker->stop().ok());
}

// Checked in a fresh process: the C library may hand a new thread a cached
// stack up to four times the size it asks for, left by threads that ended
// earlier in the same process.
TEST(PooledLexicalWorkerDeathTest, WorkerGetsTheDefaultSpawnedStack) {
  // The threadsafe style runs the test binary again for the child, which gives the fresh process
  // this check depends on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only for 2097152 bytes, which is 2 * 1024 * 1024. _Exit skips exit
  // handlers and need not flush streams, but stderr is unbuffered, so the size still reaches the
  // pattern match.
  EXPECT_EXIT(
      {
        std::string size;
        {
          auto worker = start();
          size = submit(*worker, [] { return stack_size(); }).receive().value();
          (void)worker->stop();
        }
        std::fprintf(stderr, "stack %s\n", size.c_str());
        std::_Exit(size == "2097152" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "stack 2097152");
}

TEST(PooledLexicalWorker, StopRunsQueuedJobsThenJoinsAndRefusesLaterSubmissions) {
  auto worker = start();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Captured by copy: std::function needs a copyable callable, which a shared_future allows and a
  // plain future would not.
  auto first = submit(*worker, [opened] {
    opened.wait();
    return Reply("first");
  });
  auto second = submit(*worker, [] { return Reply("second"); });
  auto third = submit(*worker, [] { return Reply("third"); });
  // Stop is queued behind the three jobs; the join waits for all of them.
  auto stopped = std::async(std::launch::async, [&] { return worker->stop(); });
  // Nothing makes sure that the stop is already queued here; the expectations hold whichever comes
  // first, as the three jobs were submitted before it.
  gate.set_value();
  EXPECT_EQ(first.receive().value(), "first");
  EXPECT_EQ(second.receive().value(), "second");
  EXPECT_EQ(third.receive().value(), "third");
  EXPECT_TRUE(stopped.get().ok());

  // Built by hand because submit() expects success, and because the slot is examined after the
  // refusal.
  auto ends = make_lexical_reply_channel<Reply>();
  LexicalWorkerJob late{std::make_unique<BodyTask>(std::move(ends.job), [] { return Reply("late"); }),
                        std::make_unique<ReporterTask>(std::move(ends.reporter))};
  auto refused = submit_lexical_worker_job(*worker, std::move(late));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "pooled lexical worker was stopped");
  // The refused job was dropped with its senders: its slot reports that.
  auto orphan = ends.slot.receive();
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message, "pooled lexical worker disconnected before reporting a result");
  EXPECT_TRUE(worker->stop().ok());  // a second stop succeeds at once
}

TEST(PooledLexicalWorker, AbandonedSlotWaitsUntilTheJobNoLongerUsesItsData) {
  auto worker = start();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The submitter's data the job writes into.
  auto target = std::make_unique<int>(0);
  std::atomic<bool> job_done{false};
  // The body refers to locals of this test, so it must finish before they go out of scope.
  auto slot = submit(*worker, [&, opened] {
    opened.wait();
    *target = 42;
    job_done.store(true);
    return Reply("ignored");
  });
  // The slot is destroyed at the end of the inner block, and job_done is read only after that
  // destructor returns. This runs on its own thread because the destructor waits for the job,
  // which waits for the gate opened below; on one thread that would deadlock.
  auto abandon = std::async(std::launch::async, [&] {
    { LexicalReplySlot<Reply> dropped = std::move(slot); }
    return job_done.load();
  });
  gate.set_value();
  EXPECT_TRUE(abandon.get()) << "the slot was released while the job still ran";
  EXPECT_EQ(*target, 42);
  EXPECT_TRUE(worker->stop().ok());
}

TEST(PooledLexicalWorker, DropWithoutCloseDetachesTheThread) {
  auto worker = start();
  auto slot = submit(*worker, [] { return Reply("before drop"); });
  // Receiving first means that the job has answered before the worker is let go.
  EXPECT_EQ(slot.receive().value(), "before drop");
  worker->stop_without_join();
  auto refused = worker->clone_sender();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "pooled lexical worker was stopped");
  worker.reset();  // returns without a join
}

}  // namespace
}  // namespace qe
