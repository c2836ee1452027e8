// Sealing, read views, close and the lifecycle thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fts/pooled_lexical_worker.h"
#include "lifecycle/lifecycle_thread.h"
#include "manifest/manifest_file.h"
#include "store/active_segment_copy.h"
#include "store/read_view.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/store_close.h"
#include "store/upsert.h"
#include "store_error_status.h"
#include "wal/wal_read.h"
#include "support/forwarding_file_system.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// Forwards to the operating system; runs `on_rename` before each rename.
class HookFileSystem final : public ForwardingFileSystem {
 public:
  // May stay empty: `rename` tests it first, because calling an empty `std::function` throws.
  std::function<void(std::string_view to)> on_rename;
  Result<void, IoError> rename(std::string_view f, std::string_view t) override {
    // Running before the rename is forwarded lets a test act at the moment when a file is written
    // but does not have its final name yet.
    if (on_rename) on_rename(t);
    return in.rename(f, t);
  }
};

WriteDocument doc(uint64_t id, uint64_t revision, int64_t ts) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {1.0f, 0.5f, -0.25f, 0.125f};
  d.record.timestamp = ts;
  return d;
}

// Turns a store error into the status code that callers of the C interface see.
uint32_t status(const StoreError& e) { return map_store_error_to_status(e).status(); }

