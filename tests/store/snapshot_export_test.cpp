// Store snapshot export: where a copy may go, what it holds, and that a close
// during the copy leaves no target behind.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "manifest/manifest_file.h"
#include "segment/rewriter_fixture.h"
#include "segment/segment_reader.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/store_epoch.h"
#include "store/store_export.h"
#include "store/upsert.h"
#include "store/write_document.h"
#include "store_error_status.h"
#include "support/forwarding_file_system.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

// Forwards to the operating system; runs `on_open_append` first.
class HookFileSystem final : public ForwardingFileSystem {
 public:
  std::function<void(std::string_view)> on_open_append;
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override {
    if (on_open_append) on_open_append(p);
    return in.open_append(p);
  }
};

WriteDocument doc(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {1.0f, 0.5f, -0.25f, 0.125f};
  d.record.timestamp = static_cast<int64_t>(id);
  return d;
}

// Live ids: the active segment's rows that are not deleted.
std::set<uint64_t> active_ids(const Store& store) {
  auto slot = store.active_slot().value();
  std::set<uint32_t> deleted(slot.segment->deleted_rows.begin(), slot.segment->deleted_rows.end());
  std::set<uint64_t> ids;
  for (uint32_t row = 0; row < slot.segment->row_count(); ++row)
    if (!deleted.count(row)) ids.insert(doc_id_low(slot.segment->ids[row]));
  return ids;
}

std::vector<std::string> segment_ids(const Store& store) {
  std::vector<std::string> ids;
  auto snapshot = store.published_snapshot().value();
  for (const auto& s : snapshot->segments->segments) ids.push_back(s->meta.id.hex());
  return ids;
}

class SnapshotExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-export-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::unique_ptr<Store> open(const std::string& path, AccessMode mode = AccessMode::ReadWrite,
                              CloseTimeout timeout = {}) {
    OpenOptions options;
    options.access_mode = mode;
    options.close_timeout = timeout;
    auto opened = open_store(path, std::move(options), fs_, create_system_clock());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  void write(Store& store, std::vector<WriteDocument> docs) {
    WriteRequest request;
    request.documents = std::move(docs);
    auto written = upsert_documents(store, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  std::set<std::string> root_entries() {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }

  std::string root_, path_;
  std::shared_ptr<HookFileSystem> fs_ = std::make_shared<HookFileSystem>();
};

TEST_F(SnapshotExportTest, TargetRules) {
  auto store = open(path_);
  stdfs::create_directories(root_ + "/full");
  std::ofstream(root_ + "/full/x") << "x";
  std::ofstream(root_ + "/file") << "x";
  stdfs::create_directories(root_ + "/empty");
  using R = StoreError::SnapshotTargetReason;
  struct Case {
    std::string target;
    R reason;
    std::string text;
  };
  const std::vector<Case> refused = {
      {root_ + "/full", R::NotEmpty, "is not empty"},
      {root_ + "/file", R::NotADirectory, "exists and is not a directory"},
      {root_ + "/missing/copy", R::ParentMissing, "parent directory does not exist"},
      {path_, R::InsideStore, "is inside the store"},
      {path_ + "/inner", R::InsideStore, "is inside the store"},
      {root_ + "/./store/../store/x", R::InsideStore, "is inside the store"},
      {".", R::NoFinalName, "has no final name"},
      {"..", R::NoFinalName, "has no final name"},
      {root_ + "/empty/..", R::NoFinalName, "has no final name"},
      {root_ + "/empty/.", R::NoFinalName, "has no final name"},
      {"/", R::NoFinalName, "has no final name"},
      {root_ + "/empty/./", R::NoFinalName, "has no final name"},
  };
  for (const Case& c : refused) {
    auto exported = export_store_snapshot(*store, c.target);
    ASSERT_FALSE(exported.ok()) << c.target;
    EXPECT_EQ(exported.error().variant(), StoreError::Variant::SnapshotTarget) << c.target;
    EXPECT_EQ(exported.error().as<StoreError::SnapshotTarget>()->reason, c.reason) << c.target;
    EXPECT_EQ(exported.error().message(), "snapshot target " + c.target + " " + c.text);
    EXPECT_EQ(map_store_error_to_status(exported.error()).status(), 1u);
  }
  // Nothing was removed or renamed by the refusals.
  EXPECT_TRUE(stdfs::exists(root_ + "/full/x"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/empty"));
  EXPECT_TRUE(stdfs::exists(path_ + "/wal.qe"));

  // A missing target and an empty directory are both good; a store with no
  // manifest yields only "wal.qe", whose base sequence is 1.
  ASSERT_TRUE(export_store_snapshot(*store, root_ + "/empty").ok());
  EXPECT_EQ(std::set<std::string>({"wal.qe"}), [&] {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(root_ + "/empty")) names.insert(e.path().filename().string());
    return names;
  }());
  // A trailing separator names the same final component.
  ASSERT_TRUE(export_store_snapshot(*store, root_ + "/trailing//").ok());
  EXPECT_TRUE(stdfs::exists(root_ + "/trailing/wal.qe"));
  auto reopened = open(root_ + "/empty");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(active_ids(*reopened).empty());
  ASSERT_TRUE(reopened->close_store().ok());
  ASSERT_TRUE(store->close_store().ok());
  // No temporary directory stays behind.
  for (const auto& name : root_entries()) EXPECT_EQ(name.find(".snapshot-"), std::string::npos) << name;
}

// The manifest also lists segments of epochs other than the published one;
// the copy carries their files too, so it opens like the source.
TEST_F(SnapshotExportTest, SegmentsOfAnotherEpochAreCopiedToo) {
  const DeclaredEpoch a = make_fixed_epoch_identity("model.a", 4, 0);
  const DeclaredEpoch b = make_fixed_epoch_identity("model.b", 4, 0);
  stdfs::create_directories(path_);
  rewriter_testing::RichSegment published(5, QuantizationScheme::Bit4, 3, 4);
  rewriter_testing::RichSegment other(6, QuantizationScheme::Bit4, 2, 4);
  auto written_a = published.write(path_);
  auto written_b = other.write(path_);
  ASSERT_NE(written_a, nullptr);
  ASSERT_NE(written_b, nullptr);
  Manifest manifest;
  manifest.generation = 3;
  manifest.schema = rewriter_testing::rich_schema();
  manifest.published_alias = epoch_identity_of_declaration(a);
  manifest.epochs = {into_epoch_registry_entry(a), into_epoch_registry_entry(b)};
  manifest.segments = {written_b->meta, written_a->meta};
  manifest.segments[0].epoch_id = epoch_identity_of_declaration(b).embedding;
  manifest.segments[1].epoch_id = epoch_identity_of_declaration(a).embedding;
  ASSERT_TRUE(write_manifest_file(*fs_, path_, manifest, SyncMode::None, SyncMode::None).ok());

  auto open_declared = [&](const std::string& path) {
    OpenOptions options;
    options.declared_epoch = a;
    auto opened = open_store(path, std::move(options), fs_, create_system_clock());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? std::move(opened).value() : nullptr;
  };
  auto store = open_declared(path_);
  ASSERT_TRUE(store);
  ASSERT_EQ(segment_ids(*store).size(), 1u);  // only the published epoch is mapped
  const std::string target = root_ + "/copy";
  auto exported = export_store_snapshot(*store, target);
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  for (const auto& meta : manifest.segments) {
    const std::string name = "/" + format_segment_file_name(meta.id);
    std::ifstream source(path_ + name, std::ios::binary), copy(target + name, std::ios::binary);
    ASSERT_TRUE(copy.good()) << name;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}),
              std::string(std::istreambuf_iterator<char>(copy), {}));
  }
  ASSERT_TRUE(store->close_store().ok());
  auto reopened = open_declared(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(segment_ids(*reopened), std::vector<std::string>{manifest.segments[1].id.hex()});
  ASSERT_TRUE(reopened->close_store().ok());
}

TEST_F(SnapshotExportTest, CopyReopensWithTheSameDocuments) {
  auto store = open(path_);
  write(*store, {doc(1, 1), doc(2, 1), doc(3, 1)});
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  write(*store, {doc(4, 1), doc(5, 1)});
  write(*store, {doc(2, 2)});  // supersedes a sealed row
  const uint64_t generation = store->active_slot().value().generation;

  auto exported = export_store_snapshot(*store, root_ + "/copy");
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  EXPECT_EQ(exported.value(), generation);
  const auto source_active = active_ids(*store);
  const auto source_segments = segment_ids(*store);
  // Later writes do not reach the copy.
  write(*store, {doc(9, 1)});
  ASSERT_TRUE(store->close_store().ok());

  auto copy = open(root_ + "/copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(active_ids(*copy), source_active);
  EXPECT_EQ(active_ids(*copy), (std::set<uint64_t>{2, 4, 5}));
  EXPECT_EQ(segment_ids(*copy), source_segments);
  {
    auto snapshot = copy->published_snapshot().value();
    ASSERT_EQ(snapshot->segments->segments.size(), 1u);
    EXPECT_EQ(snapshot->segments->segments[0]->meta.row_count, 3u);
  }
  ASSERT_TRUE(copy->close_store().ok());
}

TEST_F(SnapshotExportTest, ReadOnlyStoreIsRefused) {
  { auto w = open(path_); write(*w, {doc(1, 1)}); ASSERT_TRUE(w->close_store().ok()); }
  auto reader = open(path_, AccessMode::ReadOnly);
  auto exported = export_store_snapshot(*reader, root_ + "/copy");
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), "store handle is read-only");
  EXPECT_EQ(map_store_error_to_status(exported.error()).status(), 21u);
  EXPECT_FALSE(stdfs::exists(root_ + "/copy"));
  ASSERT_TRUE(reader->close_store().ok());
}

TEST_F(SnapshotExportTest, CloseDuringTheCopyCancelsItAndLeavesNoTarget) {
  auto store = open(path_, AccessMode::ReadWrite, close_timeout_from_milliseconds(20));
  write(*store, {doc(1, 1), doc(2, 1)});
  ASSERT_TRUE(seal_active_segment(*store, nullptr, *fs_).ok());
  write(*store, {doc(3, 1)});

  std::thread closer;
  std::atomic<bool> close_ok{false};
  fs_->on_open_append = [&](std::string_view path) {
    if (path.find(".snapshot-") == std::string_view::npos || closer.joinable()) return;
    closer = std::thread([&] { close_ok = store->close_store().ok(); });
    // Stay inside the copy until the close has given up waiting and
    // cancelled the snapshot's readers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto exported = export_store_snapshot(*store, root_ + "/copy");
  fs_->on_open_append = nullptr;
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message(), "store close cancelled the admitted read");
  EXPECT_EQ(map_store_error_to_status(exported.error()).status(), 12u);
  closer.join();
  EXPECT_TRUE(close_ok.load());
  EXPECT_EQ(root_entries(), std::set<std::string>{"store"});
}

}  // namespace
}  // namespace qe
