// The root cleanup: what it deletes and keeps, its durable intent (golden
// bytes and the refusal of non-canonical intents), resumption of an
// interrupted run exactly as recorded, the identity checks that stop a run,
// retirement of superseded directories, and the open-store guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "manifest/manifest_codec.h"
#include "namespace/cleanup_intent.h"
#include "namespace/namespace_open_support.h"
#include "namespace/namespace_record.h"
#include "namespace/root_cleanup.h"
#include "namespace/root_namespace_file.h"
#include "namespace_test_support.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/recording_file_system.h"
#include "sys/checksum.h"

namespace qe::namespace_test {
namespace {

namespace fs = std::filesystem;

// A well-formed segment name that no manifest in these tests lists, which is what makes the file
// garbage.
const std::string kOrphan = "segment-0000000000000000000000000000abcd.qseg";

// Each test starts from a root whose committed route table is empty, so a name stands for the
// directory of that name until set_routes() says otherwise.
class RootCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_namespace_open_support();
    root_ = dir_.at("root");
    fs::create_directories(root_);
    set_routes({});
  }

  void set_routes(const RouteTable& routes) {
    ASSERT_TRUE(commit_root_namespace_file(os_file_system(), root_, encode_route_table(routes)).ok());
  }

  Result<std::unique_ptr<Store>, StoreError> open(const std::string& name) {
    return open_store(root_ + "/" + name, OpenOptions{}, shared_os_file_system(), create_system_clock());
  }

  // A transaction's copy of "a" (intent, preparation marker, manifest and
  // log) at ".qe-batch-7-1/a", which it returns; no route names it yet.
  std::string make_copy_of_a() {
    const std::string route = ".qe-batch-7-1/a";
    fs::create_directories(root_ + "/" + route);
    // The intent and the preparation marker have to agree on the route. A whole marker that names
    // another one would stop the cleanup before it retires anything.
    write_bytes(root_ + "/.qe-batch-7-1/intent.qe", encode_route_table({{"a", route}}));
    write_bytes(root_ + "/" + route + "/.qe-prepared", encode_namespace_record(text_bytes(route)));
    write_bytes(root_ + "/" + route + "/manifest.qe", encode_manifest_payload(Manifest{}).value());
    put(route + "/wal.qe", "log");
    return route;
  }

  // A store with one sealed segment, closed again.
  void make_store(const std::string& name) {
    auto opened = open(name);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    WriteRequest request;
    WriteDocument d;
    d.record.id = doc_id_from_halves(0, 1);
    d.record.revision = 1;
    d.record.vector = {1.0f, 0.0f, 0.0f, 0.0f};
    request.documents.push_back(std::move(d));
    ASSERT_TRUE(upsert_documents(*opened.value(), std::move(request)).ok());
    // The seal puts a segment file on disk and lists it in the manifest, which gives the cleanup
    // something that it must keep.
    ASSERT_TRUE(seal_active_segment(*opened.value(), nullptr, os_file_system()).ok());
    // A store left open would make the cleanup put off its work, and the tests would then see
    // nothing deleted.
    ASSERT_TRUE(opened.value()->close_store().ok());
  }

  std::set<std::string> files_of(const std::string& relative) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + "/" + relative))
      names.insert(entry.path().filename().string());
    return names;
  }
  bool exists(const std::string& relative) const { return fs::exists(root_ + "/" + relative); }
  void put(const std::string& relative, std::string_view text) { write_bytes(root_ + "/" + relative, text_bytes(text)); }

  ScratchDir dir_;
  std::string root_;
};

// Looks at changes to files alone. Syncs and created directories do not count, so a run that
// merely syncs still passes as having written nothing.
bool wrote_anything(const RecordingFileSystem& recorder) {
  for (const FsEvent& event : recorder.events())
    if (event.op == FsOp::WriteFile || event.op == FsOp::Rename || event.op == FsOp::RemoveFile ||
        event.op == FsOp::CreateNewFile)
      return true;
  return false;
}