// Each test has its own temporary directory. The helpers `files` and `manifest` read the disk and
// not the open store, so a test can compare the directory before and after a step that should
// change nothing.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-seal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // The timeout matters only to the close tests: it is how long a close lets pinned readers go on
  // before it cancels them.
  std::unique_ptr<Store> open(AccessMode mode = AccessMode::ReadWrite, CloseTimeout timeout = {}) {
    OpenOptions options;
    options.access_mode = mode;
    options.close_timeout = timeout;
    auto opened = open_store(path_, std::move(options), fs_, create_system_clock());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  void write(Store& store, std::vector<WriteDocument> docs) {
    WriteRequest request;
    request.documents = std::move(docs);
    auto written = upsert_documents(store, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  // A set, so that two listings compare equal whatever order the directory returns its entries in.
  std::set<std::string> files() {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }
  Manifest manifest() {
    // Before the first seal there is no manifest file. An empty manifest stands for that state, so
    // a test can compare before and after without a special case.
    if (!stdfs::exists(path_ + "/manifest.qe")) return Manifest{};
    auto m = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : Manifest{};
  }

  std::string root_, path_;
  // The file system object is not owned by the fixture, hence the deleter that does nothing.
  std::shared_ptr<StoreFileSystem> fs_ = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
};

TEST(SealedSegmentId, BigEndianGenerationThenSequence) {
  // Every byte of the two numbers differs, so a swapped half or a wrong byte order would show up.
  const SegmentId id = make_sealed_segment_id(0x0102030405060708ull, 0x1112131415161718ull);
  const std::array<uint8_t, 16> expected = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(id.bytes, expected);
  // Each number fills 16 hex digits, padded with zeros, so file names sort by generation first and
  // then by sequence.
  EXPECT_EQ(format_segment_file_name(make_sealed_segment_id(2, 3)),
            "segment-00000000000000020000000000000003.qseg");
}

TEST_F(SealTest, EmptyActiveSegmentChangesNoFile) {
  auto store = open();
  write(*store, {doc(1, 1, 5)});
  // This seal empties the active segment, so the second one below has nothing to write.
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  const auto before = files();
  const auto manifest_before = manifest();
  const auto wal_before = stdfs::file_size(path_ + "/wal.qe");
  auto sealed = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_TRUE(sealed.ok());
  // With nothing to seal, the call still succeeds and returns the current generation without
  // raising it.
  EXPECT_EQ(sealed.value(), store->active_slot().value().generation);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(manifest(), manifest_before);
  EXPECT_EQ(stdfs::file_size(path_ + "/wal.qe"), wal_before);
}

TEST_F(SealTest, SealCommitsSegmentShortensLogAndSurvivesReopen) {
  auto store = open();
  write(*store, {doc(1, 1, 30), doc(2, 1, 10)});
  write(*store, {doc(3, 1, 20)});
  const uint64_t g = store->active_slot().value().generation;
  const uint64_t durable = store->wal_writer->durable_mirror.load();
  ASSERT_EQ(durable, 3u);  // one record per document

  // A view pinned before the seal keeps the old active segment's rows.
  auto early = pin_read_view(*store);
  ASSERT_TRUE(early.ok());

  auto sealed = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed.value(), g + 1);

  Manifest m = manifest();
  EXPECT_EQ(m.generation, g + 1);
  EXPECT_EQ(m.absorbed_seq, durable);
  ASSERT_EQ(m.segments.size(), 1u);
  // The id is made from the generation the seal creates and the last sequence it absorbs, here `g
  // + 1` and 3.
  EXPECT_EQ(m.segments[0].id, make_sealed_segment_id(g + 1, durable));
  EXPECT_EQ(m.segments[0].row_count, 3u);
  EXPECT_EQ(m.segments[0].scheme, QuantizationScheme::Bit4);
  // The timestamps were written as 30, 10 and 20; the range is their smallest and largest,
  // whatever the order of writing.
  EXPECT_EQ(m.segments[0].clustering_key_range, TimeBounds::bounded(10, 30));
  EXPECT_TRUE(files().count(format_segment_file_name(m.segments[0].id)));

  // The log holds nothing at or below the absorbed sequence.
  auto wal = read_and_scan_wal_file(os_file_system(), path_ + "/wal.qe");
  ASSERT_TRUE(wal.ok());
  for (const auto& record : wal.value().records) EXPECT_GT(record.sequence, durable);

  // Each view counts every row once. The early one has three active rows and no segment, the late
  // one no active row and one segment. A view that mixed the two states would show the rows twice
  // or not at all.
  EXPECT_EQ(early.value().active->row_count(), 3u);
  EXPECT_EQ(early.value().snapshot->segment_count, 0u);
  auto late = pin_read_view(*store);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.value().active->row_count(), 0u);
  EXPECT_EQ(late.value().snapshot->segment_count, 1u);
  // Each pin is given back by hand. A close waits for pinned views, so one left over would hold up
  // the close further down.
  release_read_view_pin(early.value());
  release_read_view_pin(late.value());
  EXPECT_EQ(store->pinned_read_views->load(), 0u);

  // Later writes keep counting after the absorbed sequence.
  write(*store, {doc(4, 1, 1)});
  ASSERT_TRUE(store->close_store().ok());
  store.reset();
  auto reopened = open();
  auto view = pin_read_view(*reopened);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view.value().snapshot->segment_count, 1u);
  // Document 4 comes back from the log. Its sequence has to lie above the absorbed 3: had the
  // count begun again at 1, replay would skip the record and lose the document.
  EXPECT_EQ(view.value().active->row_count(), 1u);
}

TEST_F(SealTest, FirstSealCreatesTheManifestAndLaterIdsFollowTheLog) {
  auto store = open();
  // Until the first seal, the writes are kept by the log alone.
  ASSERT_FALSE(stdfs::exists(path_ + "/manifest.qe"));
  write(*store, {doc(1, 1, 5)});
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  Manifest first = manifest();
  EXPECT_FALSE(first.published_alias.has_value());
  EXPECT_EQ(first.schema, store->schema);
  ASSERT_EQ(first.segments.size(), 1u);
  EXPECT_EQ(first.segments[0].epoch_id, std::nullopt);

  write(*store, {doc(2, 1, 5)});
  write(*store, {doc(3, 1, 5)});
  // Three documents have been written in all, so this is 3, although the second seal takes in only
  // the last two.
  const uint64_t durable = store->wal_writer->durable_mirror.load();
  auto second = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  Manifest m = manifest();
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].id, first.segments[0].id);
  EXPECT_EQ(m.segments[1].id, make_sealed_segment_id(second.value(), durable));
  // The generation leads the id and rises with each seal, so a later segment has the greater hex
  // form.
  EXPECT_GT(m.segments[1].id.hex(), m.segments[0].id.hex());

  // A generation that cannot advance refuses before anything is written.
  write(*store, {doc(4, 1, 5)});
  // A seal needs the next generation, and after the largest 64-bit value there is none.
  store->active_generation = UINT64_MAX;
  const auto before = files();
  auto overflow = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "store snapshot generation overflow");
  EXPECT_EQ(status(overflow.error()), QE_ERR_INTERNAL);
  // The generation is checked before the segment file is created, so the refusal leaves no file
  // behind.
  EXPECT_EQ(files(), before);
  EXPECT_EQ(manifest(), m);
}

