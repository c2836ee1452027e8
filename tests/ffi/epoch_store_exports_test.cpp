// qe_epoch_current, qe_epoch_switch_alias, qe_epoch_drop and qe_reindex_text
// on real stores. A store of two embedding epochs is built as a host would
// after re-embedding: the segments of a second store, written under the new
// epoch, join the first store's manifest with their registry entry. The
// switch and the drop also run through power cuts (see
// support/power_cut_file_system.h).
#include <stdlib.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "c_store_fixture.h"
#include "epoch_request.h"
#include "fts/lexical_region_support.h"
#include "segment/segment_writer.h"
#include "ffi_test_support.h"
#include "handle_registry.h"
#include "manifest/manifest_file.h"
#include "qe.h"
#include "segment/segment_reader.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"
#include "epoch/epoch_alias_switch.h"
#include "epoch/epoch_drop.h"
#include "support/power_cut_file_system.h"
#include "sys/bytes.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
using test::epoch_record;
using test::last_error;

// A document as the store builders need it: the id also feeds the timestamp, the text and the
// first vector component. {3} means document 3 at revision 1, and {3, 2} the same document at
// revision 2, so two epochs can be made to differ in a revision alone.
struct Version {
  uint64_t id;
  uint64_t revision = 1;
};
using Batches = std::vector<std::vector<Version>>;

// Goes through the request decoder instead of filling the struct by hand, so the declaration a
// store is opened with comes from the same epoch_record() that switch_to() and drop() pass to the
// exports. The model must decode, since value() is taken unchecked.
DeclaredEpoch declared(const char* model) {
  qe_epoch_request e = epoch_record(model);
  return decode_epoch_request(&e).value();
}

EpochIdentity identity(const char* model) { return epoch_identity_of_declaration(declared(model)); }

std::string hex(uint64_t v) { return format_hex64(v); }

// Reads the manifest from disk and not from the open store, so a test sees what was really
// committed. A failed read is recorded as a test failure and yields an empty manifest, and the
// caller carries on with that.
Manifest read_manifest(const std::string& dir) {
  auto m = read_manifest_file(*shared_os_file_system(), dir + "/manifest.qe", UINT64_MAX);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? m.value() : Manifest{};
}

