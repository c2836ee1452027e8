// qe_snapshot and qe_open_snapshot through the C interface.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// Exercises directory snapshots and frozen in-memory views purely through the C calls, checking
// status codes, error texts, statistics and the files left on disk. Each test starts from the
// fixture's live handle, writes rows, takes a copy or view, then changes the store and compares
// both sides. Errors are read back through the handle that was passed to the failing call, with
// handle 0 used for calls that have no store. Views are separate handles, so a test closes them
// itself, and a writable reopen has to wait until that is done.
class SnapshotExportsTest : public test::CStoreFixture {
 protected:
  // The record's size is filled in before the call. A failed call is reported without stopping the
  // test, so the caller still gets a record back.
  qe_stats_result stats(uint64_t handle) {
    qe_stats_result r{};
    r.abi_size = sizeof r;
    EXPECT_EQ(qe_stats(handle, &r), QE_OK) << test::last_error(handle);
    return r;
  }
  // Returns names rather than a count, so two listings can show which file survived as well as how
  // many. The rfind test at position 0 matches only a prefix.
  std::set<std::string> segment_files() {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(path_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("segment-", 0) == 0) names.insert(name);
    }
    return names;
  }
};

TEST_F(SnapshotExportsTest, SnapshotRecordChecksAndCopy) {
  const std::string target = root_ + "/copy";
  // The request points into target's buffer and carries an explicit length, so target must stay
  // alive and unchanged for as long as request is used.
  qe_snapshot_request request{24, 0, reinterpret_cast<const uint8_t*>(target.data()), target.size()};
  // 99 is a marker: it must still be there after the four rejected calls below, proving that
  // failure leaves the output untouched.
  qe_snapshot_result result{16, 0, 99};
  EXPECT_EQ(qe_snapshot(0, nullptr, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "request pointer is null");
  EXPECT_EQ(qe_snapshot(0, &request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is null");
  qe_snapshot_request empty{24, 0, nullptr, 0};
  EXPECT_EQ(qe_snapshot(handle_, &empty, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(handle_), "snapshot target must not be empty");
  // Both pointers are valid here, so the bad handle is finally what gets reported; with a null
  // pointer, the same handle 0 gave an argument error.
  EXPECT_EQ(qe_snapshot(0, &request, &result), QE_ERR_INVALID_HANDLE);
  EXPECT_EQ(result.generation, 99u);

  ASSERT_EQ(upsert(1, 1), QE_OK);
  ASSERT_EQ(qe_snapshot(handle_, &request, &result), QE_OK) << test::last_error(handle_);
  EXPECT_EQ(result.generation, 1u);
  EXPECT_TRUE(stdfs::exists(target + "/wal.qe"));
  EXPECT_EQ(qe_snapshot(handle_, &request, &result), QE_ERR_INVALID_ARGUMENT);  // now not empty
  EXPECT_EQ(test::last_error(handle_), "snapshot target " + target + " is not empty");
}

TEST_F(SnapshotExportsTest, FrozenViewIsIsolatedAndReadOnly) {
  uint64_t view = 0;
  EXPECT_EQ(qe_open_snapshot(0, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is null");
  // The 8-byte alignment guarantees that raw + 4 is misaligned for a uint64_t; without it, the
  // offset could land on a valid boundary by chance.
  alignas(8) unsigned char raw[16] = {};
  EXPECT_EQ(qe_open_snapshot(0, reinterpret_cast<uint64_t*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is misaligned");

  ASSERT_EQ(upsert(1, 1), QE_OK);
  ASSERT_EQ(qe_open_snapshot(handle_, &view), QE_OK) << test::last_error(handle_);
  ASSERT_NE(view, 0u);
  EXPECT_EQ(stats(handle_).snapshot_references, 0u);

  // Later writes and seals through the live handle are invisible.
  ASSERT_EQ(upsert(2, 1), QE_OK);
  ASSERT_EQ(upsert(3, 1), QE_OK);
  EXPECT_EQ(stats(handle_).active_rows, 3u);
  ASSERT_EQ(seal(handle_), QE_OK);
  EXPECT_EQ(stats(handle_).active_rows, 0u);
  EXPECT_GT(stats(handle_).snapshot_mapped_bytes, 0u);
  // The view was opened after one upsert and before the seal, so it keeps 1 active row and no
  // mapped bytes, while the live handle went from 3 active rows to 0.
  qe_stats_result frozen = stats(view);
  EXPECT_EQ(frozen.active_rows, 1u);
  EXPECT_EQ(frozen.snapshot_mapped_bytes, 0u);
  EXPECT_EQ(frozen.writer_resources, 0u);

  // Writes, seals, exports and further views through the view are refused.
  EXPECT_EQ(upsert_id(view, 0, 4, 1), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(seal(view), QE_ERR_ACCESS_MODE);
  const std::string target = root_ + "/copy";
  qe_snapshot_request request{24, 0, reinterpret_cast<const uint8_t*>(target.data()), target.size()};
  qe_snapshot_result result{16, 0, 0};
  EXPECT_EQ(qe_snapshot(view, &request, &result), QE_ERR_ACCESS_MODE);
  uint64_t nested = 0;
  EXPECT_EQ(qe_open_snapshot(view, &nested), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(test::last_error(view), "store handle is read-only");
  EXPECT_EQ(qe_close(view), QE_OK);

  // A read-only handle cannot freeze either.
  ASSERT_EQ(qe_close(handle_), QE_OK);
  // Stored in handle_ so the read-only handle replaces the one just closed.
  handle_ = open_c(1);
  EXPECT_EQ(qe_open_snapshot(handle_, &nested), QE_ERR_ACCESS_MODE);
}

TEST_F(SnapshotExportsTest, ViewOutlivesTheLiveHandleAndKeepsObsoleteFiles) {
  ASSERT_EQ(upsert(1, 1), QE_OK);
  ASSERT_EQ(seal(handle_), QE_OK);
  const auto sealed = segment_files();
  // Exactly one name is required because later checks use the set's first element as the sealed
  // file.
  ASSERT_EQ(sealed.size(), 1u);
  uint64_t view = 0;
  ASSERT_EQ(qe_open_snapshot(handle_, &view), QE_OK);
  // Superseding the sealed row rewrites its segment; the old file stays for the view.
  ASSERT_EQ(upsert(1, 2), QE_OK);
  const auto after = segment_files();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.count(*sealed.begin()));

  // The live handle closes; the view stays readable; no writer may open.
  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = 0;
  EXPECT_GT(stats(view).snapshot_mapped_bytes, 0u);
  // The second argument is the status the open is expected to give; the view alone is enough to
  // keep the store busy.
  EXPECT_EQ(open_c(0, QE_ERR_STORE_BUSY), 0u);
  ASSERT_EQ(qe_close(view), QE_OK);

  // The next writable open reclaims the file only the view needed.
  handle_ = open_c(0);
  ASSERT_NE(handle_, 0u);
  const auto reclaimed = segment_files();
  // One file left, and not the original, means the survivor is the rewritten segment.
  EXPECT_EQ(reclaimed.size(), 1u);
  EXPECT_FALSE(reclaimed.count(*sealed.begin()));
}

}  // namespace
}  // namespace qe
