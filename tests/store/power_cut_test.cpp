// Power cuts through a modelled file system (support/power_cut_file_system.h):
// a new store with full syncs writes batches, deletes, purges, seals,
// merges, drops partitions, reindexes text and runs maintenance cycles; the power is cut just before a
// random file call, and the store left by the cut (only what was synced,
// under names whose directories were synced) must open and hold every
// acknowledged change, as written. The call in flight at the cut may have
// taken effect, but only whole: a batch is all there or not at all. In
// half the rounds the power goes again while the store left by the first
// cut opens, and the store the second cut leaves is judged the same way.
//
// Writers on several threads, sharing group commits, are cut the same way.
//
// Two dozen cuts run by default; set QE_POWER_CUT_ROUNDS for more.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/get_documents.h"
#include "query/stored_document.h"
#include "segment/segment_reader.h"
#include "store/deletes.h"
#include "store/physical_purge.h"
#include "store/purge_admission.h"
#include "store/read_view.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "support/power_cut_file_system.h"
#include "tier/maintenance_cycle.h"
#include "tier/merge_sealed.h"
#include "tier/partition_drop.h"
#include "tier/text_reindex.h"

namespace qe {
namespace {

constexpr uint64_t kIds = 16;

// id -> live revision (none: deleted or never written)
using Documents = std::map<uint64_t, std::optional<uint64_t>>;

std::string temporary_directory(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A round's store directory and the directory its cut leaves an image in;
// both go when the round ends.
struct CutDirectories {
  const std::string root = temporary_directory("qe-power-cut");
  const std::string image = temporary_directory("qe-power-cut-image");
  ~CutDirectories() {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(image);
  }
};

// One call of the workload and what it does to the documents once it has
// taken effect.
struct Call {
  enum Kind { Upsert, Delete, Purge, Seal, Merge, Maintain, DropPartition, Reindex } kind = Upsert;
  std::vector<uint64_t> ids;
  uint64_t revision = 0;  // of every document of an upsert
  int64_t start = 0, end = 0;  // the time range a partition drop names
  // Not for partition drops: which documents they take depends on the
  // segments, so the store's own view after the drop stands for it.
  void apply(Documents& documents) const {
    for (uint64_t id : ids) documents[id] = kind == Upsert ? std::optional<uint64_t>(revision) : std::nullopt;  // a purge deletes too
  }
};

// What the upsert of `id` at `revision` writes besides its revision.
std::string text_of(uint64_t id, uint64_t revision) {
  return "doc " + std::to_string(id) + " written at " + std::to_string(revision);
}
std::vector<float> vector_of(uint64_t id, uint64_t revision) {
  return {1.0f, float(id), float(revision % 7), -1.0f};
}

Call pick_call(std::mt19937& rng, uint64_t& revision) {
  Call call;
  const uint32_t roll = rng() % 23;
  call.kind = roll < 11   ? Call::Upsert
              : roll < 15 ? Call::Delete
              : roll < 16 ? Call::Purge
              : roll < 19 ? Call::Seal
              : roll < 20 ? Call::Merge
              : roll < 21 ? Call::Maintain
              : roll < 22 ? Call::DropPartition
                          : Call::Reindex;
  if (call.kind == Call::Upsert || call.kind == Call::Delete || call.kind == Call::Purge) {
    const uint64_t n = 1 + rng() % (call.kind == Call::Upsert ? 5 : 2);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t id = 1 + rng() % kIds;
      if (std::find(call.ids.begin(), call.ids.end(), id) == call.ids.end()) call.ids.push_back(id);
    }
  }
  call.revision = ++revision;
  // Timestamps are revisions: a recent range, which takes the small
  // segments sealed inside it.
  call.start = int64_t(revision) - int64_t(rng() % 60);
  call.end = call.start + 1 + int64_t(rng() % 60);
  return call;
}

bool run_call(Store& store, StoreFileSystem& fs, const Call& call) {
  switch (call.kind) {
    case Call::Upsert: {
      WriteRequest request;
      for (uint64_t id : call.ids) {
        WriteDocument d;
        d.record.id = doc_id_from_halves(0, id);
        d.record.revision = call.revision;
        d.record.timestamp = int64_t(call.revision);
        const std::string text = text_of(id, call.revision);
        d.record.text = Bytes(text.begin(), text.end());
        d.record.vector = vector_of(id, call.revision);
        request.documents.push_back(std::move(d));
      }
      return upsert_documents(store, std::move(request)).ok();
    }
    case Call::Delete:
    case Call::Purge: {
      std::vector<DocId> ids;
      for (uint64_t id : call.ids) ids.push_back(doc_id_from_halves(0, id));
      if (call.kind == Call::Delete) return delete_documents(store, ids, {}).ok();
      auto admitted = admit_purge_request(store, ids);
      return admitted.ok() && await_physical_purge(store, admitted.value()).ok();
    }
    case Call::Seal:
      return seal_active_segment(store, nullptr, fs).ok();
    case Call::Merge:
      return merge_sealed_segments(store, nullptr).ok();
    case Call::Maintain:
      return run_tier_maintenance_cycle(store, 1, 0, uint64_t{1} << 24).ok();
    case Call::DropPartition:
      return drop_partition_segments(store, call.start, call.end).ok();
    case Call::Reindex:
      return reindex_store_text(store).ok();
  }
  return false;
}

// The live revision of every id, and the live rows over all segments (each
// live document must have exactly one).
struct Found {
  Documents documents;
  uint64_t live_rows = 0;
};

std::optional<Found> read_store(Store& store) {
  auto view = pin_read_view(store);
  if (!view.ok()) return std::nullopt;
  Found found;
  bool ok = true;
  for (uint64_t id = 1; id <= kIds && ok; ++id) {
    auto current = find_current_revisions(*view.value().active, *view.value().snapshot, doc_id_from_halves(0, id));
    ok = current.ok();
    if (ok && current.value().exists) found.documents[id] = current.value().revision;
  }
  found.live_rows = view.value().active->row_count() - view.value().active->deleted_rows.size();
  if (view.value().snapshot->segments)
    for (const auto& segment : view.value().snapshot->segments->segments) {
      auto alive = read_alive_region(*segment);
      ok = ok && alive.ok();
      if (alive.ok()) found.live_rows += alive.value().alive.cardinality();
    }
  release_read_view_pin(view.value());
  if (!ok) return std::nullopt;
  return found;
}

// The live documents whose stored text, vector or timestamp is not what
// their revision's upsert wrote, or that cannot be read.
std::vector<std::string> damaged_documents(Store& store, const Documents& live) {
  std::vector<DocId> ids;
  for (const auto& [id, revision] : live) ids.push_back(doc_id_from_halves(0, id));
  auto got = get_documents(store, ids, kIncludeVector | kIncludeText);
  if (!got.ok()) return {"get failed: " + got.error().message()};
  std::vector<std::string> damaged;
  size_t i = 0;
  for (const auto& [id, revision] : live) {
    const std::optional<StoredDocument>& d = got.value().entries[i++];
    if (!d || d->revision != *revision || d->timestamp != int64_t(*revision) || d->text != text_of(id, *revision) ||
        d->vector != vector_of(id, *revision))
      damaged.push_back(std::to_string(id) + "@" + std::to_string(*revision));
  }
  return damaged;
}

Documents live_only(const Documents& documents) {
  Documents live;
  for (const auto& [id, revision] : documents)
    if (revision) live[id] = revision;
  return live;
}

std::string describe(const Documents& documents) {
  std::string out;
  for (const auto& [id, revision] : documents) out += std::to_string(id) + "@" + std::to_string(*revision) + " ";
  return out;
}

TEST(PowerCut, TheStoreLeftByACutOpensWithEveryAcknowledgedChange) {
  run_power_cut_rounds(24, [&](std::mt19937& rng) {
    const CutDirectories directories;
    const std::string &root = directories.root, &image = directories.image;
    ASSERT_FALSE(root.empty() || image.empty());

    auto fs = std::make_shared<PowerCutFileSystem>(root);
    // Mostly within the first calls, where the store is made and first
    // sealed; sometimes deep into a longer history.
    const uint64_t cut_at = 1 + (rng() % 4 == 0 ? rng() % 3000 : rng() % 300);
    fs->cut_power_at(cut_at, image);
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));

    Documents acknowledged;
    std::optional<Documents> in_flight;  // the documents had the call in flight at the cut taken effect
    uint64_t revision = 0;
    auto opened = open_store(root + "/store", full_sync(), fs, create_system_clock());
    if (!fs->cut()) {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
    }
    if (opened.ok()) {
      std::unique_ptr<Store> store = std::move(opened).value();
      for (int n = 0; n < 2000 && !fs->cut(); ++n) {
        const Call call = pick_call(rng, revision);
        ASSERT_TRUE(run_call(*store, *fs, call)) << "call " << n << " failed";
        Documents next = acknowledged;
        if (call.kind == Call::DropPartition) {
          const std::optional<Found> now = read_store(*store);
          ASSERT_TRUE(now.has_value());
          next = now->documents;
        } else {
          call.apply(next);
        }
        if (fs->cut())
          in_flight = std::move(next);
        else
          acknowledged = std::move(next);
      }
      const bool closed = store->close_store().ok();
      if (!fs->cut()) {
        ASSERT_TRUE(closed);
      }
    }
    if (!fs->cut()) fs->cut_power_now(image);
    ASSERT_EQ(fs->unsupported(), "");

    // Half the time the power goes again while that store opens (it cuts
    // a torn log tail, resumes a pending purge, reclaims orphan files):
    // what the second cut leaves must hold the same.
    std::string judged = image, again_image, second_cut = "no second cut";
    if (rng() % 2 == 0) {
      again_image = temporary_directory("qe-power-cut-again");
      ASSERT_FALSE(again_image.empty());
      auto again = std::make_shared<PowerCutFileSystem>(image);
      const uint64_t again_at = 1 + rng() % 40;
      again->cut_power_at(again_at, again_image);
      const std::string again_trace = "cut again before call " + std::to_string(again_at) + " of the reopen";
      SCOPED_TRACE(again_trace);
      auto opened_again = open_store(image + "/store", full_sync(), again, create_system_clock());
      if (!again->cut()) {
        ASSERT_TRUE(opened_again.ok()) << opened_again.error().message();
      }
      if (opened_again.ok()) {
        const bool closed = opened_again.value()->close_store().ok();
        if (!again->cut()) {
          ASSERT_TRUE(closed);
        }
      }
      if (!again->cut()) again->cut_power_now(again_image);
      ASSERT_EQ(again->unsupported(), "");
      judged = again_image;
      second_cut = again_trace;
    }
    SCOPED_TRACE(second_cut);

    // The store left by the cut, on the real file system.
    auto fs_after = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
    auto reopened = open_store(judged + "/store", full_sync(), fs_after, create_system_clock());
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    std::unique_ptr<Store> store = std::move(reopened).value();
    const std::optional<Found> found = read_store(*store);
    ASSERT_TRUE(found.has_value());
    const Documents after = in_flight.value_or(acknowledged);
    const Documents before_live = live_only(acknowledged), after_live = live_only(after);
    EXPECT_TRUE(found->documents == before_live || found->documents == after_live)
        << "found:        " << describe(found->documents)
        << "\nacknowledged: " << describe(before_live) << "\nwith the call in flight: " << describe(after_live);
    EXPECT_EQ(found->live_rows, found->documents.size()) << "a live document in more than one row";
    EXPECT_EQ(damaged_documents(*store, found->documents), std::vector<std::string>());
    ASSERT_TRUE(store->close_store().ok());
    if (!again_image.empty()) std::filesystem::remove_all(again_image);
  });
}