TEST_F(SealTest, AllRowsDeletedGiveEmptyTimeBounds) {
  auto store = open();
  write(*store, {doc(1, 1, 7), doc(2, 1, 8)});
  {
    // Mark every row deleted in a copy and install it, as a delete does.
    auto slot = store->active_slot().value();
    const std::vector<DocId> ids = {doc_id_from_halves(0, 1), doc_id_from_halves(0, 2)};
    auto cloned = clone_active_segment_accounted(*slot.segment, ids, store->accountant);
    ASSERT_TRUE(cloned.ok());
    // The active segment is shared with readers and writers of the store, so the pointer is
    // swapped under its mutex.
    std::lock_guard<std::mutex> lock(store->active_mutex.raw());
    store->active = std::move(cloned.value().copy);
  }
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  Manifest m = manifest();
  ASSERT_EQ(m.segments.size(), 1u);
  // `row_count` includes deleted rows, so it stays 2. The time range covers live rows only, and
  // with none left it is empty rather than 7 to 8.
  EXPECT_EQ(m.segments[0].row_count, 2u);
  EXPECT_EQ(m.segments[0].clustering_key_range, TimeBounds::empty());
}

TEST_F(SealTest, CancelBeforeStartAndAfterTheFileIsWritten) {
  auto store = open();
  write(*store, {doc(1, 1, 7)});
  const auto before = files();
  const auto manifest_before = manifest();

  auto cancel = create_cancel_state();
  // Cancelled before the seal begins, so it has to stop without creating a file.
  cancel->cancel();
  auto early = seal_active_segment(*store, cancel, *fs_);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(status(early.error()), QE_ERR_CANCELLED);
  EXPECT_EQ(files(), before);

  HookFileSystem hook;
  auto late_cancel = create_cancel_state();
  // Only the rename of a segment file triggers the cancel. This lands after the segment is written
  // and before the manifest names it, the last stretch in which a seal can still be undone.
  hook.on_rename = [&](std::string_view to) {
    if (to.find("/segment-") != std::string_view::npos) late_cancel->cancel();
  };
  auto late = seal_active_segment(*store, late_cancel, hook);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().variant(), StoreError::Variant::SealCancelled);
  // The segment file already written is removed again, and the manifest on disk is the one from
  // before.
  EXPECT_EQ(files(), before);
  EXPECT_EQ(manifest(), manifest_before);
  // Locks were released: a plain seal now works.
  EXPECT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
}

TEST_F(SealTest, ReadOnlyHandleCannotSeal) {
  {
    auto store = open();
    write(*store, {doc(1, 1, 7)});
    ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  }
  auto store = open(AccessMode::ReadOnly);
  auto sealed = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(status(sealed.error()), QE_ERR_ACCESS_MODE);
}

