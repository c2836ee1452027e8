// Power cuts through namespace batches, modelled by
// support/power_cut_file_system.h (only what was synced survives, under
// names whose directories were synced). Three stores of one root, opened
// with full syncs, commit batches that write and delete (a delete purges
// after the batch commits) and are sealed now and then; the power is cut
// just before a random file call. What the cut leaves is cleaned as a
// writable open cleans a root, and every store opens: each batch is in all
// of its stores or in none, and every acknowledged batch is there. In half
// the rounds the power goes again during that cleaning and opening.
// Cascaded deletes, committed copy-on-write, are cut the same way.
//
// Two steps of a batch reach the disk around the file system it is given:
// the root cleanup after a delete and the settling of an earlier decision.
// The model sees neither, so a cut leaves the root as if they had not run.
//
// A dozen cuts run by default; set QE_POWER_CUT_ROUNDS for more.
#include <cstdlib>
#include <random>

#include "batch_fixture.h"
#include "namespace/namespace_transaction.h"
#include "namespace/participant_open.h"
#include "namespace/root_cleanup.h"
#include "store/seal.h"
#include "support/power_cut_file_system.h"

namespace qe::namespace_test {
namespace {

const char* const kStores[] = {"a", "b", "c"};
constexpr uint64_t kMaxBatches = 200;

// One store's share of a batch: document k at revision k, and at times a
// delete of a live document.
struct Share {
  std::string store;
  std::optional<uint64_t> deleted;
};

void apply(uint64_t k, const std::vector<Share>& shares, Documents& documents) {
  for (const Share& share : shares) {
    documents[share.store][k] = k;
    if (share.deleted) documents[share.store].erase(*share.deleted);
  }
}

// Two or three of the stores, in name order, a third of them deleting.
std::vector<Share> pick_shares(std::mt19937& rng, const Documents& acknowledged) {
  std::vector<Share> shares;
  const uint32_t left_out = rng() % 4;  // 3: none
  for (uint32_t s = 0; s < 3; ++s) {
    if (s == left_out) continue;
    Share share{kStores[s], std::nullopt};
    const auto live = acknowledged.find(share.store);
    if (live != acknowledged.end() && !live->second.empty() && rng() % 3 == 0) {
      auto it = live->second.begin();
      std::advance(it, rng() % live->second.size());
      share.deleted = it->first;
    }
    shares.push_back(share);
  }
  return shares;
}

std::vector<BatchParticipant> batch_of(uint64_t k, const std::vector<Share>& shares,
                                       std::map<std::string, std::shared_ptr<Store>>& stores) {
  std::vector<BatchParticipant> batch;
  for (const Share& share : shares) {
    BatchParticipant p = participant(share.store, stores[share.store], {batch_doc(k, k)});
    if (share.deleted) p.delete_ids.push_back(doc_id_from_halves(0, *share.deleted));
    batch.push_back(std::move(p));
  }
  return batch;
}

// A round's namespace root and the directory its cuts leave images in;
// both go when the round ends.
struct RoundDirectories {
  RoundDirectories() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(image);
  }
  ScratchDir scratch;
  const std::string root = scratch.at("root"), image = scratch.at("image");
};

// Makes `real` what `image` holds, keeping every directory both have: a
// root's cleanup intent names its directories by device and inode, which a
// power cut leaves as they were.
void restore_in_place(const std::filesystem::path& image, const std::filesystem::path& real) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(real)) {
    const fs::path twin = image / entry.path().filename();
    if (!fs::exists(twin) || fs::is_directory(twin) != entry.is_directory()) fs::remove_all(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(image)) {
    const fs::path target = real / entry.path().filename();
    if (entry.is_directory()) {
      fs::create_directories(target);
      restore_in_place(entry.path(), target);
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

TEST(NamespacePowerCut, EveryAcknowledgedBatchSurvivesInAllItsStoresAndNoneIsHalfThere) {
  install_namespace_open_support();
  run_power_cut_rounds(12, [&](std::mt19937& rng) {
    const RoundDirectories directories;
    const std::string &root = directories.root, &image = directories.image;

    auto fs = std::make_shared<PowerCutFileSystem>(root);
    const uint64_t cut_at = 1 + (rng() % 4 == 0 ? rng() % 2000 : rng() % 300);
    fs->cut_power_at(cut_at, image + "/root");
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));

    Documents acknowledged;
    std::optional<std::pair<uint64_t, std::vector<Share>>> in_flight;
    std::map<std::string, std::shared_ptr<Store>> stores;
    bool opened_all = true;
    for (const char* name : kStores) {
      auto opened = open_store(root + "/" + name, full_sync(), fs, create_system_clock());
      if (!opened.ok()) {
        ASSERT_TRUE(fs->cut()) << opened.error().message();
        opened_all = false;
        break;
      }
      stores[name] = std::shared_ptr<Store>(std::move(opened).value());
    }
    for (uint64_t k = 1; opened_all && k <= kMaxBatches && !fs->cut(); ++k) {
      if (rng() % 8 == 0) {
        const std::string name = kStores[rng() % 3];
        ASSERT_TRUE(seal_active_segment(*stores[name], nullptr, *fs).ok() || fs->cut()) << "seal of " << name;
        continue;
      }
      const std::vector<Share> shares = pick_shares(rng, acknowledged);
      auto done = run_namespace_batch(*fs, root, batch_of(k, shares, stores), {});
      if (fs->cut()) {
        in_flight.emplace(k, shares);
        break;
      }
      ASSERT_TRUE(done.ok()) << "batch " << k << ": " << done.error().message();
      apply(k, shares, acknowledged);
    }
    for (auto& [name, store] : stores) {
      const bool closed = store->close_store().ok();
      if (!fs->cut()) {
        ASSERT_TRUE(closed) << name;
      }
    }
    stores.clear();
    if (!fs->cut()) fs->cut_power_now(image + "/root");
    ASSERT_EQ(fs->unsupported(), "");

    // What the cut left, on the real file system in the root's place (a
    // participant's identity comes from the root's path).
    restore_in_place(image + "/root", root);

    // Half the time the power goes again while the root is cleaned and the
    // stores open (they adopt a committed batch, finish its purge): what
    // the second cut leaves must hold the same.
    std::string second_cut = "no second cut";
    if (rng() % 2 == 0) {
      auto again = std::make_shared<PowerCutFileSystem>(root);
      const uint64_t again_at = 1 + rng() % 60;
      again->cut_power_at(again_at, image + "/again");
      second_cut = "cut again before call " + std::to_string(again_at) + " of the reopen";
      SCOPED_TRACE(second_cut);
      auto cleaned = run_namespace_root_cleanup(*again, root);
      ASSERT_TRUE(cleaned.ok() || again->cut()) << cleaned.error().message();
      for (const char* name : kStores) {
        if (again->cut()) break;
        auto opened = open_store(root + "/" + name, full_sync(), again, create_system_clock());
        ASSERT_TRUE(opened.ok() || again->cut()) << name << ": " << opened.error().message();
        if (opened.ok()) {
          const bool closed = opened.value()->close_store().ok();
          ASSERT_TRUE(closed || again->cut()) << name;
        }
      }
      if (!again->cut()) again->cut_power_now(image + "/again");
      ASSERT_EQ(again->unsupported(), "");
      restore_in_place(image + "/again", root);
    }
    SCOPED_TRACE(second_cut);

    // Cleaned as a writable open cleans a root.
    auto cleaned = run_namespace_root_cleanup(root);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
    Documents found;
    for (const char* name : kStores) {
      auto opened = open_shared(root + "/" + name, nullptr);
      ASSERT_TRUE(opened.ok()) << name << ": " << opened.error().message();
      for (uint64_t k = 1; k <= kMaxBatches; ++k)
        if (const auto revision = revision_of(*opened.value(), k)) found[name][k] = *revision;
      ASSERT_TRUE(opened.value()->close_store().ok()) << name;
    }
    Documents after = acknowledged;
    if (in_flight) apply(in_flight->first, in_flight->second, after);
    const auto without_empty = [](Documents d) {
      std::erase_if(d, [](const auto& entry) { return entry.second.empty(); });
      return d;
    };
    found = without_empty(found);
    EXPECT_TRUE(found == without_empty(acknowledged) || found == without_empty(after))
        << "found:\n" << describe(found) << "acknowledged:\n" << describe(acknowledged)
        << "with the batch in flight:\n" << describe(after);
  });
}

// Cascaded deletes commit copy-on-write: each participant is copied into a
// transaction directory, its deletes applied and sealed there, and one
// rename of the root's route table switches every name to its copy. Cut
// anywhere in that, the stores the routes reach hold every acknowledged
// delete, and the delete in flight in all of its stores or in none.
TEST(NamespacePowerCut, EveryAcknowledgedCascadeDeleteSurvivesAndNoneIsHalfThere) {
  install_namespace_open_support();
  constexpr uint64_t kSeeded = 12;
  run_power_cut_rounds(12, [&](std::mt19937& rng) {
    const RoundDirectories directories;
    const std::string &root = directories.root, &image = directories.image;
    Documents acknowledged;
    for (const char* name : kStores) {
      auto opened = open_store(root + "/" + name, full_sync(), shared_os_file_system(), create_system_clock());
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      WriteRequest request;
      for (uint64_t id = 1; id <= kSeeded; ++id) {
        request.documents.push_back(batch_doc(id, 1));
        acknowledged[name][id] = 1;
      }
      ASSERT_TRUE(upsert_documents(*opened.value(), std::move(request)).ok());
      ASSERT_TRUE(opened.value()->close_store().ok());
    }

    auto fs = std::make_shared<PowerCutFileSystem>(root);
    const uint64_t cut_at = 1 + rng() % 800;
    fs->cut_power_at(cut_at, image + "/root");
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));
    std::optional<Documents> in_flight;
    for (int cascade = 0; cascade < 16 && !fs->cut(); ++cascade) {
      // One to three stores, each deleting one of its live documents.
      std::vector<BatchParticipant> participants;
      Documents next = acknowledged;
      for (const char* name : kStores) {
        auto& live = next[name];
        if (live.empty() || rng() % 3 == 0) continue;
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        BatchParticipant p;
        p.name = name;
        p.options = full_sync();
        p.delete_ids.push_back(doc_id_from_halves(0, it->first));
        live.erase(it);
        participants.push_back(std::move(p));
      }
      if (participants.empty()) continue;
      auto done = run_namespace_transaction(fs, root, std::move(participants), DeleteCascadeTransaction{});
      if (fs->cut()) {
        in_flight = std::move(next);
        break;
      }
      ASSERT_TRUE(done.ok()) << "cascade " << cascade << ": " << done.error().message();
      acknowledged = std::move(next);
    }
    if (!fs->cut()) fs->cut_power_now(image + "/root");
    ASSERT_EQ(fs->unsupported(), "");

    // What the cut left, in the root's place, cleaned as a writable open
    // cleans a root; each name opened where its route leads.
    restore_in_place(image + "/root", root);
    auto cleaned = run_namespace_root_cleanup(root);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
    Documents found;
    for (const char* name : kStores) {
      auto opened = open_store_for_namespace_batch(root + "/" + name, full_sync());
      ASSERT_TRUE(opened.ok()) << name << ": " << opened.error().message();
      found[name];
      for (uint64_t id = 1; id <= kSeeded; ++id)
        if (const auto revision = revision_of(*opened.value(), id)) found[name][id] = *revision;
      ASSERT_TRUE(opened.value()->close_store().ok()) << name;
    }
    const Documents after = in_flight.value_or(acknowledged);
    EXPECT_TRUE(found == acknowledged || found == after)
        << "found:\n" << describe(found) << "acknowledged:\n" << describe(acknowledged)
        << "with the cascade in flight:\n" << describe(after);
  });
}

}  // namespace
}  // namespace qe::namespace_test
