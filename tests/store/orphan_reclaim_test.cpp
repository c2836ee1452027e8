// Orphan reclamation at writable opens: which names are orphans, what a
// sweep removes, and that it leaves the directory alone when nothing goes.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "sys/segment_id.h"
#include "store/orphan_reclaim.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/forwarding_file_system.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// Forwards to the operating system and counts directory syncs.
class CountingFileSystem final : public ForwardingFileSystem {
 public:
  // Atomic, so the count stays exact even if a sync is issued from a thread other than the test's.
  std::atomic<int> directory_syncs{0};
  Result<void, IoError> sync_directory(std::string_view p, bool f) override {
    // Counted before the call is forwarded, so a sync that fails is counted as well.
    ++directory_syncs;
    return in.sync_directory(p, f);
  }
};

// Both ids are 32 lowercase hex digits, the form the name patterns expect. In the table the first
// is the referenced one and the second is listed nowhere.
const std::string kKeptId = "0000000000000002000000000000000a";
const std::string kGoneId = "00000000000000030000000000000007";

// Checks the name rule alone, without a store or a directory: the verdict comes from the file name
// and the set of referenced ids.
TEST(OrphanCandidateName, Table) {
  const std::unordered_set<std::string> referenced = {kKeptId};
  struct Case {
    std::string name;
    bool orphan;
  };
  // Several rows differ in one detail to pin the edge of a pattern. The checkpoint of kGoneId is
  // an orphan, but the same name with substr(1) has 31 digits and stays, as does one with 32
  // uppercase letters. The checkpoint of kKeptId stays while its .tmp twin goes.
  const std::vector<Case> cases = {
      {"segment-" + kGoneId + ".qseg", true},
      {"segment-" + kKeptId + ".qseg", false},
      {"segment-whatever.qseg", true},  // any unlisted segment-….qseg name
      {".segment-" + kKeptId + ".qseg.tmp", true},  // temporaries always go
      {".segment-" + kGoneId + ".qseg.tmp", true},
      {".manifest.qe.tmp", true},
      {".tier-" + kGoneId + ".graph.checkpoint", true},
      {".tier-" + kGoneId + ".graph.checkpoint.tmp", true},
      {".tier-" + kGoneId + ".alpha-reprune.refine.checkpoint", true},
      {".tier-" + kGoneId + ".connectivity-repair.refine.checkpoint.tmp", true},
      {".tier-" + kKeptId + ".graph.checkpoint", false},
      {".tier-" + kKeptId + ".renumber.refine.checkpoint", false},
      // Temporaries nothing resumes from go whatever they belong to.
      {".tier-" + kKeptId + ".graph.checkpoint.tmp", true},
      {".tier-" + kKeptId + ".renumber.refine.checkpoint.tmp", true},
      {".purge.qe.tmp", true},
      {".wal.qe.purge.tmp", true},
      {".consolidate.checkpoint.tmp", true},
      // Look-alikes that stay.
      {"segment-" + kGoneId + ".qseg.bak", false},
      {".manifest.qe.tmp.old", false},
      {".manifest.qe", false},
      {"manifest.qe", false},
      {"wal.qe", false},
      {"purge.qe", false},
      {".purge.qe.tmp.1", false},
      {".consolidate.checkpoint", false},
      {"writer.lock", false},
      {".qe-readers.lock", false},
      {"seg.qseg", false},  // shorter than the prefix
      {".tier-" + kGoneId + ".bogus.refine.checkpoint", false},
      {".tier-" + kGoneId.substr(1) + ".graph.checkpoint", false},
      {".tier-" + std::string(32, 'A') + ".graph.checkpoint", false},
      {".segment-" + kGoneId + ".qseg", false},
      {std::string("segment-\xff\xfe.qseg"), false},  // not UTF-8
  };
  // EXPECT with the name attached lets the loop go on after a mismatch, so one run reports every
  // wrong row.
  for (const Case& c : cases) EXPECT_EQ(is_orphan_candidate_name(c.name, referenced), c.orphan) << c.name;
}

// Gives each test its own directory and a file system whose directory syncs can be read back
// through fs_.
class OrphanReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/qe-orphan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The store directory is a child that does not exist yet, so the first open() starts from
    // nothing and removing root_ later takes everything with it.
    path_ = root_ + "/store";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Records a test failure and returns null when the open fails, so callers check the pointer
  // before using it if the failure should not crash the test.
  std::unique_ptr<Store> open(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions options;
    options.access_mode = mode;
    options.durability_mode = 1;
    options.commit_tier = 2;  // full syncs, so directory syncs are observable
    auto opened = open_store(path_, std::move(options), fs_, create_system_clock());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  void touch(const std::string& name, size_t bytes) {
    // The stream is a temporary that closes at the end of the statement, so the file has its full
    // size before the next open or sweep looks at it. An existing file of that name is truncated.
    std::ofstream(path_ + "/" + name, std::ios::binary) << std::string(bytes, 'x');
  }
  // Returns bare names in a sorted set, so two listings compare equal whatever order the directory
  // yields them in.
  std::set<std::string> files() {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }

  std::string root_, path_;
  std::shared_ptr<CountingFileSystem> fs_ = std::make_shared<CountingFileSystem>();
};