TEST_F(SealTest, FailureAfterCommitRequiresReopenAndReopenHasNoDuplicates) {
  auto store = open();
  write(*store, {doc(1, 1, 7), doc(2, 1, 8)});
  store->published_mutex.mark_poisoned();  // publication fails after the manifest rename
  auto sealed = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_FALSE(sealed.ok());
  // The seal reports a failure, yet its segment is in the manifest: the manifest rename is the
  // commit, and what fails after it does not take the segment back.
  EXPECT_EQ(manifest().segments.size(), 1u);
  // The rows are still in memory; a second seal would write them again.
  auto again = seal_active_segment(*store, nullptr, *fs_);
  // The store refuses to seal again until it is reopened, and the manifest still lists one
  // segment.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(manifest().segments.size(), 1u);
  // This close fails half-way (poisoned lock); the next close reports the
  // same failure instead of waiting for ever.
  auto first_close = store->close_store();
  ASSERT_FALSE(first_close.ok());
  auto second_close = store->close_store();
  ASSERT_FALSE(second_close.ok());
  EXPECT_EQ(second_close.error().message(), first_close.error().message());
  store.reset();

  auto reopened = open();
  auto view = pin_read_view(*reopened);
  ASSERT_TRUE(view.ok());
  // Both documents come from the sealed segment alone. The manifest's absorbed sequence covers
  // their log records, so replay does not bring them back as active rows.
  EXPECT_EQ(view.value().snapshot->segment_count, 1u);
  EXPECT_EQ(view.value().active->row_count(), 0u);
}

TEST_F(SealTest, CloseWithTimeoutZeroCancelsPinnedReaderWhichThenEnds) {
  // With a timeout of zero, the close cancels pinned readers at once instead of giving them time
  // to finish.
  auto store = open(AccessMode::ReadWrite, CloseTimeout{0, 0});
  write(*store, {doc(1, 1, 7)});
  auto pinned = pin_read_view(*store);
  ASSERT_TRUE(pinned.ok());
  std::atomic<bool> saw_cancel{false};
  // The thread owns the view, and the lambda is mutable because releasing the pin changes it. The
  // loop stands in for a long query that checks the cancel flag between steps.
  std::thread reader([view = std::move(pinned).value(), &saw_cancel]() mutable {
    while (!view.snapshot->close_cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_cancel = true;
    release_read_view_pin(view);
  });
  ASSERT_TRUE(store->close_store().ok());
  // Certain even before the join: the close returns only once the pin is released, and the reader
  // sets this flag before releasing it.
  EXPECT_TRUE(saw_cancel.load());
  reader.join();
  EXPECT_EQ(store->state(), StoreState::Closed);
  auto after = pin_read_view(*store);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(status(after.error()), QE_ERR_CLOSED);
  EXPECT_EQ(after.error().message(), "store is closed");
  auto seal = seal_active_segment(*store, nullptr, *fs_);
  ASSERT_FALSE(seal.ok());
  EXPECT_EQ(status(seal.error()), QE_ERR_CLOSED);
}

TEST_F(SealTest, ReaderFinishingBeforeTheTimeoutIsNotCancelled) {
  auto store = open(AccessMode::ReadWrite, CloseTimeout{30, 0});
  auto pinned = pin_read_view(*store);
  ASSERT_TRUE(pinned.ok());
  // Starts as true, so the test passes only if the reader really stored the value it saw.
  std::atomic<bool> cancelled{true};
  std::thread reader([view = std::move(pinned).value(), &cancelled]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is read while the pin is still held; after the release the close is free to go on.
    cancelled = view.snapshot->close_cancel.load();
    release_read_view_pin(view);
  });
  ASSERT_TRUE(store->close_store().ok());
  reader.join();
  EXPECT_FALSE(cancelled.load());
}