TEST(CleanupIntent, EncodesTheHandWrittenBytes) {
  // The fields are the directory, two numbers that identify it, the retirement flag, and the files
  // with their digests. Each file gets a line of its own that repeats the directory's fields.
  CleanupEntry root{".", 7, 42, false, {{".qe-namespaces.tmp", 123}}};
  // The files are given as "intent.qe", "a.qe" but encoded with "a.qe" first, since the sorted
  // order is the one accepted form.
  CleanupEntry batch{".qe-batch-1-2/orders", 7, 9, true, {{"intent.qe", 5}, {"a.qe", 0}}};
  const Bytes record = encode_cleanup_intent({root, batch});
  const std::string payload =
      "QECLEAN1\n"
      ".\t7\t42\t0\t.qe-namespaces.tmp\t123\n"
      ".qe-batch-1-2/orders\t7\t9\t1\ta.qe\t0\n"
      ".qe-batch-1-2/orders\t7\t9\t1\tintent.qe\t5\n";
  // The record is an eight-byte tag, the payload and a hash over both. The loop appends the hash
  // with its lowest byte first, whatever the machine's byte order.
  Bytes expected = text_bytes("QENS0001" + payload);
  const uint64_t sum = xxh3_64(expected.data(), expected.size());
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  EXPECT_EQ(record, expected);
  auto parsed = parse_cleanup_intent("x", text_bytes(payload));
  // The parser gets the bare payload, without the tag and the hash.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed.value(), (std::vector<CleanupEntry>{root, batch}));
}