// Compares directories by file name only. A file rewritten in place does not show here, which is
// why tests also look at the manifest's generation.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class EpochStoreExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside the string it is given, so it needs a writable copy, and the
    // finished name is read back from the same buffer.
    std::string pattern = (fs::temp_directory_path() / "qe-epoch-exports-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The handle is closed before its directory is removed. Zero means there is nothing to close.
    if (handle_ != 0) {
      EXPECT_EQ(qe_close(handle_), QE_OK);
    }
    fs::remove_all(root_);
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it. A
  // null `model` opens the store without declaring an epoch.
  static std::shared_ptr<Store> open(const std::string& dir, const char* model, bool read_only = false,
                                     uint64_t memory_budget = kUnlimitedBudget) {
    OpenOptions options;
    if (model) options = set_open_epoch_declaration(options, declared(model));
    if (read_only) options.access_mode = AccessMode::ReadOnly;
    options.memory_budget = memory_budget;
    auto opened = open_store(dir, options, shared_os_file_system(), create_system_clock());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::shared_ptr<Store>(std::move(opened).value()) : nullptr;
  }

  // Each batch written (with text) and sealed on its own.
  static void write_sealed(Store& store, const char* model, const Batches& batches) {
    // Every batch ends in its own seal, so the batches set the segment layout: {{{1}}, {{2}, {3}}}
    // gives one segment with document 1 and one with documents 2 and 3. A failed ASSERT leaves
    // only this function, not the calling test.
    for (const std::vector<Version>& batch : batches) {
      std::vector<WriteDocument> docs;
      for (const Version& v : batch) {
        WriteDocument d;
        d.record.id = doc_id_from_halves(0, v.id);
        d.record.revision = v.revision;
        d.record.timestamp = static_cast<int64_t>(v.id);
        d.record.vector = {float(v.id), 1.0f, -2.0f, 0.25f};
        // The text depends on the id alone, so a document reads the same under both epochs. It has
        // to be stored, because build_two_epochs() rebuilds the postings of copied segments from
        // it.
        const std::string text = "running foxes number " + std::to_string(v.id);
        d.record.text = std::vector<uint8_t>(text.begin(), text.end());
        docs.push_back(std::move(d));
      }
      auto written = upsert_documents(store, WriteRequest{model ? std::optional(identity(model)) : std::nullopt,
                                                          std::move(docs)});
      ASSERT_TRUE(written.ok()) << written.error().message();
      auto sealed = seal_active_segment(store, nullptr, *store.file_system);
      ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    }
  }

  // Opens `dir` under `model` behind handle_.
  void open_handle(const std::string& dir, const char* model, bool read_only = false,
                   uint64_t memory_budget = kUnlimitedBudget) {
    // store_ stays set beside the registered handle, so a test can call the exports through
    // handle_ and look into the same Store directly. A test that needs the store gone has to let
    // go of both.
    store_ = open(dir, model, read_only, memory_budget);
    ASSERT_TRUE(store_);
    auto h = register_handle(store_, model ? std::optional(identity(model)) : std::nullopt);
    ASSERT_TRUE(h.ok());
    handle_ = h.value();
  }

  // root_/a: documents 1, 2 and 3 (revision 1, one segment) under epoch
  // "a", joined by the segments of `b_batches` written under epoch "b".
  void build_two_epochs(const Batches& b_batches) {
    const std::string a = root_ + "/a", b = root_ + "/b";
    {
      // Both stores are sealed and closed before their manifests are read and edited, so no open
      // store is working from a manifest that changes under it.
      auto store = open(a, "a");
      ASSERT_TRUE(store);
      write_sealed(*store, "a", {{{1}, {2}, {3}}});
      ASSERT_TRUE(store->close_store().ok());
      store = open(b, "b");
      ASSERT_TRUE(store);
      write_sealed(*store, "b", b_batches);
      ASSERT_TRUE(store->close_store().ok());
    }
    // The second store's segments are copied over under ids of their own
    // (both stores number their segments alike).
    Manifest ma = read_manifest(a), mb = read_manifest(b);
    // The copied segments keep b's epoch id, so the registry entry for that epoch has to come with
    // them. at(0) throws if store b recorded no epoch.
    ma.epochs.push_back(mb.epochs.at(0));
    // The segments are not copied byte for byte: the routine used below derives their postings
    // anew from the stored text, and so needs a tokenizer.
    const LexicalRegionBuilder builder =
        make_lexical_region_builder(std::make_shared<const Tokenizer>(make_tokenizer(builtin_tokenizer_config(0))));
    for (const SegmentMeta& s : mb.segments) {
      auto segment = open_segment_file(*shared_os_file_system(), b + "/" + format_segment_file_name(s.id), s.id);
      ASSERT_TRUE(segment.ok());
      SegmentId copy_id = s.id;
      // Only the first byte is replaced. The other fifteen keep whatever tells b's segments apart
      // from each other, while the new first byte keeps them off the id of a's own segment.
      copy_id.bytes[0] = 0xbb;
      auto copied = rebuild_segment_postings_from_stored_text(*shared_os_file_system(), a, *segment.value(), copy_id,
                                                              builder, SyncMode::None, SyncMode::None);
      ASSERT_TRUE(copied.ok()) << copied.error().message();
      // The epoch id is carried over by hand, along with the clustering key range. It ties the
      // segment to the registry entry added above, and the power-cut test uses it to tell a's
      // segment from b's.
      copied.value().epoch_id = s.epoch_id;
      copied.value().clustering_key_range = s.clustering_key_range;
      ma.segments.push_back(copied.value());
    }
    // The merged manifest must not fall behind either source. If a stood at generation 2 and b,
    // with more seals, at 3, the result is 3, and the next commit takes 4.
    ma.generation = std::max(ma.generation, mb.generation);
    // Nothing here has to survive a power cut, so the syncs are skipped. Epoch "a" stays the
    // published one, and the handle is opened under it.
    ASSERT_TRUE(write_manifest_file(*shared_os_file_system(), a, ma, SyncMode::None, SyncMode::None).ok());
    open_handle(a, "a");
  }

  // The result is cleared on every call because tests pass the same record again and again, and
  // values left from an earlier call could satisfy a later check. `dims` has to fit the store
  // under test: 4 for the stores built here, 2 for the one opened through the C helpers.
  qe_status switch_to(const char* model, qe_epoch_switch_result& r, uint32_t dims = 4) {
    qe_epoch_request e = epoch_record(model, dims);
    r = qe_epoch_switch_result{};
    r.abi_size = sizeof(r);
    return qe_epoch_switch_alias(handle_, &e, &r);
  }
  qe_status drop(const char* model, qe_epoch_drop_result& r, uint32_t dims = 4) {
    qe_epoch_request e = epoch_record(model, dims);
    r = qe_epoch_drop_result{};
    r.abi_size = sizeof(r);
    return qe_epoch_drop(handle_, &e, &r);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // call the test goes on with whatever the zeroed record then holds.
  EpochIdentity current() {
    alignas(8) qe_epoch_identity_result r{};
    r.abi_size = sizeof(r);
    EXPECT_EQ(qe_epoch_current(handle_, &r), QE_OK) << last_error(handle_);
    return {r.embedding, r.tokenizer};
  }

  std::string root_;
  std::shared_ptr<Store> store_;
  // 0 means no open handle. A test that closes the handle itself sets this back to 0, or
  // TearDown() would close it a second time.
  uint64_t handle_ = 0;
};

TEST_F(EpochStoreExportsTest, SwitchThenDropTheOldEpoch) {
  // Epoch b holds the same three documents at revision 1 as epoch a, but in two segments instead
  // of one. The switch compares revisions, not segment layout, so b counts as complete.
  build_two_epochs({{{1}}, {{2}, {3}}});
  const EpochIdentity a = identity("a"), b = identity("b");
  const std::string dir = root_ + "/a";
  const uint64_t g0 = read_manifest(dir).generation;
  EXPECT_EQ(current(), a);

  alignas(8) qe_epoch_switch_result s{};
  // Switching to the alias that is already published succeeds without a commit: `switched` is 0
  // and the generation stays at g0, both in the result and on disk.
  ASSERT_EQ(switch_to("a", s), QE_OK) << last_error(handle_);
  EXPECT_EQ(s.switched, 0u);
  EXPECT_EQ(s.generation, g0);
  EXPECT_EQ(read_manifest(dir).generation, g0);  // nothing written

  ASSERT_EQ(switch_to("b", s), QE_OK) << last_error(handle_);
  EXPECT_EQ(s.switched, 1u);
  EXPECT_EQ(s.generation, g0 + 1);
  EXPECT_EQ((EpochIdentity{s.previous_embedding, s.previous_tokenizer}), a);
  EXPECT_EQ((EpochIdentity{s.target_embedding, s.target_tokenizer}), b);
  EXPECT_EQ(current(), b);
  EXPECT_EQ(read_manifest(dir).published_alias, b);
  // Two is b's segment count. The segment of a is still listed in the manifest and still on disk,
  // but the published snapshot no longer maps it.
  EXPECT_EQ(store_->published_snapshot().value()->segments->segments.size(), 2u);

  alignas(8) qe_epoch_drop_result d{};
  // The published epoch cannot be dropped, so a host has to switch away from an epoch before
  // dropping it.
  ASSERT_EQ(drop("b", d), QE_ERR_EPOCH_PUBLISHED);
  EXPECT_EQ(last_error(handle_), "published embedding epoch " + hex(b.embedding) + " cannot be dropped");

  alignas(8) uint64_t view = 0;
  // An open snapshot blocks the removal of segment files, even for an epoch that is no longer
  // published. Once the view is closed, the same drop goes through below.
  ASSERT_EQ(qe_open_snapshot(handle_, &view), QE_OK) << last_error(handle_);
  EXPECT_EQ(drop("a", d), QE_ERR_STORE_BUSY);
  EXPECT_EQ(last_error(handle_), "close open snapshots before physical removal");
  ASSERT_EQ(qe_close(view), QE_OK);

  // Index 0 is a's segment, because build_two_epochs() appends b's after it. Its size and id are
  // saved now, since the drop takes the entry out of the manifest.
  const SegmentMeta a_segment = read_manifest(dir).segments.at(0);
  ASSERT_EQ(drop("a", d), QE_OK) << last_error(handle_);
  // The switch took g0 + 1 and the drop takes g0 + 2, which also shows that the two refused drops
  // committed nothing in between.
  EXPECT_EQ(d.generation, g0 + 2);
  EXPECT_EQ(d.removed_segments, 1u);
  EXPECT_EQ(d.removed_bytes, a_segment.file_size);
  EXPECT_FALSE(fs::exists(dir + "/" + format_segment_file_name(a_segment.id)));
  const Manifest after = read_manifest(dir);
  EXPECT_EQ(after.segments.size(), 2u);
  EXPECT_EQ(after.epochs.size(), 2u);  // the registry keeps the dropped epoch

  // What decides is whether the epoch still has segments, not whether the registry knows it: the
  // entry of a is still there, yet a second drop finds nothing to remove.
  ASSERT_EQ(drop("a", d), QE_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(handle_), "embedding epoch " + hex(a.embedding) + " has no retained segments");
}

// The kept segments are mapped before the drop commits: a store whose memory
// budget cannot hold the next snapshot beside the published one refuses the
// drop with nothing changed and stays writable.
TEST_F(EpochStoreExportsTest, ADropOverTheMemoryBudgetChangesNothing) {
  build_two_epochs({{{1}}});
  const std::string dir = root_ + "/a";
  // The budget for the second opening is exactly what the first one used. The store therefore
  // opens again, but has no room for a second snapshot beside the published one.
  const uint64_t opened_bytes = store_->accountant->read_counters().value().total_bytes;
  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = 0;
  open_handle(dir, "a", false, opened_bytes);
  const Manifest before = read_manifest(dir);

  alignas(8) qe_epoch_drop_result d{};
  ASSERT_EQ(drop("b", d), QE_ERR_BUDGET_EXCEEDED) << last_error(handle_);
  EXPECT_EQ(read_manifest(dir), before);
  // An unchanged manifest alone would not show that a segment file had already been deleted, so
  // the files are checked as well.
  for (const SegmentMeta& s : before.segments) EXPECT_TRUE(fs::exists(dir + "/" + format_segment_file_name(s.id)));
  EXPECT_FALSE(store_->reopen_required.load());
}

// A switch to the new epoch, a drop of the old one and a sealed write under
// the new one, with the power cut before a random file call: the store left
// opens, names only segment files it has, and shows every acknowledged step
// whole (the step in flight may show or not).
TEST_F(EpochStoreExportsTest, APowerCutLeavesEveryAcknowledgedSwitchDropAndWriteWhole) {
  run_power_cut_rounds(16, [&](std::mt19937& rng) {
    // All rounds share one root directory, so the stores and the image of the previous round have
    // to go before new ones are built.
    for (const char* left : {"a", "b", "image"}) fs::remove_all(root_ + "/" + left);
    build_two_epochs({{{1}}, {{2}, {3}}});
    // The store is opened again below through the power-cut file system, so the instance that
    // build_two_epochs() left open on the same directory is closed and released first.
    ASSERT_EQ(qe_close(handle_), QE_OK);
    handle_ = 0;
    store_.reset();

    const std::string dir = root_ + "/a", image = root_ + "/image";
    // Noted before the run, because after a completed drop no segment is left to read a's epoch id
    // from. The front segment is a's.
    const std::optional<uint64_t> a_epoch = read_manifest(dir).segments.front().epoch_id;
    auto cut_fs = std::make_shared<PowerCutFileSystem>(dir);
    // Gives a call number from 1 to 40: a random value of 40 gives 1, and 79 gives 40. If the run
    // makes fewer calls than that, the cut has not happened by the end and is made by hand after
    // the store is closed.
    const uint64_t cut_at = 1 + rng() % 40;
    cut_fs->cut_power_at(cut_at, image);
    SCOPED_TRACE("cut before call " + std::to_string(cut_at));
    int acknowledged = 0;  // steps: 1 switched, 2 dropped, 3 written and sealed
    {
      auto opened = open_store(dir, set_open_epoch_declaration(full_sync(), declared("a")), cut_fs,
                               create_system_clock());
      // The cut may fall within the opening itself. That is the only excuse for a failed open, and
      // the round then goes on with no step acknowledged.
      ASSERT_TRUE(opened.ok() || cut_fs->cut()) << opened.error().message();
      if (opened.ok()) {
        Store& store = *opened.value();
        // The order of the steps matters: a can be dropped only once b is published, and the write
        // comes under b. Step 3 counts as done only when both the write and the seal succeed,
        // since the check below looks for a segment.
        const auto step = [&](int n) {
          if (n == 1) return switch_epoch_alias(store, identity("b")).ok();
          if (n == 2) return drop_embedding_epoch(store, identity("a").embedding).ok();
          WriteDocument d;
          d.record.id = doc_id_from_halves(0, 4);
          d.record.revision = 1;
          d.record.vector = {4.0f, 1.0f, -2.0f, 0.25f};
          return upsert_documents(store, WriteRequest{identity("b"), {d}}).ok() &&
                 seal_active_segment(store, nullptr, *cut_fs).ok();
        };
        for (int n = 1; n <= 3 && !cut_fs->cut(); ++n) {
          const bool done = step(n);
          // A step during which the power went is not counted, even if it returned true. The check
          // at the end allows for it by accepting one step more than was acknowledged.
          if (cut_fs->cut()) break;
          ASSERT_TRUE(done) << "step " << n;
          acknowledged = n;
        }
        const bool closed = store.close_store().ok();
        ASSERT_TRUE(closed || cut_fs->cut());
      }
    }
    // Makes sure there is an image to check when the run ended before the chosen call. All three
    // steps are acknowledged then, so the image has to show state 3.
    if (!cut_fs->cut()) cut_fs->cut_power_now(image);
    ASSERT_EQ(cut_fs->unsupported(), "");

    const Manifest m = read_manifest(image);
    // An alias that is not set counts as not switched, because the store started out under a. The
    // image is then opened under the epoch it publishes itself.
    const bool switched = m.published_alias == std::optional(identity("b"));
    auto reopened = open_store(image, set_open_epoch_declaration(OpenOptions{}, declared(switched ? "b" : "a")),
                               shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    ASSERT_TRUE(reopened.value()->close_store().ok());
    // Checks one direction only: a listed segment must have its file. A file left behind that the
    // manifest does not name passes.
    for (const SegmentMeta& s : m.segments)
      EXPECT_TRUE(fs::exists(image + "/" + format_segment_file_name(s.id))) << format_segment_file_name(s.id);
    const bool has_a = std::any_of(m.segments.begin(), m.segments.end(),
                                   [&](const SegmentMeta& s) { return s.epoch_id == a_epoch; });
    // What each step leaves: the alias, the old epoch's segment, the new one.
    const int seen = !switched ? 0 : has_a ? 1 : m.segments.size() == 2 ? 2 : 3;
    EXPECT_TRUE(seen == acknowledged || seen == acknowledged + 1)
        << "acknowledged " << acknowledged << ", found alias " << (switched ? "b" : "a") << ", "
        << (has_a ? "" : "no ") << "segment of a, " << m.segments.size() << " segments";
  });
}

TEST_F(EpochStoreExportsTest, SwitchRefusals) {
  build_two_epochs({{{1}}, {{2}, {3, 2}}});  // document 3 at another revision
  const EpochIdentity b = identity("b"), c = identity("c");
  const uint64_t g0 = read_manifest(root_ + "/a").generation;
  alignas(8) qe_epoch_switch_result s{};
  // Document 3 is at revision 1 in a and at revision 2 in b. That one difference counts on both
  // sides: 3 at 1 is missing from the target, and 3 at 2 is unexpected there.
  ASSERT_EQ(switch_to("b", s), QE_ERR_EPOCH_INCOMPLETE);
  EXPECT_EQ(last_error(handle_), "epoch alias (" + hex(b.embedding) + ", " + hex(b.tokenizer) +
                                     ") is incomplete: 1 published revisions missing and 1 unexpected target "
                                     "revisions");
  // Nothing was ever written under epoch c, so this is a target without segments, which is a
  // different refusal from an incomplete one.
  ASSERT_EQ(switch_to("c", s), QE_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(handle_),
            "epoch alias (" + hex(c.embedding) + ", " + hex(c.tokenizer) + ") has no retained segment set");
  EXPECT_EQ(read_manifest(root_ + "/a").generation, g0);
  EXPECT_EQ(current(), identity("a"));

  // Unsealed rows stop both operations before anything else.
  std::vector<WriteDocument> docs(1);
  docs[0].record.id = doc_id_from_halves(0, 9);
  docs[0].record.revision = 1;
  docs[0].record.vector = {1, 2, 3, 4};
  ASSERT_TRUE(upsert_documents(*store_, WriteRequest{identity("a"), std::move(docs)}).ok());
  // Epoch b is still incomplete, as the first call showed. Getting the unsealed error now proves
  // that this check comes first.
  ASSERT_EQ(switch_to("b", s), QE_ERR_UNSEALED_WRITES);
  // rfind with position 0 tests whether the message starts with this text. The log position that
  // follows is left open.
  EXPECT_EQ(last_error(handle_).rfind("epoch transition requires a sealed WAL: active rows 1, manifest absorbed through ", 0),
            0u)
      << last_error(handle_);
  alignas(8) qe_epoch_drop_result d{};
  EXPECT_EQ(drop("b", d), QE_ERR_UNSEALED_WRITES);
}

// Deleting documents that only sealed segments hold leaves no active row
// behind; the seal after it still absorbs the delete's record, so the sealed
// store can switch and drop, and a reopen finds the delete applied once.
TEST_F(EpochStoreExportsTest, SealAfterDeletingSealedDocumentsAbsorbsTheLog) {
  const std::string dir = root_ + "/c";
  const qe_epoch_request epoch = epoch_record("a", 2);
  handle_ = test::open_c_store(dir, 0, QE_OK, &epoch);
  ASSERT_NE(handle_, 0u);
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_EQ(test::upsert_unit_document(handle_, 0, id, 1), QE_OK);
  ASSERT_EQ(test::seal_c_store(handle_), QE_OK);
  ASSERT_EQ(test::delete_c_documents(handle_, {2}), QE_OK) << last_error(handle_);
  ASSERT_EQ(test::seal_c_store(handle_), QE_OK) << last_error(handle_);
  // Three upserts and one delete make four log records. A seal that passed over the delete because
  // there was no active row would leave 3 here.
  EXPECT_EQ(read_manifest(dir).absorbed_seq, 4u);

  auto live_documents = [this] {
    qe_count_request request{};
    request.abi_size = sizeof request;
    qe_count_result result{};
    result.abi_size = sizeof result;
    EXPECT_EQ(qe_count(handle_, &request, &result), QE_OK) << last_error(handle_);
    return result.count;
  };
  // Neither call has anything to do: a is already published and b has no segments. Both would be
  // refused as unsealed if the log were not fully absorbed, so these results show that it is.
  auto switch_and_drop = [this] {
    alignas(8) qe_epoch_switch_result s{};
    EXPECT_EQ(switch_to("a", s, 2), QE_OK) << last_error(handle_);
    EXPECT_EQ(s.switched, 0u);
    alignas(8) qe_epoch_drop_result d{};
    EXPECT_EQ(drop("b", d, 2), QE_ERR_NOT_FOUND) << last_error(handle_);
  };
  switch_and_drop();
  EXPECT_EQ(live_documents(), 2u);

  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = test::open_c_store(dir, 0, QE_OK, &epoch);
  ASSERT_NE(handle_, 0u);
  // Still 2 of the 3 documents. If reopening lost the delete, the count would be back at 3.
  EXPECT_EQ(live_documents(), 2u);
  switch_and_drop();
  EXPECT_EQ(read_manifest(dir).absorbed_seq, 4u);
}

TEST_F(EpochStoreExportsTest, MissingTargetRevisionAndUnstampedStore) {
  build_two_epochs({{{1}}, {{2}}});
  alignas(8) qe_epoch_switch_result s{};
  // Document 3 is absent from b altogether, so one revision is missing and none is unexpected,
  // unlike the changed revision in SwitchRefusals.
  ASSERT_EQ(switch_to("b", s), QE_ERR_EPOCH_INCOMPLETE);
  EXPECT_NE(last_error(handle_).find(": 1 published revisions missing and 0 unexpected"), std::string::npos);
  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = 0;

  // With no model, neither the store nor the handle gets an epoch identity, so qe_epoch_current
  // has nothing to report and must say so instead of returning zeros as success.
  open_handle(root_ + "/plain", nullptr);
  alignas(8) qe_epoch_identity_result r{};
  r.abi_size = sizeof(r);
  EXPECT_EQ(qe_epoch_current(handle_, &r), QE_ERR_EPOCH_UNSTAMPED);
  EXPECT_EQ(last_error(handle_), "store carries no stamped epoch identity");
}

// ---- re-indexing ----

uint64_t reindex(uint64_t handle) {
  alignas(8) qe_reindex_result r{};
  r.abi_size = sizeof(r);
  EXPECT_EQ(qe_reindex_text(handle, &r), QE_OK) << last_error(handle);
  return r.manifest_generation;
}

// Works out the new segment id apart from the library, so a change to the id scheme shows up as a
// failure. Bytes 0 to 7 hold the generation and bytes 8 to 15 a hash of the old id, both with the
// high byte first. For generation 5, bytes 0 to 6 are 0 and byte 7 is 5.
SegmentId reindexed_id_by_hand(const SegmentId& old_id, uint64_t generation) {
  SegmentId id;
  // The seed: the generation XOR "REINDEX" read as one big-endian number.
  const uint64_t tail = XXH3_64bits_withSeed(old_id.bytes.data(), 16, generation ^ 0x0052'4549'4E44'4558ull);
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(generation >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(tail >> (56 - 8 * i));
  }
  return id;
}

// Returns a copy of the bytes, because the opened segment is released when the function returns.
Bytes postings_of(const std::string& dir, const SegmentId& id) {
  auto segment = open_segment_file(*shared_os_file_system(), dir + "/" + format_segment_file_name(id), id);
  EXPECT_TRUE(segment.ok());
  auto region = read_verified_region(*segment.value(), RegionKind::Postings);
  EXPECT_TRUE(region.ok()) << region.error().message();
  return Bytes(region.value().begin(), region.value().end());
}

TEST_F(EpochStoreExportsTest, ReindexEmptyStoreWritesNothing) {
  open_handle(root_ + "/empty", nullptr);
  // Listed after the opening, so that files the opening itself creates do not count as written by
  // the re-index.
  const std::set<std::string> before = entries(root_ + "/empty");
  EXPECT_EQ(reindex(handle_), 0u);
  EXPECT_EQ(entries(root_ + "/empty"), before);
}

TEST_F(EpochStoreExportsTest, ReindexRewritesEverySegmentInOrder) {
  // Two epochs: the segments the published snapshot does not map stay listed.
  build_two_epochs({{{1}}, {{2}, {3}}});
  const std::string dir = root_ + "/a";
  const Manifest before = read_manifest(dir);
  ASSERT_EQ(before.segments.size(), 3u);
  std::vector<Bytes> postings;
  // The postings are read before the re-index, while the segments are still listed under their old
  // ids.
  for (const SegmentMeta& s : before.segments) postings.push_back(postings_of(dir, s.id));

  const uint64_t g = reindex(handle_);
  EXPECT_EQ(g, before.generation + 1);
  const Manifest after = read_manifest(dir);
  EXPECT_EQ(after.generation, g);
  ASSERT_EQ(after.segments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Comparing index by index checks that the order is kept. All three ids are derived from the
    // same generation g, so the segments were replaced in one commit.
    EXPECT_EQ(after.segments[i].id, reindexed_id_by_hand(before.segments[i].id, g)) << i;
    EXPECT_EQ(after.segments[i].epoch_id, before.segments[i].epoch_id);
    EXPECT_EQ(after.segments[i].row_count, before.segments[i].row_count);
    // The same tokenizer indexes the same terms.
    EXPECT_EQ(postings_of(dir, after.segments[i].id), postings[i]) << i;
  }
  // The other epoch's rows survived: the switch still finds them all.
  alignas(8) qe_epoch_switch_result s{};
  EXPECT_EQ(switch_to("b", s), QE_OK) << last_error(handle_);
}

TEST_F(EpochStoreExportsTest, ReindexRefusesAnotherRegistryTokenizerAndReadOnlyHandles) {
  const std::string dir = root_ + "/a";
  {
    auto store = open(dir, "a");
    ASSERT_TRUE(store);
    write_sealed(*store, "a", {{{1}, {2}}});
    ASSERT_TRUE(store->close_store().ok());
  }
  // A registry entry of the same embedding epoch under tokenizer profile 1.
  Manifest m = read_manifest(dir);
  // Only the tokenizer differs; the embedding stays the same. The manifest is edited while the
  // store is closed and still opens under "a" afterwards, so the conflict is met by the re-index
  // itself.
  EpochRegistryEntry other = m.epochs.at(0);
  other.identity.tokenizer = compute_tokenizer_fingerprint(builtin_tokenizer_config(1));
  m.epochs.push_back(other);
  ASSERT_TRUE(write_manifest_file(*shared_os_file_system(), dir, m, SyncMode::None, SyncMode::None).ok());

  open_handle(dir, "a");
  const std::set<std::string> before = entries(dir);
  alignas(8) qe_reindex_result r{};
  r.abi_size = sizeof(r);
  ASSERT_EQ(qe_reindex_text(handle_, &r), QE_ERR_EPOCH_MISMATCH);
  EXPECT_EQ(last_error(handle_), "tokenizer epoch differs: expected " + hex(other.identity.tokenizer) + ", declared " +
                                     hex(identity("a").tokenizer));
  // The refusal comes before any output: no new segment file is left behind, and the generation
  // has not moved.
  EXPECT_EQ(entries(dir), before);
  EXPECT_EQ(read_manifest(dir).generation, m.generation);
  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = 0;

  open_handle(dir, "a", true);
  // The registry still holds the conflicting tokenizer, so this result also shows that the access
  // mode is checked before the tokenizers are compared.
  EXPECT_EQ(qe_reindex_text(handle_, &r), QE_ERR_ACCESS_MODE);
  EXPECT_EQ(last_error(handle_), "store handle is read-only");
}

}  // namespace
}  // namespace qe