TEST_F(SealTest, PinsAndCachedSnapshotsDuringClose) {
  auto store = open(AccessMode::ReadWrite, CloseTimeout{30, 0});
  // A cache entry that holds the snapshot does not keep the close waiting.
  store->lexical_cache = std::make_shared<StoreSnapshotRef>(store->published_snapshot().value());
  auto pinned = pin_read_view(*store);
  ASSERT_TRUE(pinned.ok());
  // The close runs in its own thread because it blocks until the pin below is released.
  std::thread closer([&] { EXPECT_TRUE(store->close_store().ok()); });
  while (store->state() != StoreState::Closing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has seen the Closing state, and the pin still held keeps the store in it, so
  // this attempt can't meet an open or an already closed store.
  auto during = pin_read_view(*store);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(status(during.error()), QE_ERR_CLOSING);
  EXPECT_EQ(during.error().message(), "store is closing");
  // The last pin goes, and the close can finish although the cache still refers to the snapshot:
  // it waits for the pin count, not for references.
  release_read_view_pin(pinned.value());
  closer.join();
  EXPECT_EQ(store->state(), StoreState::Closed);
}

TEST_F(SealTest, ConcurrentClosesDoTheWorkOnce) {
  auto store = open();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (store->close_store().ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  // All four callers get success, whichever of them did the work; a call made after the close
  // succeeds as well.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(store->state(), StoreState::Closed);
  EXPECT_TRUE(store->close_store().ok());
  // The writer lock is free again.
  auto second = open();
  EXPECT_NE(second, nullptr);
}

TEST_F(SealTest, CloseGoesOnPastFailedStopsAndReportsTheWorkerBeforeTheCache) {
  auto store = open();
  // A lexical worker whose thread ended by a fault, and a poisoned cache lock.
  store->lexical_worker = std::make_shared<PooledLexicalWorker>(
      LexicalJobSender(std::make_shared<LexicalJobChannel>()), StackSizedThread{}, std::thread::id{},
      std::make_shared<std::atomic<bool>>(true));
  // Two parts of the close now fail: stopping the worker, and clearing the cache behind its lock.
  // Only one error can be returned, and the check below pins which one.
  store->lexical_cache_mutex.mark_poisoned();
  auto closed = store->close_store();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "store query worker panicked");
  // The store is closed in spite of the error, and the next close returns success. A close that
  // fails on the poisoned publication lock is different: there, the second call repeats the error.
  EXPECT_EQ(store->state(), StoreState::Closed);
  EXPECT_TRUE(store->close_store().ok());
  // Everything was released: the directory opens writable again.
  EXPECT_NE(open(), nullptr);
}

TEST_F(SealTest, DropWithoutCloseCancelsReadersAndStopsTheThread) {
  auto store = open();
  auto pinned = pin_read_view(*store);
  ASSERT_TRUE(pinned.ok());
  store.reset();  // no close: the lifecycle thread is joined, readers are told to stop
  // The view shares ownership of the snapshot, so the flag can still be read, and the pin
  // released, after the store is gone.
  EXPECT_TRUE(pinned.value().snapshot->close_cancel.load());
  release_read_view_pin(pinned.value());
}

TEST(LifecycleThread, NamesCountUpAndLongNamesAreCut) {
  // Thread numbers count up across the whole process, so the test asks for the next one instead of
  // assuming a start. The names match only if no other lifecycle thread is started in between.
  const uint64_t next = peek_next_lifecycle_thread_number();
  auto first = spawn_lifecycle_thread();
  auto second = spawn_lifecycle_thread();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value()->name(), "qe-lifecycle-" + std::to_string(next));
  EXPECT_EQ(second.value()->name(), "qe-lifecycle-" + std::to_string(next + 1));
  EXPECT_FALSE(first.value()->stop().has_value());
  EXPECT_FALSE(first.value()->stop().has_value());  // twice is harmless
  // Names are cut to 15 bytes, the longest that Linux accepts for a thread besides the closing
  // zero byte.
  EXPECT_EQ(truncate_thread_name("qe-lifecycle-123456789"), "qe-lifecycle-12");
  EXPECT_EQ(truncate_thread_name("short"), "short");
  // A two-byte character straddling the limit is left out whole.
  EXPECT_EQ(truncate_thread_name("qe-lifecycle-1\xC3\xA9"), "qe-lifecycle-1");
}

}  // namespace
}  // namespace qe
