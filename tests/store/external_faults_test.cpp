// Faults from outside the store: a full disk or no descriptors left at any
// write, sync or rename, an allocator that gives up, a close racing writers,
// and a stale manifest beside a newer log.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "epoch/epoch_alias_switch.h"
#include "epoch/epoch_drop.h"
#include "fts/lexical_region_support.h"
#include "graph/flat_vamana_build.h"
#include "graph/graph_build_checkpoint.h"
#include "graph/graph_node_region.h"
#include "graph/graph_test_support.h"
#include "graph/segment_graph_attach.h"
#include "higher_error_status.h"
#include "manifest/manifest_file.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "sys/segment_id.h"
#include "store/store_verify.h"
#include "store/deletes.h"
#include "store/physical_purge.h"
#include "store/purge_admission.h"
#include "store/reopen_required.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/store_epoch.h"
#include "store/store_export.h"
#include "store/upsert.h"
#include "store_error_status.h"
#include "support/forwarding_file_system.h"
#include "support/recording_file_system.h"
#include "sys/interrupt.h"
#include "tier/delete_where.h"
#include "tier/maintenance_cycle.h"
#include "tier/maintenance_publication.h"
#include "tier/merge_sealed.h"
#include "tier/partition_drop.h"
#include "tier/refinement_step.h"
#include "tier/text_reindex.h"