// Writers on several threads share the log's group commits. A write that
// returned before the cut came must be there after it: each writer notes
// its write as acknowledged only when, after the call returned, the power
// was still on. Each writer owns its ids and raises their revisions, so the
// store left by the cut holds, per id, the last acknowledged revision or a
// later one the writer had started.
TEST(PowerCut, ConcurrentWritersKeepEveryWriteAcknowledgedBeforeTheCut) {
  constexpr int kWriters = 4;
  constexpr uint64_t kIdsPerWriter = 4;
  run_power_cut_rounds(12, [&](std::mt19937& rng) {
    const CutDirectories directories;
    const std::string &root = directories.root, &image = directories.image;
    ASSERT_FALSE(root.empty() || image.empty());
    auto fs = std::make_shared<PowerCutFileSystem>(root);
    const uint64_t cut_at = 1 + rng() % 400;
    fs->cut_power_at(cut_at, image);
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));

    // Per writer: id -> (last acknowledged revision, last attempted one).
    std::vector<std::map<uint64_t, std::pair<uint64_t, uint64_t>>> seen(kWriters);
    auto opened = open_store(root + "/store", full_sync(), fs, create_system_clock());
    ASSERT_TRUE(opened.ok() || fs->cut()) << opened.error().message();
    if (opened.ok()) {
      std::unique_ptr<Store> store = std::move(opened).value();
      std::vector<std::thread> writers;
      std::atomic<bool> failed{false};
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w, writer_seed = uint32_t(rng())] {
          std::mt19937 local(writer_seed);
          for (uint64_t revision = 1; revision <= 400 && !fs->cut(); ++revision) {
            std::vector<uint64_t> ids;
            for (uint64_t n = 1 + local() % 3; ids.size() < n;) {
              const uint64_t id = 1 + uint64_t(w) * kIdsPerWriter + local() % kIdsPerWriter;
              if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
            WriteRequest request;
            for (uint64_t id : ids) {
              WriteDocument d;
              d.record.id = doc_id_from_halves(0, id);
              d.record.revision = revision;
              d.record.timestamp = int64_t(revision);
              const std::string text = text_of(id, revision);
              d.record.text = Bytes(text.begin(), text.end());
              d.record.vector = vector_of(id, revision);
              request.documents.push_back(std::move(d));
              seen[w][id].second = revision;
            }
            const bool ok = upsert_documents(*store, std::move(request)).ok();
            if (fs->cut()) break;
            if (!ok) failed = true;
            for (uint64_t id : ids) seen[w][id].first = revision;
          }
        });
      }
      for (std::thread& t : writers) t.join();
      EXPECT_FALSE(failed.load());
      const bool closed = store->close_store().ok();
      ASSERT_TRUE(closed || fs->cut());
    }
    if (!fs->cut()) fs->cut_power_now(image);
    ASSERT_EQ(fs->unsupported(), "");

    auto fs_after = std::shared_ptr<StoreFileSystem>(&os_file_system(), [](auto*) {});
    auto reopened = open_store(image + "/store", full_sync(), fs_after, create_system_clock());
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    std::unique_ptr<Store> store = std::move(reopened).value();
    auto view = pin_read_view(*store);
    ASSERT_TRUE(view.ok());
    for (int w = 0; w < kWriters; ++w)
      for (const auto& [id, revisions] : seen[w]) {
        const auto [acknowledged, attempted] = revisions;
        auto current = find_current_revisions(*view.value().active, *view.value().snapshot, doc_id_from_halves(0, id));
        ASSERT_TRUE(current.ok());
        const uint64_t found = current.value().exists ? current.value().revision : 0;
        EXPECT_TRUE(found >= acknowledged && found <= attempted)
            << "id " << id << ": found revision " << found << ", acknowledged " << acknowledged << ", attempted "
            << attempted;
      }
    release_read_view_pin(view.value());
    ASSERT_TRUE(store->close_store().ok());
  });
}

}  // namespace
}  // namespace qe