TEST(CleanupIntent, RefusesEveryNonCanonicalOrDamagedForm) {
  // An intent is obeyed when a run resumes, so it has to be exactly what the encoder would write.
  // "+5" and "007" do read as numbers but would be written back as "5" and "7", and so are
  // refused. A directory may span several lines, but with the same identity on each and no file
  // twice.
  const struct {
    std::string payload;
    const char* text;
  } cases[] = {
      {"QECLEAN2\n", "cleanup version"},
      {"QECLEAN1\nb\t1\t2\t0\tx.qe\t3\na\t1\t2\t0\tx.qe\t3\n", "noncanonical cleanup"},  // out of order
      {"QECLEAN1\na\t+5\t2\t0\tx.qe\t3\n", "noncanonical cleanup"},
      {"QECLEAN1\na\t007\t2\t0\tx.qe\t3\n", "noncanonical cleanup"},
      {"QECLEAN1\na\t1\t2\t0\tx.qe\t3\na\t1\t2\t0\tx.qe\t3\n", "cleanup identity or duplicate"},
      {"QECLEAN1\na\t1\t2\t0\tx.qe\t3\na\t1\t3\t0\ty.qe\t3\n", "cleanup identity or duplicate"},
      {"QECLEAN1\n.qe-batch-1/a/b\t1\t2\t0\tx.qe\t3\n", "cleanup directory grammar"},
      {"QECLEAN1\na/b\t1\t2\t0\tx.qe\t3\n", "cleanup directory grammar"},
      {"QECLEAN1\n..\t1\t2\t0\tx.qe\t3\n", "cleanup directory grammar"},
      {"QECLEAN1\na\t1\tz\t0\tx.qe\t3\n", "cleanup number"},
      {"QECLEAN1\na\t1\t2\t2\tx.qe\t3\n", "cleanup retirement"},
      {"QECLEAN1\na\t1\t2\t0\t../x\t3\n", "cleanup file"},
      {"QECLEAN1\na\t1\t2\t0\tx.qe\n", "cleanup digest"},
      {"QECLEAN1\na\t1\t2\t0\tx.qe\t3\t4\n", "cleanup fields"},
      {"QECLEAN1\n\n", "cleanup directory"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cleanup_intent("/r/.qe-cleanup", text_bytes(c.payload));
    ASSERT_FALSE(parsed.ok()) << c.payload;
    EXPECT_EQ(io_text(parsed.error()), c.text) << c.payload;
  }
}

TEST_F(RootCleanupTest, NoGarbageWritesNoIntentAndChangesNothing) {
  make_store("a");
  const std::set<std::string> before = files_of("a");
  // The recorder would also catch an intent that was written and removed again, which a look at
  // the directory afterwards would miss.
  RecordingFileSystem recorder;
  auto run = run_namespace_root_cleanup(recorder, root_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_FALSE(wrote_anything(recorder));
  EXPECT_EQ(files_of("a"), before);
  EXPECT_FALSE(exists(".qe-cleanup"));
}

TEST_F(RootCleanupTest, DeletesLeftoversAndKeepsWhatTheManifestLists) {
  make_store("a");
  // Taken before the leftovers are added, so this is exactly the set that has to survive.
  const std::set<std::string> live = files_of("a");
  put("a/" + kOrphan, "orphan");
  put("a/." + kOrphan + ".tmp", "half");
  put("a/.qe-accepted-5.tmp", "t");
  // A finished marker stays, unlike its temporary above, because replay may still depend on it.
  // The name decides here; the contents are not a real marker.
  put("a/.qe-accepted-5", "kept");
  // No decision in the root names this staged manifest, so it belongs to a transaction that was
  // never committed.
  put("a/.qe-manifest-77", "torn staged manifest");
  put("a/.manifest.qe.tmp", "t");
  put(".qe-namespaces.tmp", "stale");
  // Names that the store does not use are left alone, so a stray file of the user's is not
  // deleted.
  put("a/notes.txt", "outside the grammar");

  auto run = run_namespace_root_cleanup(root_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  std::set<std::string> expected = live;
  expected.insert(".qe-accepted-5");
  expected.insert("notes.txt");
  EXPECT_EQ(files_of("a"), expected);
  EXPECT_FALSE(exists(".qe-namespaces.tmp"));
  EXPECT_FALSE(exists(".qe-cleanup"));
  // The reopen shows that the files that were kept still make up a working store.
  auto reopened = open("a");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
}

TEST_F(RootCleanupTest, InterruptedRunResumesExactlyTheRecordedSet) {
  make_store("a");
  put("a/" + kOrphan, "orphan");
  RecordingFileSystem failing;
  // The first removal fails, by which time the intent is already in place. Both the intent and the
  // orphan therefore remain.
  failing.fail_next(FsOp::RemoveFile, IoError::from_errno(EIO));
  ASSERT_FALSE(run_namespace_root_cleanup(failing, root_).ok());
  ASSERT_TRUE(exists(".qe-cleanup"));
  ASSERT_TRUE(exists("a/" + kOrphan));

  // Garbage that appears after the intent waits for a later run.
  put("a/.manifest.qe.tmp", "new garbage");
  // This run works off the recorded set and removes the intent without looking for more. The run
  // after it scans afresh and finds the new file.
  ASSERT_TRUE(run_namespace_root_cleanup(root_).ok());
  EXPECT_FALSE(exists("a/" + kOrphan));
  EXPECT_TRUE(exists("a/.manifest.qe.tmp"));
  EXPECT_FALSE(exists(".qe-cleanup"));
  ASSERT_TRUE(run_namespace_root_cleanup(root_).ok());
  EXPECT_FALSE(exists("a/.manifest.qe.tmp"));
}

TEST_F(RootCleanupTest, ReplacedFileOrDirectoryStopsTheRun) {
  for (bool replace_directory : {false, true}) {
    SCOPED_TRACE(replace_directory ? "directory" : "file");
    fs::remove_all(root_ + "/a");
    make_store("a");
    put("a/" + kOrphan, "orphan");
    RecordingFileSystem failing;
    failing.fail_next(FsOp::RemoveFile, IoError::from_errno(EIO));
    ASSERT_FALSE(run_namespace_root_cleanup(failing, root_).ok());
    ASSERT_TRUE(exists(".qe-cleanup"));
    if (replace_directory) {
      // The copy has the same names and contents but is a different directory. The old one exists
      // until the copy is complete, so the file system cannot hand its identity to the new one.
      fs::rename(root_ + "/a", root_ + "/a-old");
      fs::copy(root_ + "/a-old", root_ + "/a", fs::copy_options::recursive);
      fs::remove_all(root_ + "/a-old");
    } else {
      // The same name with other contents no longer matches the recorded digest, so the file may
      // be something that is now needed.
      put("a/" + kOrphan, "other contents");
    }
    auto run = run_namespace_root_cleanup(root_);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(io_text(run.error()), replace_directory ? "cleanup identity/reachability changed"
                                                      : "cleanup file identity/reachability changed");
    // The run stops before it deletes anything and leaves the intent in place, so the conflict
    // stays visible to later runs.
    EXPECT_TRUE(exists("a/" + kOrphan));
    EXPECT_TRUE(exists(".qe-cleanup"));
    // The next round has to begin with a fresh scan; with the old intent present it would try to
    // resume this one.
    fs::remove(root_ + "/.qe-cleanup");
  }
}

TEST_F(RootCleanupTest, RetiresSupersededAndUnreferencedDirectories) {
  make_store("a");
  // "a" now lives in .qe-batch-7-1; .qe-batch-7-2 is referenced by nothing.
  const std::string route = make_copy_of_a();
  // This transaction has an intent and a copy but no route leads to it, as after a stop before the
  // commit.
  fs::create_directories(root_ + "/.qe-batch-7-2/b");
  write_bytes(root_ + "/.qe-batch-7-2/intent.qe", encode_route_table({{"b", ".qe-batch-7-2/b"}}));
  put(".qe-batch-7-2/b/wal.qe", "old");
  set_routes({{"a", route}});

  // The superseded directory "a" still holds data, so the root does not count as settled until the
  // cleanup has retired it.
  auto unsettled = check_namespace_root_settled(root_);
  ASSERT_FALSE(unsettled.ok());
  EXPECT_EQ(unsettled.error().variant(), StoreError::Variant::StoreBusy);
  auto run = run_namespace_root_cleanup(root_);
  ASSERT_TRUE(run.ok()) << run.error().message();

  const std::set<std::string> left = files_of("a");
  // The lock files stay next to the marker; all else in the superseded directory is gone.
  EXPECT_EQ(left, (std::set<std::string>{".qe-retired", "writer.lock", ".qe-readers.lock"}));
  auto marker = decode_namespace_record("m", read_bytes(root_ + "/a/.qe-retired"));
  ASSERT_TRUE(marker.ok());
  // A marker holds its directory's path relative to the root. The same goes for a transaction
  // directory and for each copy inside it.
  EXPECT_EQ(marker.value(), text_bytes("a"));
  EXPECT_FALSE(exists(".qe-batch-7-2/intent.qe"));
  EXPECT_EQ(decode_namespace_record("m", read_bytes(root_ + "/.qe-batch-7-2/.qe-retired")).value(),
            text_bytes(".qe-batch-7-2"));
  EXPECT_EQ(decode_namespace_record("m", read_bytes(root_ + "/.qe-batch-7-2/b/.qe-retired")).value(),
            text_bytes(".qe-batch-7-2/b"));
  // The route leads to this copy, so its log and its transaction's intent are kept.
  EXPECT_TRUE(exists(route + "/wal.qe"));
  EXPECT_TRUE(exists(".qe-batch-7-1/intent.qe"));
  EXPECT_TRUE(check_namespace_root_settled(root_).ok());

  // The retired directory itself never opens again.
  auto reopened = open_store(root_ + "/a", OpenOptions{}, shared_os_file_system(), create_system_clock());
  EXPECT_FALSE(reopened.ok());
}

// A transaction stopped while writing its "intent.qe" or a copy's
// ".qe-prepared" (a kill, a full disk) leaves the file torn; the directory
// is unreferenced, so the run retires it like any other instead of failing
// every later run and with it every writable open under the root.
TEST_F(RootCleanupTest, TornFilesOfAnUncommittedTransactionAreRetired) {
  make_store("a");
  const Bytes intent = encode_route_table({{"a", ".qe-batch-7-1/a"}});
  const Bytes prepared = encode_namespace_record(text_bytes(".qe-batch-7-1/a"));
  const struct {
    const char* what;
    Bytes intent;
    // Absent and empty are different cases: no value means that the file was never created, while
    // empty bytes mean that it was created and nothing was written.
    std::optional<Bytes> prepared;
  } cases[] = {
      {"empty intent", {}, std::nullopt},
      {"torn intent", Bytes(intent.begin(), intent.begin() + 12), std::nullopt},
      {"empty preparation", intent, Bytes{}},
      {"torn preparation", intent, Bytes(prepared.begin(), prepared.end() - 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The round before left retirement markers here, and with them this round would not test a
    // fresh directory.
    fs::remove_all(root_ + "/.qe-batch-7-1");
    fs::create_directories(root_ + "/.qe-batch-7-1/a");
    write_bytes(root_ + "/.qe-batch-7-1/intent.qe", c.intent);
    put(".qe-batch-7-1/a/wal.qe", "log");
    if (c.prepared) write_bytes(root_ + "/.qe-batch-7-1/a/.qe-prepared", *c.prepared);

    auto run = run_namespace_root_cleanup(root_);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_FALSE(exists(".qe-batch-7-1/intent.qe"));
    EXPECT_FALSE(exists(".qe-batch-7-1/a/.qe-prepared"));
    EXPECT_FALSE(exists(".qe-batch-7-1/a/wal.qe"));
    EXPECT_TRUE(exists(".qe-batch-7-1/.qe-retired"));
    EXPECT_TRUE(exists(".qe-batch-7-1/a/.qe-retired"));
    EXPECT_TRUE(exists("a/manifest.qe"));
  }

  // A whole preparation naming another route still stops the run.
  fs::remove_all(root_ + "/.qe-batch-7-1");
  fs::create_directories(root_ + "/.qe-batch-7-1/a");
  // This marker is whole and readable but names "b" while lying in "a". That is a contradiction
  // and not the trace of an interrupted write, so the run refuses to go on.
  write_bytes(root_ + "/.qe-batch-7-1/a/.qe-prepared", encode_namespace_record(text_bytes(".qe-batch-7-1/b")));
  auto run = run_namespace_root_cleanup(root_);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(io_text(run.error()), "cleanup preparation identity");
}

// A run stopped while writing a ".qe-retired" marker leaves it torn; the
// next run resumes, writes the marker whole and finishes the recorded work.
TEST_F(RootCleanupTest, ATornRetireMarkerIsWrittenAgainOnResume) {
  make_store("a");
  const std::string route = make_copy_of_a();
  set_routes({{"a", route}});

  // The intent's temporary is the first file synced, the marker the second.
  RecordingFileSystem failing;
  // One file sync is let through, so the intent becomes durable and the failure hits the marker
  // after it was written.
  failing.fail_next(FsOp::SyncFile, 1);
  ASSERT_FALSE(run_namespace_root_cleanup(failing, root_).ok());
  ASSERT_TRUE(exists(".qe-cleanup"));
  ASSERT_TRUE(exists("a/.qe-retired"));
  // Cutting the marker to five bytes imitates a write of which just the start reached the disk.
  fs::resize_file(root_ + "/a/.qe-retired", 5);

  auto run = run_namespace_root_cleanup(root_);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_FALSE(exists(".qe-cleanup"));
  EXPECT_EQ(decode_namespace_record("m", read_bytes(root_ + "/a/.qe-retired")).value(), text_bytes("a"));
  // Retirement was completed as well: the files recorded for deletion are gone and not merely
  // marked.
  EXPECT_EQ(files_of("a"), (std::set<std::string>{".qe-retired", "writer.lock", ".qe-readers.lock"}));
}

TEST_F(RootCleanupTest, OpenStoreDefersTheRunAndAPendingIntentIsBusy) {
  make_store("a");
  put("a/" + kOrphan, "orphan");
  // The open store is "b" while the garbage is in "a": one open store anywhere under the root is
  // enough to put the run off.
  auto held = open("b");
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE(run_namespace_root_cleanup(root_).ok());
  EXPECT_TRUE(exists("a/" + kOrphan));

  // An intent without entries still counts as pending. The run now reports busy, whereas a moment
  // ago it succeeded without doing anything, because recorded work must not be passed over in
  // silence.
  write_bytes(root_ + "/.qe-cleanup", encode_cleanup_intent({}));
  auto busy = run_namespace_root_cleanup(root_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), StoreError::Variant::StoreBusy);
  ASSERT_TRUE(held.value()->close_store().ok());
  // Destroying the store as well as closing it leaves nothing that could still hold the root open.
  held.value().reset();
  ASSERT_TRUE(run_namespace_root_cleanup(root_).ok());
  EXPECT_FALSE(exists(".qe-cleanup"));
}

TEST_F(RootCleanupTest, MalformedTransactionEntriesFailEveryFreshRun) {
  // The name is that of a transaction directory but the entry is a plain file, so the run stops
  // instead of guessing what it is.
  put(".qe-batch-9", "a file");
  auto run = run_namespace_root_cleanup(root_);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(io_text(run.error()), "transaction directory");
  fs::remove(root_ + "/.qe-batch-9");
  // The directory itself is acceptable this time; the name inside it is not a valid namespace
  // name.
  fs::create_directories(root_ + "/.qe-batch-9/_bad");
  run = run_namespace_root_cleanup(root_);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(io_text(run.error()), "transaction namespace");
  fs::remove_all(root_ + "/.qe-batch-9");
  // A directory at the root whose name fits neither a namespace nor a transaction is ignored, so
  // strict checking stays limited to transaction entries.
  fs::create_directories(root_ + "/not a name");
  EXPECT_TRUE(run_namespace_root_cleanup(root_).ok());
}

}  // namespace
}  // namespace qe::namespace_test