namespace qe {
namespace {

namespace stdfs = std::filesystem;

WriteDocument doc(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = {0.5f, 0.25f, float(id), 0.125f};
  d.record.metadata = "m" + std::to_string(id);
  d.record.timestamp = int64_t(id);
  return d;
}

uint32_t status(const StoreError& e) { return map_store_error_to_status(e).status(); }
uint32_t status(const IngestError& e) { return map_ingest_error_to_status(e).status(); }
uint32_t status(const PurgeError& e) { return map_purge_error_to_status(e).status(); }
uint32_t status(const DeleteWhereError& e) {
  if (const auto* failed = e.as<DeleteWhereError::Delete>()) return status(*failed->source);
  if (const auto* failed = e.as<DeleteWhereError::Purge>()) return status(*failed->source);
  return QE_ERR_INVALID_ARGUMENT;
}
// A maintenance cycle answers its graph and consolidation failures (a
// checkpoint or graph file that could not be written among them) as corrupt.
uint32_t status(const TierMaintenanceError& e) {
  if (const auto* failed = e.as<TierMaintenanceError::Store>()) return status(*failed->source);
  if (e.is<TierMaintenanceError::Graph>() || e.is<TierMaintenanceError::Consolidation>()) return QE_ERR_CORRUPT;
  return QE_ERR_INTERNAL;
}

// Syncs on (barrier), so that every sync of the write paths really happens.
OpenOptions synced_options(AccessMode mode = AccessMode::ReadWrite) {
  OpenOptions options;
  options.access_mode = mode;
  options.durability_mode = 1;
  options.commit_tier = 1;
  return options;
}

class StoreDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Result<std::unique_ptr<Store>, StoreError> try_open(std::shared_ptr<StoreFileSystem> fs,
                                                      OpenOptions options = synced_options()) {
    return open_store(path_, std::move(options), std::move(fs), create_system_clock());
  }
  std::unique_ptr<Store> open(std::shared_ptr<StoreFileSystem> fs = shared_os_file_system(),
                              OpenOptions options = synced_options()) {
    auto opened = try_open(std::move(fs), std::move(options));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  static Result<WriteOutcome, IngestError> write(Store& store, std::vector<WriteDocument> docs) {
    return upsert_documents(store, WriteRequest{read_stamped_epoch_identity(store), std::move(docs)});
  }
  static void write_ok(Store& store, std::vector<WriteDocument> docs) {
    auto written = write(store, std::move(docs));
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  static void seal_ok(Store& store) {
    auto sealed = seal_active_segment(store, nullptr, *store.file_system);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  }
  // The live revision of document `id`, if any.
  static std::optional<uint64_t> revision_of(Store& store, uint64_t id) {
    auto slot = store.active_slot();
    auto snapshot = store.published_snapshot();
    if (!slot.ok() || !snapshot.ok()) return std::nullopt;
    auto current = find_current_revisions(*slot.value().segment, *snapshot.value(), doc_id_from_halves(0, id));
    EXPECT_TRUE(current.ok());
    if (!current.ok() || !current.value().exists) return std::nullopt;
    return current.value().revision;
  }
  // Live rows over the published sealed segments.
  static uint64_t sealed_live_rows(Store& store) {
    uint64_t rows = 0;
    for (const auto& segment : store.published_snapshot().value()->segments->segments) {
      auto alive = read_alive_region(*segment);
      EXPECT_TRUE(alive.ok());
      if (alive.ok()) rows += alive.value().alive.cardinality();
    }
    return rows;
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> found;
    for (const std::string& name : files())
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
    return found;
  }
  // Segment files that the committed manifest does not name.
  std::vector<std::string> unlisted_segment_files() const {
    std::set<std::string> listed;
    auto manifest = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    if (manifest.ok())
      for (const SegmentMeta& meta : manifest.value().segments) listed.insert(format_segment_file_name(meta.id));
    std::vector<std::string> found;
    for (const std::string& name : files())
      if (name.rfind("segment-", 0) == 0 && !listed.contains(name)) found.push_back(name);
    return found;
  }

  std::string root_;
  std::string path_;
};

// ---- a full disk, no descriptors: at every write, sync and rename ----

// One operation under test: `prepare` builds the store and returns the
// revisions acknowledged so far; `run` is the operation, which writes the
// revisions `touched` when it succeeds. Revision 0 stands for "deleted".
struct FaultScenario {
  const char* name;
  std::function<std::map<uint64_t, uint64_t>(Store&)> prepare;
  std::function<uint32_t(Store&)> run;  // the status
  std::map<uint64_t, uint64_t> touched;
  // A failed call may leave its temporary file for the next writable open
  // to remove (the merge and purge writers leave theirs where they are).
  bool leaves_temporaries = false;
  // `prepare` runs once, on a store with a declared epoch, and every case
  // starts from a copy of it; each document stays in exactly one live row.
  bool from_image = false;
  // After a failure the operation runs again, on the same handle unless it
  // waits for a reopen, and after the reopen: it succeeds, resuming or
  // discarding what the failed call left.
  bool repeatable = false;
};

// ---- epochs: the store's own, and a second one it is re-embedded under ----

DeclaredEpoch declared_epoch(const char* model) { return make_fixed_epoch_identity(model, 4, 0); }
EpochIdentity epoch_identity(const char* model) { return epoch_identity_of_declaration(declared_epoch(model)); }

// Documents 1 to 3 sealed under epoch "a", and a copy of their segment that
// joins the manifest under epoch "b", as a host that re-embedded them would
// leave the store.
std::map<uint64_t, uint64_t> two_epochs(Store& store) {
  EXPECT_TRUE(
      upsert_documents(store, WriteRequest{read_stamped_epoch_identity(store), {doc(1, 1), doc(2, 1), doc(3, 1)}})
          .ok());
  EXPECT_TRUE(seal_active_segment(store, nullptr, *store.file_system).ok());
  const auto snapshot = store.published_snapshot().value();
  const SealedSegment& sealed = *snapshot->segments->segments.back();
  SegmentId copy_id = sealed.meta.id;
  copy_id.bytes[0] = 0xbb;
  auto copied = rebuild_segment_postings_from_stored_text(
      *store.file_system, store.path, sealed, copy_id,
      make_lexical_region_builder(std::make_shared<const Tokenizer>(*store.tokenizer)), SyncMode::None,
      SyncMode::None);
  EXPECT_TRUE(copied.ok());
  copied->epoch_id = epoch_identity("b").embedding;
  copied->clustering_key_range = sealed.meta.clustering_key_range;
  Manifest manifest = read_manifest_file(os_file_system(), store.path + "/manifest.qe", UINT64_MAX).value();
  manifest.segments.push_back(copied.value());
  manifest.epochs.push_back(into_epoch_registry_entry(declared_epoch("b")));
  EXPECT_TRUE(write_manifest_file(os_file_system(), store.path, manifest, SyncMode::None, SyncMode::None).ok());
  return {{1, 1}, {2, 1}, {3, 1}};
}

// ---- maintenance fixtures: the fewest rows that get a graph, built cheaply ----

constexpr uint32_t kGraphRows = 30000;

// Documents first..first+count-1 sealed into one segment; returns a sample
// of them as acknowledged (checking all of them per case is slow).
std::map<uint64_t, uint64_t> seal_rows(Store& store, uint64_t first, uint32_t count) {
  for (uint32_t start = 0; start < count; start += 5000) {
    std::vector<WriteDocument> docs;
    for (uint32_t r = start; r < std::min(count, start + 5000); ++r) docs.push_back(doc(first + r, 1));
    EXPECT_TRUE(upsert_documents(store, WriteRequest{read_stamped_epoch_identity(store), std::move(docs)}).ok());
  }
  EXPECT_TRUE(seal_active_segment(store, nullptr, *store.file_system).ok());
  return {{first, 1}, {first + count / 2, 1}, {first + count - 1, 1}};
}

// The block stride of a graph over 4 dimensions with the low-degree profile.
uint64_t graph_stride() { return compute_graph_node_geometry(4, 128, 44).value().stride; }

Result<TierMaintenanceReport, TierMaintenanceError> maintain(Store& store, uint64_t work) {
  return run_tier_maintenance_cycle(store, 600, 0, work);
}

// Moves every graph build checkpoint of the store to its last batch, so that
// the next call finishes a 30,000-row build in one batch. The rows skipped
// stay without edges, which the finished graph tolerates.
void advance_graph_checkpoints(const std::string& store_path) {
  for (auto& entry : stdfs::directory_iterator(store_path)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".graph.checkpoint")) continue;
    auto checkpoint = read_build_checkpoint(os_file_system().read_file(path).value());
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().message();
    checkpoint->header.next_position = checkpoint->header.node_count - checkpoint->header.node_count % 64;
    Bytes image;
    ASSERT_TRUE(encode_build_checkpoint(checkpoint->header, checkpoint->degrees, checkpoint->slots, image).ok());
    ASSERT_TRUE(os_file_system().write_file(path, image).ok());
  }
}

// Documents first..first+count-1 sealed into one segment that is given a
// graph and published, as a finished build would.
std::map<uint64_t, uint64_t> seal_with_graph(Store& store, uint64_t first, uint32_t rows) {
  auto acknowledged = seal_rows(store, first, rows);
  auto snapshot = store.published_snapshot().value();
  const SealedSegment& sealed = *snapshot->segments->segments.back();
  GraphBuildRequest request = graph_testing::test_request(store.path, sealed.meta.id);
  request.target_degree = 32;
  request.max_degree = 44;
  auto built = build_flat_vamana_graph(graph_testing::test_environment(), sealed, request);
  EXPECT_TRUE(built.ok()) << built.error().message();
  SegmentId id = sealed.meta.id;
  id.bytes[0] ^= 0x80;
  auto meta = rewrite_segment_with_graph_region(built->region.bytes, *store.file_system, store.path, sealed, id,
                                                SyncMode::None, SyncMode::None);
  EXPECT_TRUE(meta.ok());
  auto published = publish_maintenance_result(store, sealed.meta.id, meta.value());
  EXPECT_TRUE(published.ok() && published.value());
  return acknowledged;
}

constexpr FsOp kMutatingOps[] = {FsOp::WriteFile,  FsOp::CreateNewFile,  FsOp::TruncateFile,
                                 FsOp::Rename,     FsOp::SyncFile,       FsOp::SyncDirectory,
                                 FsOp::AppendWrite, FsOp::AppendVectored, FsOp::AppendSync};
constexpr FsOp kByteWritingOps[] = {FsOp::WriteFile, FsOp::CreateNewFile, FsOp::AppendWrite, FsOp::AppendVectored};

// Each mutating call the file system saw, as (kind, how many of that kind
// came before it): the failure points of a sweep.
std::vector<std::pair<FsOp, int>> mutating_targets(const RecordingFileSystem& fs) {
  std::vector<std::pair<FsOp, int>> targets;
  std::map<FsOp, int> seen;
  for (const FsEvent& event : fs.events())
    if (std::find(std::begin(kMutatingOps), std::end(kMutatingOps), event.op) != std::end(kMutatingOps))
      targets.emplace_back(event.op, seen[event.op]++);
  return targets;
}

std::vector<FaultScenario> fault_scenarios() {
  auto seal_status = [](Store& store) -> uint32_t {
    auto sealed = seal_active_segment(store, nullptr, *store.file_system);
    return sealed.ok() ? QE_OK : status(sealed.error());
  };
  auto write_status = [](std::vector<WriteDocument> docs) {
    return [docs](Store& store) -> uint32_t {
      auto written = upsert_documents(store, WriteRequest{std::nullopt, docs});
      return written.ok() ? QE_OK : status(written.error());
    };
  };
  auto three_written = [](Store& store) {
    EXPECT_TRUE(upsert_documents(store, WriteRequest{std::nullopt, {doc(1, 1), doc(2, 1), doc(3, 1)}}).ok());
    return std::map<uint64_t, uint64_t>{{1, 1}, {2, 1}, {3, 1}};
  };
  auto three_sealed_one_active = [three_written](Store& store) {
    auto acknowledged = three_written(store);
    EXPECT_TRUE(seal_active_segment(store, nullptr, *store.file_system).ok());
    EXPECT_TRUE(upsert_documents(store, WriteRequest{std::nullopt, {doc(4, 1)}}).ok());
    acknowledged[4] = 1;
    return acknowledged;
  };
  auto nothing_written = [](Store&) { return std::map<uint64_t, uint64_t>{}; };
  // Three sealed segments of two documents each (1 to 6), nothing active.
  auto three_segments = [](Store& store) {
    std::map<uint64_t, uint64_t> acknowledged;
    for (uint64_t first : {1, 3, 5}) {
      EXPECT_TRUE(upsert_documents(store, WriteRequest{std::nullopt, {doc(first, 1), doc(first + 1, 1)}}).ok());
      EXPECT_TRUE(seal_active_segment(store, nullptr, *store.file_system).ok());
      acknowledged[first] = acknowledged[first + 1] = 1;
    }
    return acknowledged;
  };
  auto delete_status = [](Store& store) -> uint32_t {
    const DocId ids[] = {doc_id_from_halves(0, 2), doc_id_from_halves(0, 4)};
    auto deleted = delete_documents(store, ids, {});
    return deleted.ok() ? QE_OK : status(deleted.error());
  };
  auto delete_where_status = [](Store& store) -> uint32_t {
    auto deleted = delete_matching_documents(store, FilterExpr::eq(kTimestampColumnId, TypedValue(int64_t{3})));
    return deleted.ok() ? QE_OK : status(deleted.error());
  };
  auto purge_status = [](Store& store) -> uint32_t {
    const DocId ids[] = {doc_id_from_halves(0, 1), doc_id_from_halves(0, 4)};
    auto admitted = admit_purge_request(store, ids);
    if (!admitted.ok()) return status(admitted.error());
    auto purged = await_physical_purge(store, admitted.value());
    return purged.ok() ? QE_OK : status(purged.error());
  };
  auto merge_status = [](Store& store) -> uint32_t {
    auto merged = merge_sealed_segments(store, create_cancel_state());
    return merged.ok() ? QE_OK : status(merged.error());
  };
  auto reindex_status = [](Store& store) -> uint32_t {
    auto reindexed = reindex_store_text(store);
    return reindexed.ok() ? QE_OK : status(reindexed.error());
  };
  auto partition_drop_status = [](Store& store) -> uint32_t {
    auto dropped = drop_partition_segments(store, 3, 5);
    return dropped.ok() ? QE_OK : status(dropped.error());
  };
  // Maintenance. Phase 1: a 30,000-row segment without graph, after a
  // cycle that built its first 64 rows, moved on to the last batch; a cycle
  // paying for 64 rows finishes the graph.
  auto graph_build_under_way = [](Store& store) {
    auto acknowledged = seal_rows(store, 100, kGraphRows);
    EXPECT_TRUE(maintain(store, 64 * graph_stride()).ok());
    advance_graph_checkpoints(store.path);
    return acknowledged;
  };
  auto maintain_status = [](Store& store) -> uint32_t {
    auto report = maintain(store, 64 * graph_stride());
    return report.ok() ? QE_OK : status(report.error());
  };
  // Consolidation: three small graph segments, and cycles paying for their
  // merge and 64 rows of its graph, or the whole graph.
  auto three_graphs = [](Store& store) {
    std::map<uint64_t, uint64_t> acknowledged;
    for (uint64_t first : {100, 1000, 2000}) acknowledged.merge(seal_with_graph(store, first, 100));
    return acknowledged;
  };
  auto consolidate_status = [](uint64_t graph_bytes) {
    return [graph_bytes](Store& store) -> uint32_t {
      uint64_t bytes = graph_bytes;
      for (const auto& segment : store.published_snapshot().value()->segments->segments)
        bytes += segment->meta.file_size;
      auto report = maintain(store, bytes);
      return report.ok() ? QE_OK : status(report.error());
    };
  };
  // Refinement: cycles paying for the first pass over a 300-row graph, or
  // for 64 rows of it (the pass stops at its checkpoint).
  auto small_graph = [](Store& store) { return seal_with_graph(store, 100, 300); };
  auto refine_status = [](std::optional<uint64_t> units) {
    return [units](Store& store) -> uint32_t {
      const auto& segment = *store.published_snapshot().value()->segments->segments.front();
      auto cost = refinement_pass_cost(RefinementPass::Renumber, segment.meta.row_count, 4, graph_stride(),
                                       segment.meta.file_size);
      auto report = maintain(store, cost->unit_cost * units.value_or(cost->units));
      return report.ok() ? QE_OK : status(report.error());
    };
  };
  auto switch_status = [](Store& store) -> uint32_t {
    auto switched = switch_epoch_alias(store, epoch_identity("b"));
    return switched.ok() ? QE_OK : map_epoch_switch_error_to_status(switched.error()).status();
  };
  auto switched_epochs = [](Store& store) {
    auto acknowledged = two_epochs(store);
    EXPECT_TRUE(switch_epoch_alias(store, epoch_identity("b")).ok());
    return acknowledged;
  };
  auto epoch_drop_status = [](Store& store) -> uint32_t {
    auto dropped = drop_embedding_epoch(store, epoch_identity("a").embedding);
    return dropped.ok() ? QE_OK : map_epoch_switch_error_to_status(dropped.error()).status();
  };
  return {
      {"first log append", nothing_written, write_status({doc(7, 1)}), {{7, 1}}},
      {"seal", three_written, seal_status, {}},
      {"sealed rewrite", three_sealed_one_active, write_status({doc(1, 2), doc(5, 1)}), {{1, 2}, {5, 1}}},
      {"log append", three_written, write_status({doc(6, 1), doc(2, 2)}), {{6, 1}, {2, 2}}},
      {"seal after a rewrite", three_sealed_one_active, seal_status, {}},
      {"delete of sealed rows", three_segments, delete_status, {{2, 0}, {4, 0}}},
      {"delete by filter", three_segments, delete_where_status, {{3, 0}}, true},
      {"physical purge", three_sealed_one_active, purge_status, {{1, 0}, {4, 0}}, true},
      {"merge of sealed segments", three_segments, merge_status, {}, true},
      {"text re-indexing", three_segments, reindex_status, {}},
      {"partition drop", three_segments, partition_drop_status, {{3, 0}, {4, 0}}},
      // The graph and merge writers leave their temporary segment file.
      {"graph build finished and published", graph_build_under_way, maintain_status, {}, true, true, true},
      {"consolidation merge and checkpoints", three_graphs, consolidate_status(64 * graph_stride()), {}, true, true,
       true},
      {"consolidation finished and published", three_graphs, consolidate_status(300 * graph_stride() + 128), {},
       true, true, true},
      {"refinement pass", small_graph, refine_status(std::nullopt), {}, true, true, true},
      {"refinement checkpoint", small_graph, refine_status(64), {}, true, true, true},
      {"epoch alias switch", two_epochs, switch_status, {}, false, true},
      {"epoch drop", switched_epochs, epoch_drop_status, {}, false, true},
  };
}

class FullDiskTest : public StoreDirectory {
 protected:
  // A store from an image declares the epoch its manifest publishes ("a"
  // unless a switch to "b" got that far): maintenance needs a graph profile.
  OpenOptions options_for(const FaultScenario& scenario) const {
    OpenOptions options = synced_options();
    if (!scenario.from_image) return options;
    auto manifest = read_manifest_file(os_file_system(), path_ + "/manifest.qe", UINT64_MAX);
    const bool switched = manifest.ok() && manifest->published_alias == std::optional(epoch_identity("b"));
    options.declared_epoch = declared_epoch(switched ? "b" : "a");
    return options;
  }
  // The store a case starts from, with what it acknowledged: prepared on
  // the spot, or copied from the image prepared once.
  std::unique_ptr<Store> start(const FaultScenario& scenario, std::shared_ptr<RecordingFileSystem> fs,
                               std::map<uint64_t, uint64_t>& acknowledged) {
    const std::string image = root_ + "/image";
    if (scenario.from_image) {
      if (!stdfs::exists(image)) {
        auto store = open(shared_os_file_system(), options_for(scenario));
        if (store == nullptr) return nullptr;
        image_acknowledged_ = scenario.prepare(*store);
        image_live_rows_ = sealed_live_rows(*store);
        EXPECT_TRUE(store->close_store().ok());
        stdfs::copy(path_, image, stdfs::copy_options::recursive);
      }
      stdfs::remove_all(path_);
      stdfs::copy(image, path_, stdfs::copy_options::recursive);
      acknowledged = image_acknowledged_;
      return open(fs, options_for(scenario));
    }
    auto store = open(fs);
    if (store != nullptr) acknowledged = scenario.prepare(*store);
    return store;
  }

