/*
 * Checks how opening a store interacts with the locks of the namespace root above it and with a
 * marker that retires a directory. The tests build small trees in a scratch directory, open stores
 * through the fixture's helper, then read the outcome from holder counts, lock files on disk and
 * error texts. Lock and store results are kept in locals, so scope decides how long each hold
 * lasts, and several assertions depend on a block having ended first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "namespace/namespace_open_support.h"
#include "namespace/namespace_record.h"
#include "namespace/root_locks.h"
#include "namespace/route_table.h"
#include "namespace_test_support.h"
#include "store/store.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;
using namespace_test::io_text;

class RootLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { install_namespace_open_support(); }

  // A directory counts as a root here because it holds a .qe-namespaces file; an empty route table
  // is enough, so names under it resolve without a route.
  void make_root(const std::string& root) {
    stdfs::create_directories(root);
    namespace_test::write_bytes(root + "/.qe-namespaces", encode_route_table({}));
  }
  Result<std::unique_ptr<Store>, StoreError> open(const std::string& path, bool writable = true) {
    OpenOptions options;
    if (!writable) options.access_mode = AccessMode::ReadOnly;
    return open_store(path, options, shared_os_file_system(), create_system_clock());
  }

  namespace_test::ScratchDir dir_;
};

TEST_F(RootLocksTest, StoreOutsideARootTakesNoRootLock) {
  auto store = open(dir_.at("plain/s"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The parent was not set up with make_root, so it is an ordinary directory and its count stays 0
  // even while the store is open.
  EXPECT_EQ(store_lock_holder_count(dir_.at("plain"), StoreLockKind::Readers), 0u);
  EXPECT_FALSE(stdfs::exists(dir_.at("plain/.qe-readers.lock")));
}

TEST_F(RootLocksTest, StoresUnderARootHoldItsReadersLockShared) {
  make_root(dir_.at("root"));
  {
    auto store = open(dir_.at("root/a"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_TRUE(stdfs::exists(dir_.at("root/.qe-readers.lock")));
    EXPECT_TRUE(stdfs::exists(dir_.at("root/a/.qe-readers.lock")));
    EXPECT_EQ(store_lock_holder_count(dir_.at("root"), StoreLockKind::Readers), 1u);

    // A routed directory's root is its grandparent; ".qe-batch-" alone counts.
    for (const char* tx : {".qe-batch-7-1", ".qe-batch-"}) {
      // The routed store lives for one pass of the loop, so the root's count is 1 for root/a plus
      // 1 for this store. It returns to 1 before the second name is tried, which is why both
      // passes expect 2 and not 3.
      auto routed = open(dir_.at(std::string("root/") + tx + "/b"));
      ASSERT_TRUE(routed.ok()) << routed.error().message();
      EXPECT_EQ(store_lock_holder_count(dir_.at("root"), StoreLockKind::Readers), 2u);
      EXPECT_EQ(store_lock_holder_count(dir_.at(std::string("root/") + tx), StoreLockKind::Readers), 0u);
    }
    // The name is one letter short of the prefix, so the grandparent is not taken as its root and
    // the lookup succeeds with no value.
    auto not_routed = find_namespace_root(dir_.at("root/.qe-batc/c"), "reader route root");
    ASSERT_TRUE(not_routed.ok());
    EXPECT_FALSE(not_routed.value().has_value());

    // The cleanup's exclusive hold cannot be had while a store is open.
    auto exclusive = try_lock_store_file_exclusive(dir_.at("root"), StoreLockKind::Readers);
    EXPECT_FALSE(exclusive.ok());
  }
  // Leaving the block destroyed the store and released its shared hold. The exclusive lock taken
  // next depends on this count being 0.
  EXPECT_EQ(store_lock_holder_count(dir_.at("root"), StoreLockKind::Readers), 0u);

  // While a cleanup holds the root's readers lock, opens are busy.
  auto cleanup = try_lock_store_file_exclusive(dir_.at("root"), StoreLockKind::Readers);
  ASSERT_TRUE(cleanup.ok());
  // The message names the root and not root/a, which shows that the refusal comes from the root's
  // lock and not the store's own.
  auto busy = open(dir_.at("root/a"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), StoreError::Variant::StoreBusy);
  EXPECT_EQ(busy.error().message(), "store already has a writer: " + dir_.at("root"));
}

TEST_F(RootLocksTest, WritableOpenSkipsTheCleanupWhileABatchHoldsTheRootWriterLock) {
  make_root(dir_.at("root"));
  // The local keeps the writer lock held across both calls below. The cleanup then reports success
  // instead of busy, and a writable open still goes through.
  auto batch = try_lock_store_file_exclusive(dir_.at("root"), StoreLockKind::Writer);
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(cleanup_namespace_root_on_open(dir_.at("root/a")).ok());
  EXPECT_TRUE(open(dir_.at("root/a")).ok());
}

TEST_F(RootLocksTest, ReadOnlyOpenCreatesNoLockFile) {
  make_root(dir_.at("root"));
  // The directory is made beforehand so that the read-only open has something to open without
  // creating it.
  stdfs::create_directories(dir_.at("root/a"));
  auto store = open(dir_.at("root/a"), false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_FALSE(stdfs::exists(dir_.at("root/.qe-readers.lock")));
  EXPECT_FALSE(stdfs::exists(dir_.at("root/a/.qe-readers.lock")));
}

TEST_F(RootLocksTest, RetiredDirectoriesAreNeverOpened) {
  stdfs::create_directories(dir_.at("s"));
  namespace_test::write_bytes(dir_.at("s/.qe-retired"), encode_namespace_record(namespace_test::text_bytes("any")));
  // The marker blocks both access modes, so a read-only open is no way around it.
  for (bool writable : {true, false}) {
    auto store = open(dir_.at("s"), writable);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message(), "store I/O " + dir_.at("s") + ": retired namespace storage");
  }
  Bytes truncated = encode_namespace_record(namespace_test::text_bytes("any"));
  // Cutting the record to 12 bytes makes it undecodable. The open still fails, now with the
  // record's own error, so a damaged marker is not treated as an absent one.
  truncated.resize(12);
  namespace_test::write_bytes(dir_.at("s/.qe-retired"), truncated);
  auto damaged = open(dir_.at("s"));
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(io_text(damaged.error()), "namespace record checksum/version");
}

}  // namespace
}  // namespace qe