// Builds a store with one sealed segment, plants files around it, and compares the whole directory
// listing after a read-only and then a writable open. Comparing the listing also catches a file
// that was removed or added unexpectedly.
TEST_F(OrphanReclaimTest, WritableOpenRemovesOrphansAndKeepsEverythingElse) {
  std::string live_segment;
  {
    auto store = open();
    WriteRequest request;
    WriteDocument d;
    d.record.id = doc_id_from_halves(0, 1);
    d.record.revision = 1;
    d.record.vector = {1.0f, 0.0f};
    request.documents.push_back(d);
    ASSERT_TRUE(upsert_documents(*store, std::move(request)).ok());
    // Sealing gives the manifest a segment to reference; without it no segment id would count as
    // referenced and the planted checkpoint of the live segment could not be expected to stay.
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *store->file_system).ok());
    live_segment = format_segment_file_name(store->published_snapshot().value()->segments->segments.at(0)->meta.id);
    ASSERT_TRUE(store->close_store().ok());
  }
  // Taken after the close, so the baseline includes whatever files a closed store leaves behind.
  const std::set<std::string> before = files();
  // In the live segment's name the prefix "segment-" takes 8 characters, so substr(8, 32) is its
  // id. The .tmp checkpoint built from it goes although the segment is referenced.
  const std::vector<std::string> orphans = {
      "segment-" + kGoneId + ".qseg", ".segment-" + kGoneId + ".qseg.tmp", ".manifest.qe.tmp",
      ".tier-" + kGoneId + ".graph.checkpoint", ".tier-" + kGoneId + ".seed-refit.refine.checkpoint",
      ".tier-" + live_segment.substr(8, 32) + ".graph.checkpoint.tmp", ".purge.qe.tmp"};
  const std::vector<std::string> kept = {"segment-" + kGoneId + ".qseg.bak", ".manifest.qe.tmp.1", "notes.txt",
                                         ".tier-" + live_segment.substr(8, 32) + ".graph.checkpoint"};
  for (const auto& name : orphans) touch(name, 10);
  for (const auto& name : kept) touch(name, 3);

  // A read-only open leaves them all.
  {
    auto reader = open(AccessMode::ReadOnly);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(files().count(orphans[0]));
    ASSERT_TRUE(reader->close_store().ok());
  }
  auto store = open();
  ASSERT_TRUE(store);
  // The expected listing is the baseline plus the look-alikes, so the open must remove the planted
  // orphans and leave no new file of its own.
  std::set<std::string> expected = before;
  expected.insert(kept.begin(), kept.end());
  EXPECT_EQ(files(), expected);
  EXPECT_TRUE(files().count(live_segment));

  // The sweep itself, run again: nothing left to remove, no directory sync.
  const int syncs = fs_->directory_syncs.load();
  auto report = reclaim_orphan_files(*store);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report.value().removed.empty());
  EXPECT_FALSE(report.value().directory_synced);
  EXPECT_EQ(fs_->directory_syncs.load(), syncs);

  // One orphan: removed, its bytes counted, the directory synced.
  touch("segment-" + kGoneId + ".qseg", 42);
  report = reclaim_orphan_files(*store);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report.value().removed.size(), 1u);
  // The report lists full paths, not bare names.
  EXPECT_EQ(report.value().removed[0], path_ + "/segment-" + kGoneId + ".qseg");
  EXPECT_EQ(report.value().reclaimed_bytes, 42u);
  EXPECT_TRUE(report.value().directory_synced);
  // Exactly one more sync than before, for the one sweep that removed something.
  EXPECT_EQ(fs_->directory_syncs.load(), syncs + 1);
  ASSERT_TRUE(store->close_store().ok());
}

// The manifest of this store lists no segments, so even kKeptId is unreferenced here: being kept
// depends on the manifest, not on the form of the id.
TEST_F(OrphanReclaimTest, StoreWithoutSegmentsLosesEverySegmentFile) {
  { auto store = open(); ASSERT_TRUE(store->close_store().ok()); }
  touch("segment-" + kKeptId + ".qseg", 5);
  touch("segment-" + kGoneId + ".qseg", 5);
  auto store = open();
  EXPECT_FALSE(files().count("segment-" + kKeptId + ".qseg"));
  EXPECT_FALSE(files().count("segment-" + kGoneId + ".qseg"));
  ASSERT_TRUE(store->close_store().ok());
}

}  // namespace
}  // namespace qe