  std::map<uint64_t, uint64_t> image_acknowledged_;
  uint64_t image_live_rows_ = 0;
};

TEST_F(FullDiskTest, EveryWriteSyncAndRenameFailsCleanly) {
  for (const FaultScenario& scenario : fault_scenarios()) {
    stdfs::remove_all(root_ + "/image");
    // A clean run lists the operations to break.
    std::vector<std::pair<FsOp, int>> targets;
    {
      auto fs = std::make_shared<RecordingFileSystem>();
      std::map<uint64_t, uint64_t> acknowledged;
      auto store = start(scenario, fs, acknowledged);
      ASSERT_NE(store, nullptr);
      fs->clear();
      ASSERT_EQ(scenario.run(*store), QE_OK) << scenario.name;
      targets = mutating_targets(*fs);
      ASSERT_TRUE(store->close_store().ok());
      stdfs::remove_all(path_);
    }
    ASSERT_GE(targets.size(), 2u) << scenario.name;

    // The third mode writes half of a call's bytes before the disk is full.
    for (const auto& [errnum, after_half] : {std::pair{ENOSPC, false}, {EMFILE, false}, {ENOSPC, true}}) {
      // Rows from an image, slow to set up, run the full-disk modes only.
      if (scenario.from_image && errnum == EMFILE) continue;
      for (const auto& [op, ordinal] : targets) {
        if (after_half && std::find(std::begin(kByteWritingOps), std::end(kByteWritingOps), op) ==
                              std::end(kByteWritingOps))
          continue;
        const std::string where = std::string(scenario.name) + ", " + os_error_text(errnum) +
                                  (after_half ? " after half the bytes" : "") + " at call " +
                                  std::to_string(ordinal) + " of operation " + std::to_string(int(op));
        auto fs = std::make_shared<RecordingFileSystem>();
        std::map<uint64_t, uint64_t> acknowledged;
        auto store = start(scenario, fs, acknowledged);
        ASSERT_NE(store, nullptr) << where;
        if (after_half)
          fs->fail_next_after_half(op, IoError::from_errno(errnum), ordinal);
        else
          fs->fail_next(op, IoError::from_errno(errnum), ordinal);

        const uint32_t code = scenario.run(*store);
        if (code == QE_OK) {
          for (const auto& [id, revision] : scenario.touched) acknowledged[id] = revision;
        } else if (scenario.repeatable && code == QE_ERR_CORRUPT) {
          // A failed graph or checkpoint write inside a maintenance step.
        } else {
          EXPECT_EQ(code, QE_ERR_IO) << where;
        }
        if (!scenario.leaves_temporaries) {
          EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << where;
        } else if (scenario.from_image) {
          // Only the segment writer's: checkpoint and manifest writers
          // remove their temporary when they fail.
          for (const std::string& name : temporary_files())
            EXPECT_TRUE(name.starts_with(".segment-")) << where << ": " << name;
        }
        // Nothing stays held: no lock, no temporary-memory reservation.
        for (PoisonableMutex* mutex : {&store->maintenance_mutex, &store->purge_mutex, &store->state_mutex,
                                       &store->writer_lock_mutex, &store->wal_mutex, &store->active_mutex}) {
          if (mutex->raw().try_lock())
            mutex->raw().unlock();
          else
            ADD_FAILURE() << where << ": a lock is still held";
        }
        EXPECT_EQ(store->accountant->read_counters().value().component_bytes[size_t(MemoryComponent::Temporary)], 0u)
            << where;
        // Unless the store waits for a reopen, the same handle runs the
        // operation again over whatever the failed call left.
        if (scenario.repeatable && code != QE_OK && !store->reopen_required.load()) {
          EXPECT_EQ(scenario.run(*store), QE_OK) << where << ", run again before a reopen";
        }
        (void)store->close_store();
        store.reset();

        // The store opens again, everything acknowledged is there (an
        // unacknowledged write may or may not be), nothing is left behind
        // and the store takes writes.
        auto reopened = open(shared_os_file_system(), options_for(scenario));
        ASSERT_NE(reopened, nullptr) << where;
        for (const auto& [id, revision] : acknowledged) {
          const uint64_t found = revision_of(*reopened, id).value_or(0);
          auto touched = scenario.touched.find(id);
          if (code != QE_OK && touched != scenario.touched.end() && found == touched->second) continue;
          EXPECT_EQ(found, revision) << where << ", document " << id;
        }
        EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << where;
        EXPECT_EQ(unlisted_segment_files(), std::vector<std::string>{}) << where;
        if (scenario.from_image) {
          EXPECT_EQ(sealed_live_rows(*reopened), image_live_rows_) << where;
        }
        if (scenario.repeatable) {
          EXPECT_EQ(scenario.run(*reopened), QE_OK) << where << ", run again";
          EXPECT_EQ(sealed_live_rows(*reopened), image_live_rows_) << where << ", run again";
        }
        write_ok(*reopened, {doc(9, 1)});
        seal_ok(*reopened);
        EXPECT_EQ(revision_of(*reopened, 9), std::optional<uint64_t>(1)) << where;
        ASSERT_TRUE(reopened->close_store().ok());
        reopened.reset();
        stdfs::remove_all(path_);
      }
    }
  }
}

// The open that creates a store with a declared epoch writes its first
// manifest: failed at any write, sync or rename, the open reports it, and
// the next open with the same declaration gives a store stamped with it.
TEST_F(FullDiskTest, ACreatingOpenThatDeclaresAnEpochFailsCleanly) {
  OpenOptions options = synced_options();
  options.declared_epoch = declared_epoch("a");
  std::vector<std::pair<FsOp, int>> targets;
  {
    auto fs = std::make_shared<RecordingFileSystem>();
    auto store = open(fs, options);
    ASSERT_NE(store, nullptr);
    targets = mutating_targets(*fs);
    ASSERT_TRUE(store->close_store().ok());
    stdfs::remove_all(path_);
  }
  ASSERT_GE(targets.size(), 2u);
  for (const bool after_half : {false, true}) {
    for (const auto& [op, ordinal] : targets) {
      if (after_half &&
          std::find(std::begin(kByteWritingOps), std::end(kByteWritingOps), op) == std::end(kByteWritingOps))
        continue;
      const std::string where = std::string(after_half ? "half the bytes, " : "") + "call " +
                                std::to_string(ordinal) + " of operation " + std::to_string(int(op));
      auto fs = std::make_shared<RecordingFileSystem>();
      if (after_half)
        fs->fail_next_after_half(op, IoError::from_errno(ENOSPC), ordinal);
      else
        fs->fail_next(op, IoError::from_errno(ENOSPC), ordinal);
      {
        auto failed = try_open(fs, options);
        if (failed.ok()) {
          ADD_FAILURE() << where << ": the open succeeded";
          (void)failed.value()->close_store();
        } else {
          EXPECT_EQ(status(failed.error()), QE_ERR_IO) << where << ": " << failed.error().message();
        }
      }

      auto reopened = open(shared_os_file_system(), options);
      ASSERT_NE(reopened, nullptr) << where;
      EXPECT_EQ(read_stamped_epoch_identity(*reopened), std::optional(epoch_identity("a"))) << where;
      write_ok(*reopened, {doc(1, 1)});
      ASSERT_TRUE(reopened->close_store().ok());
      reopened.reset();
      stdfs::remove_all(path_);
    }
  }
}

TEST_F(FullDiskTest, SegmentAndManifestFailuresReportTheirOsCause) {
  auto fs = std::make_shared<RecordingFileSystem>();
  auto store = open(fs);
  ASSERT_NE(store, nullptr);
  write_ok(*store, {doc(1, 1)});

  fs->fail_next(FsOp::WriteFile, IoError::from_errno(ENOSPC));  // the segment's temporary file
  auto sealed = seal_active_segment(*store, nullptr, *fs);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().variant(), StoreError::Variant::Segment);
  EXPECT_EQ(status(sealed.error()), QE_ERR_IO);
  EXPECT_NE(sealed.error().message().find("No space left on device (os error 28)"), std::string::npos)
      << sealed.error().message();

