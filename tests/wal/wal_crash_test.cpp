// Crash test: a child process appends batches in a loop and reports every
// acknowledged sequence to the parent over a pipe; the parent kills it with
// SIGKILL at a random moment, repairs and reads the log, and checks that
// every acknowledged record is there with the bytes that were appended.
//
// A few rounds run by default; set QE_CRASH_ROUNDS for more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "wal/wal_read.h"
#include "wal/wal_recovery.h"
#include "wal/wal_writer.h"
#include "wal_test_support.h"

namespace qe {
namespace {

using wal_test::patterned_payload;
using wal_test::ScratchDir;

// Mostly small records; now and then one large enough that its batch spans
// several groups, so that a kill can land between a batch's writes.
size_t payload_size(uint64_t seq) { return seq % 53 == 0 ? 300 * 1024 + seq % 1000 : 16 + seq % 200; }

SyncMode mode_of_round(int round) {
  constexpr SyncMode modes[] = {SyncMode::Barrier, SyncMode::None, SyncMode::Full};
  return modes[round % 3];
}

// The child: opens the log as a store would (repair, then create or reopen)
// and appends until it is killed. Never returns.
[[noreturn]] void run_child(const std::string& dir, SyncMode sync, int report_fd, uint32_t seed) {
  StoreFileSystem& fs = os_file_system();
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  const std::string log = join_store_path(dir, kWalFileName);
  if (!check_and_repair_wal_file(fs, dir, sync, sync).ok()) _exit(2);

  std::unique_ptr<WalWriter> writer;
  auto length = fs.file_len(log);
  if (!length.ok() || length.value() == 0) {
    auto created = create_wal_writer(fs, dir, log, sync, accountant);
    if (!created.ok()) _exit(3);
    writer = std::move(created).value();
  } else {
    auto loaded = read_and_scan_wal_file(fs, log);
    if (!loaded.ok() || loaded.value().status.end != WalScanEnd::Clean) _exit(4);
    auto reopened = reopen_wal_writer(fs, log, wal_read_back_from(std::move(loaded).value()), sync, 0, accountant);
    if (!reopened.ok()) _exit(5);
    writer = std::move(reopened).value();
  }

  std::mt19937 rng(seed);
  uint64_t next = lock_wal_state(*writer).value().last_retained_sequence.value_or(0) + 1;
  for (;;) {
    const size_t count = 1 + rng() % 40;
    std::vector<WalPayloadRecord> batch;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t seq = next + i;
      batch.push_back({kWalKindDocument, patterned_payload(seq, payload_size(seq))});
    }
    auto range = append_wal_batch(*writer, batch);
    if (!range.ok() || range.value().first != next) _exit(6);
    // Keep the ring small: everything acknowledged is durable.
    if (!release_retained_wal_records_through(*writer, range.value().end - 1).ok()) _exit(7);
    next = range.value().end;
    const uint64_t acknowledged = next - 1;
    if (::write(report_fd, &acknowledged, sizeof acknowledged) != sizeof acknowledged) _exit(8);
  }
}

TEST(WalCrash, EveryAcknowledgedSequenceSurvivesAKill) {
  int rounds = 6;
  if (const char* env = std::getenv("QE_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::unique_ptr<ScratchDir> dir;
  uint64_t acknowledged = 0;  // across the rounds that share a directory
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A few rounds crash over the same log, so repair and reopen are exercised.
    if (round % 4 == 0) {
      dir.reset();
      dir = std::make_unique<ScratchDir>("walcrash");
      acknowledged = 0;
    }
    const SyncMode sync = mode_of_round(round);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t child_seed = rng();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(dir->dir(), sync, fds[1], child_seed);
    }
    ::close(fds[1]);

    // Wait for the first acknowledgement, then kill at a random moment.
    uint64_t value = 0;
    ssize_t got = ::read(fds[0], &value, sizeof value);
    if (got == sizeof value) acknowledged = std::max(acknowledged, value);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    while ((got = ::read(fds[0], &value, sizeof value)) == sizeof value)
      acknowledged = std::max(acknowledged, value);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_GT(acknowledged, 0u) << "the child acknowledged nothing";

    // Reopen as a store would: repair a torn tail, then read.
    auto repaired = check_and_repair_wal_file(os_file_system(), dir->dir(), sync, sync);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    auto loaded = read_and_scan_wal_file(os_file_system(), dir->wal());
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.value().status.end, WalScanEnd::Clean);
    ASSERT_GE(loaded.value().last_sequence, acknowledged);
    uint64_t expected = 1;
    for (const RetainedWalRecord& record : loaded.value().records) {
      ASSERT_EQ(record.sequence, expected);
      auto frame = decode_retained_wal_record(record);
      ASSERT_TRUE(frame.ok());
      const Bytes want = patterned_payload(record.sequence, payload_size(record.sequence));
      ASSERT_TRUE(std::equal(frame.value().payload.begin(), frame.value().payload.end(), want.begin(), want.end()))
          << "payload of sequence " << record.sequence;
      ++expected;
    }
  }
}

}  // namespace
}  // namespace qe