  fs->fail_next(FsOp::WriteFile, IoError::from_errno(EMFILE), 1);  // the manifest's temporary file
  sealed = seal_active_segment(*store, nullptr, *fs);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().variant(), StoreError::Variant::Manifest);
  EXPECT_EQ(status(sealed.error()), QE_ERR_IO);
  EXPECT_EQ(sealed.error().kind(), StoreErrorKind::Io);
  // The failed seal left neither its temporary manifest nor its segment.
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  EXPECT_EQ(unlisted_segment_files(), std::vector<std::string>{});
  // The store is still usable: the rows are still active and seal.
  EXPECT_EQ(revision_of(*store, 1), std::optional<uint64_t>(1));
  seal_ok(*store);
  EXPECT_EQ(revision_of(*store, 1), std::optional<uint64_t>(1));
  ASSERT_TRUE(store->close_store().ok());
}

TEST_F(FullDiskTest, ASnapshotAfterAFailedLogAppendGivesTheWritersStickyError) {
  auto fs = std::make_shared<RecordingFileSystem>();
  auto store = open(fs);
  ASSERT_NE(store, nullptr);
  write_ok(*store, {doc(1, 1)});
  fs->fail_next(FsOp::AppendVectored, IoError::from_errno(ENOSPC));
  auto failed = write(*store, {doc(2, 1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(status(failed.error()), QE_ERR_IO);
  auto again = write(*store, {doc(3, 1)});
  ASSERT_FALSE(again.ok());

  auto exported = export_store_snapshot(*store, root_ + "/copy");
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(status(exported.error()), QE_ERR_IO);
  EXPECT_EQ(exported.error().message(), again.error().message());
  EXPECT_FALSE(stdfs::exists(root_ + "/copy"));
  ASSERT_TRUE(store->close_store().ok());
}

// A disk that runs full inside the first vectored append to the log: the
// first `room` bytes reach the file, then the append fails with ENOSPC.
class ShortFirstLogAppendFileSystem final : public ForwardingFileSystem {
 public:
  explicit ShortFirstLogAppendFileSystem(uint64_t room) : room_(room) {}
  Result<std::unique_ptr<AppendFile>, IoError> open_append(std::string_view p) override {
    auto opened = in.open_append(p);
    if (!opened.ok() || !p.ends_with("/wal.qe")) return opened;
    return std::unique_ptr<AppendFile>(new ShortFile(std::move(opened).value(), room_));
  }

 private:
  class ShortFile final : public AppendFile {
   public:
    ShortFile(std::unique_ptr<AppendFile> inner, uint64_t room) : inner_(std::move(inner)), room_(room) {}
    Result<void, IoError> write_all(ByteView bytes) override { return inner_->write_all(bytes); }
    Result<void, IoError> append_vectored(std::span<const ByteView> slices) override {
      Bytes joined;
      for (ByteView slice : slices) joined.insert(joined.end(), slice.begin(), slice.end());
      if (joined.size() <= room_) return inner_->append_vectored(slices);
      QE_TRY_VOID(inner_->write_all(ByteView(joined.data(), room_)));
      return Err(IoError::from_errno(ENOSPC));
    }
    Result<void, IoError> sync(bool full) override { return inner_->sync(full); }

   private:
    std::unique_ptr<AppendFile> inner_;
    uint64_t room_;
  };
  uint64_t room_;
};

// A new store's first write runs out of room inside the log header it
// appends with its records: the write fails, and the store opens again and
// takes writes.
TEST_F(FullDiskTest, AFirstLogAppendCutShortInsideTheHeaderLeavesAStoreThatOpens) {
  for (uint64_t room : {uint64_t{1}, uint64_t{20}, uint64_t{39}}) {
    SCOPED_TRACE(room);
    {
      auto store = open(std::make_shared<ShortFirstLogAppendFileSystem>(room));
      ASSERT_NE(store, nullptr);
      auto failed = write(*store, {doc(1, 1)});
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(status(failed.error()), QE_ERR_IO);
      (void)store->close_store();
    }
    ASSERT_EQ(stdfs::file_size(path_ + "/wal.qe"), room);
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    write_ok(*reopened, {doc(2, 1)});
    ASSERT_TRUE(reopened->close_store().ok());
    reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(revision_of(*reopened, 1), std::nullopt);
    EXPECT_EQ(revision_of(*reopened, 2), std::optional<uint64_t>(1));
    ASSERT_TRUE(reopened->close_store().ok());
    reopened.reset();
    stdfs::remove_all(path_);
  }
}

// ---- allocation failures ----

// Throws std::bad_alloc from the `nth` (0-based) write_file call, as an
// allocator that ran out of address space would from inside a write.
class AllocationFailingFileSystem final : public ForwardingFileSystem {
 public:
  std::atomic<int> throw_at{-1};
  Result<void, IoError> write_file(std::string_view p, ByteView b) override {
    if (throw_at.fetch_sub(1) == 0) throw std::bad_alloc();
    return in.write_file(p, b);
  }
};

class AllocationFailureTest : public StoreDirectory {};

TEST_F(AllocationFailureTest, ASealThatRunsOutOfMemoryLeavesTheStoreUsable) {
  auto fs = std::make_shared<AllocationFailingFileSystem>();
  auto store = open(fs);
  ASSERT_NE(store, nullptr);
  write_ok(*store, {doc(1, 1), doc(2, 1)});
  fs->throw_at = 0;  // the segment image
  auto sealed = seal_active_segment(*store, nullptr, *fs);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(status(sealed.error()), QE_ERR_OUT_OF_MEMORY);
  EXPECT_FALSE(store->reopen_required.load());
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // Nothing is poisoned: the store writes and seals on.
  write_ok(*store, {doc(3, 1)});
  seal_ok(*store);
  for (uint64_t id : {1, 2, 3}) EXPECT_EQ(revision_of(*store, id), std::optional<uint64_t>(1));
  ASSERT_TRUE(store->close_store().ok());
}

TEST_F(AllocationFailureTest, AWriteBeforeItsLogAppendFailsAloneAfterItTheStoreWaitsForAReopen) {
  auto fs = std::make_shared<AllocationFailingFileSystem>();
  auto store = open(fs);
  ASSERT_NE(store, nullptr);
  write_ok(*store, {doc(1, 1), doc(2, 1)});
  seal_ok(*store);

  // The sealed rewrite runs out before the append: nothing is written.
  fs->throw_at = 0;
  auto failed = write(*store, {doc(1, 2)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(status(failed.error()), QE_ERR_OUT_OF_MEMORY);
  // The allocator's refusal does not say how much was asked for.
  EXPECT_EQ(failed.error().message(), "store write allocator rejected an allocation of unknown size");
  EXPECT_FALSE(store->reopen_required.load());
  EXPECT_EQ(revision_of(*store, 1), std::optional<uint64_t>(1));
  write_ok(*store, {doc(1, 2)});
  EXPECT_EQ(revision_of(*store, 1), std::optional<uint64_t>(2));

  // A delete of a sealed document, the same way.
  const DocId two = doc_id_from_halves(0, 2);
  fs->throw_at = 0;
  auto refused = delete_documents(*store, std::span<const DocId>(&two, 1), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(status(refused.error()), QE_ERR_OUT_OF_MEMORY);
  EXPECT_FALSE(store->reopen_required.load());
  EXPECT_EQ(revision_of(*store, 2), std::optional<uint64_t>(1));

  // Out of memory at the manifest, after the append: the write is durable
  // but not installed, so the store waits for the reopen that replays it.
  fs->throw_at = 1;  // the rewritten segment, then the manifest
  failed = write(*store, {doc(2, 2)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(status(failed.error()), QE_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(store->reopen_required.load());
  ASSERT_TRUE(store->close_store().ok());
  store.reset();
  store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(revision_of(*store, 2), std::optional<uint64_t>(2));
  ASSERT_TRUE(store->close_store().ok());
}

// ---- close ----

TEST(CloseLatencyTest, ACloseRacingWritersReturnsLongBeforeItsTimeout) {
  char pattern[] = "/tmp/qe-close-race-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  for (int round = 0; round < 3; ++round) {
    OpenOptions options;
    options.close_timeout = CloseTimeout{20, 0};
    auto opened = open_store(root + "/store" + std::to_string(round), options, shared_os_file_system(),
                             create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<Store> store = std::move(opened).value();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (uint64_t i = 0; !stop.load(); ++i) {
          auto written = upsert_documents(*store, WriteRequest{std::nullopt, {doc(t * 1000000 + i, 1)}});
          if (!written.ok()) break;  // closing or closed
          writes.fetch_add(1);
        }
      });
    }
    while (writes.load() < 64) std::this_thread::yield();

    const auto started = std::chrono::steady_clock::now();
    auto closed = store->close_store();
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    for (std::thread& w : writers) w.join();
    EXPECT_TRUE(closed.ok()) << closed.error().message();
    // Generous: the bug waited out the whole 20 s.
    EXPECT_LT(took, std::chrono::seconds(5)) << "round " << round;
  }
  stdfs::remove_all(root);
}

// ---- the log must continue from the manifest ----

class LogGapTest : public StoreDirectory {
 protected:
  // A manifest from before a seal beside the log rewritten after it: the
  // sealed batch is in neither.
  void make_stale_manifest_beside_newer_log() {
    auto store = open();
    ASSERT_NE(store, nullptr);
    write_ok(*store, {doc(1, 1)});
    seal_ok(*store);
    write_ok(*store, {doc(2, 1), doc(3, 1)});
    const Bytes before = os_file_system().read_file(path_ + "/manifest.qe").value();
    seal_ok(*store);
    write_ok(*store, {doc(4, 1)});
    ASSERT_TRUE(store->close_store().ok());
    ASSERT_TRUE(os_file_system().write_file(path_ + "/manifest.qe", before).ok());
  }
};

TEST_F(LogGapTest, EveryOpenRefusesAndNothingIsDeleted) {
  make_stale_manifest_beside_newer_log();
  const std::set<std::string> on_disk = files();

  for (const AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    auto opened = try_open(shared_os_file_system(), synced_options(mode));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(status(opened.error()), QE_ERR_CORRUPT);
    EXPECT_EQ(opened.error().message(),
              "manifest.qe absorbed the log through sequence 1 but wal.qe starts at sequence 4: the records "
              "between are missing");
    // The segment holding the batch is still there for a repair.
    EXPECT_EQ(files(), on_disk);
  }

  auto report = verify_store(os_file_system(), path_);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report.value().findings.size(), 1u);
  EXPECT_EQ(report.value().findings[0].kind, VerifyFindingKind::StoreConsistency);
  EXPECT_EQ(report.value().findings[0].message,
            "the manifest covers WAL sequences through 1, the WAL starts at sequence 4; the records between are "
            "missing");
}

}  // namespace
}  // namespace qe
