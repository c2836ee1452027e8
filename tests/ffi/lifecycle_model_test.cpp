// A randomized model test of several stores of one namespace root through the
// C interface: writes and ingests, seals, merges, maintenance and purges,
// atomic batches over live handles and over names (some with one refused
// document, which must change no store), delete cascades along declared
// rules, exported snapshot directories and frozen views (which must keep
// reading the state of their moment), retention and partition drops (whole
// sealed segments, decided by their time bounds), epoch exports, text
// re-indexing, verification and reopens. After every step the reads of every
// store and of every open view agree with the model.
// QE_LIFECYCLE_SEED repeats a run (round r uses seed + r), QE_LIFECYCLE_ROUNDS
// and QE_LIFECYCLE_STEPS make it longer.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"

namespace qe::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNum = 1;  // I64, nullable
constexpr uint32_t kRef = 5;  // Id128, nullable: the cascade reference
constexpr size_t kDims = 4;
constexpr size_t kStores = 3;
const char* const kNames[kStores] = {"alpha", "beta", "gamma"};
// random_doc picks from this list and the next with the literal sizes 6 and 3, so a change of
// either length must be followed there.
const char* const kWords[] = {"apple", "river", "stone", "cloud", "maple", "tiger"};
// The empty entry stands for a document without metadata. The accented letter takes two bytes in
// UTF-8, so the last entry is 5 bytes long and would expose a length counted in characters.
const char* const kMetadata[] = {"", "{\"k\":1}", "méta"};

using Id = std::pair<uint64_t, uint64_t>;  // (high, low)
using SegmentKey = std::array<uint8_t, 16>;
using Bounds = std::pair<int64_t, int64_t>;  // inclusive

// What the test expects to read back for one document. An empty num or ref means that the
// attribute is null.
struct Doc {
  uint64_t revision = 0;
  int64_t ts = 0;
  std::string text, metadata;
  std::vector<float> vector;
  std::optional<int64_t> num;
  std::optional<Id> ref;
  bool ingested = false;  // written by qe_ingest: no attributes
};
using Docs = std::map<Id, Doc>;

std::string describe(const Id& id) { return std::to_string(id.first) + ":" + std::to_string(id.second); }

// Where a live document sits: a sealed segment, or the active segment.
using Layout = std::map<Id, std::optional<SegmentKey>>;

// What the test believes about one store. It outlives the store's handle, so a closed and reopened
// store is compared with the same model. live gives the expected reads, layout and bounds predict
// which segments a drop may take, and log and batched tell which refusals are due.
struct StoreModel {
  Docs live;
  // Kept when a document is deleted, so that an id written again gets a revision above all its
  // earlier ones.
  std::map<Id, uint64_t> highest;  // highest revision ever written per id
  Layout layout;
  // Time bounds each sealed segment may carry: exact after a seal or merge,
  // a few candidates after a rewrite that may or may not narrow them.
  std::map<SegmentKey, std::vector<Bounds>> bounds;
  // Whether the log holds records no seal absorbed, where that is certain.
  enum class Log { Sealed, Unsealed, Unknown } log = Log::Sealed;
  bool batched = false;  // took part in a live batch since its last seal
  // Zero means closed, for the handle and for the view alike; the two are closed independently of
  // each other.
  uint64_t handle = 0;
  uint64_t view = 0;  // a frozen view and what it must read
  Docs frozen;
};

// docs is a copy made at the moment of the export, so later writes to the source store must not
// show up in the directory.
struct Exported {
  std::string path;
  size_t store;
  Docs docs;
};

// The C records of a list of documents; they point into `docs`.
struct UpsertRecords {
  // Copies the documents first, so the records point into this object and not into the caller's
  // list. A copy of the object would still hold the request pointer of the first one, therefore it
  // must be kept in place, or moved, for as long as the request is used.
  explicit UpsertRecords(const std::vector<std::pair<Id, Doc>>& docs) : source(docs) {
    values.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      const Doc& d = source[i].second;
      // An absent attribute is left out of the list altogether and must be read back as null.
      if (d.num) {
        qe_attribute_value v{};
        v.column_id = kNum;
        v.value_type = 2;
        v.i64_value = *d.num;
        values[i].push_back(v);
      }
      if (d.ref) {
        qe_attribute_value v{};
        v.column_id = kRef;
        v.value_type = 6;  // the low half in u64_value
        v.u64_value = d.ref->second;
        // The high half travels as a bit pattern in a signed field: 0x8000000000000000 becomes
        // INT64_MIN here, and expect_document casts it back.
        v.i64_value = static_cast<int64_t>(d.ref->first);
        values[i].push_back(v);
      }
    }
    // The records are built in a second pass, when all value lists are complete, because a later
    // push_back could move the array a record refers to.
    records.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      const Doc& d = source[i].second;
      records[i] = c_upsert_record(source[i].first.first, source[i].first.second, d.revision, d.ts, d.vector, d.text,
                                   d.metadata, values[i]);
    }
    request.abi_size = sizeof request;
    request.documents = records.data();
    request.document_count = records.size();
    request.dimension = kDims;
  }
  std::vector<std::pair<Id, Doc>> source;
  std::vector<std::vector<qe_attribute_value>> values;
  std::vector<qe_upsert_document> records;
  qe_upsert_request request{};
};

// Flattens ids to high word, low word, so (1,2) and (3,4) become 1, 2, 3, 4. The calls that take
// such a buffer are given the number of ids, which is half the number of words.
std::vector<uint64_t> words_of(const std::vector<Id>& ids) {
  std::vector<uint64_t> words;
  for (const Id& id : ids) words.insert(words.end(), {id.first, id.second});
  return words;
}

// Runs the stores and their model side by side. run_round draws a step; the step calls the C
// interface, compares the status with what the model predicts, and changes the live documents of
// the model only after the call was accepted; check_all then reads every store back. All choices
// come from rng_, so one additional draw anywhere shifts all later steps of a seed.
class LifecycleModelTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_round(); }

  // Also runs from TearDown after a round that stopped half way, so it skips handles that are zero
  // and directories not yet made. The handles are closed before their directories are removed, and
  // the emptied path strings turn a second call into a no-op.
  void clear_round() {
    for (StoreModel& s : stores_) {
      if (s.view) qe_close(s.view);
      if (s.handle) qe_close(s.handle);
    }
    stores_.clear();
    exported_.clear();
    history_.clear();
    for (std::string* dir : {&root_, &exports_})
      if (!dir->empty()) fs::remove_all(*dir), dir->clear();
  }

  // ---- Random values -------------------------------------------------------
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Both ends are included, whereas pick returns 0 to n - 1 and needs an n above 0.
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  const Id& any_id() { return ids_[pick(ids_.size())]; }

  // Raises the id's highest revision by 1 or 2, which leaves gaps. The first revision of an id is
  // therefore 1 or 2, and a revision once drawn is used up even if the write is refused.
  uint64_t fresh_revision(StoreModel& s, const Id& id) {
    uint64_t& high = s.highest[id];
    high += 1 + pick(2);
    return high;
  }

  // Draws a new revision for the id even when the caller replaces it afterwards, as the stale
  // documents do.
  Doc random_doc(StoreModel& s, const Id& id, bool ingest = false) {
    Doc d;
    d.revision = fresh_revision(s, id);
    d.ts = between(0, 19);
    // Picks zero to three words; zero leaves the text empty, which must read back as empty too.
    for (size_t i = pick(4); i > 0; --i) d.text += (d.text.empty() ? "" : " ") + std::string(kWords[pick(6)]);
    d.metadata = kMetadata[pick(3)];
    // Multiples of 0.25 from -2 to 2 are exact in a float, so the vectors read back can be
    // compared for equality without a tolerance.
    for (size_t i = 0; i < kDims; ++i) d.vector.push_back(0.25f * static_cast<float>(between(-8, 8)));
    d.ingested = ingest;
    // Ingest records have no place for attributes, so ingesting over an upserted document must
    // leave both null.
    if (!ingest) {
      if (chance(0.8)) d.num = between(-2, 2);
      // Takes any id of the pool, whether or not the parent store holds it. Ids come from one
      // small pool for all stores, which is what makes cascades find references at all.
      if (chance(0.6)) d.ref = any_id();
    }
    return d;
  }

  // ---- Notes and refusals --------------------------------------------------
  void note(const std::string& what) { history_.push_back(std::to_string(history_.size()) + ": " + what); }

  // A refusal carries its status and a message.
  void expect_refusal(qe_status status, std::initializer_list<qe_status> allowed, uint64_t handle,
                      const std::string& what) {
    // Success passes only if the caller lists QE_OK. The handle says where to look for the
    // message; 0 is used for opens and namespace calls, which have no store handle to ask.
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), status) != allowed.end())
        << what << ": status " << qe_error_code_name(status) << ", message \"" << last_error(handle) << "\"";
    if (status != QE_OK) {
      EXPECT_FALSE(last_error(handle).empty())
          << what << ": refusal " << qe_error_code_name(status) << " without a message";
    }
  }

  // ---- Stores --------------------------------------------------------------
  qe_namespace_schema schema_for(size_t store) const {
    qe_namespace_schema schema{};
    schema.abi_size = sizeof schema;
    // The schema points at members of the fixture, so copies of it, such as those in BatchRecords,
    // stay valid until the fixture ends.
    schema.attributes = attributes_;
    schema.attribute_count = std::size(attributes_);
    schema.has_vector_space = 1;
    schema.dimensions = kDims;
    // The first store declares its epoch; the others carry the fixed
    // identity of their vector space.
    schema.epoch = store == 0 ? &epoch_ : nullptr;
    return schema;
  }

  uint64_t open_by_name(size_t store) {
    const qe_namespace_schema schema = schema_for(store);
    const qe_namespace_open_request request = c_namespace_open_request(root_, kNames[store], &schema);
    alignas(8) uint64_t handle = 0;
    EXPECT_EQ(qe_namespace_open(&request, &handle), QE_OK) << kNames[store] << ": " << last_error(0);
    return handle;
  }

  // Leaves a frozen view of the store open on purpose, since several steps test what such a view
  // does to the next open. The handle is set to 0 even if the close failed, so it is not closed
  // twice.
  void close_handle(StoreModel& s) {
    if (s.handle) {
      EXPECT_EQ(qe_close(s.handle), QE_OK) << last_error(s.handle);
    }
    s.handle = 0;
  }
  void close_view(StoreModel& s) {
    if (s.view) {
      EXPECT_EQ(qe_close(s.view), QE_OK) << last_error(s.view);
    }
    s.view = 0;
    s.frozen.clear();
  }

  // The directory a store lives in now: its own, or its copy in the
  // transaction directory a delete cascade routed it to.
  std::string store_directory(size_t store) const {
    const fs::path own = fs::path(root_) / kNames[store];
    // The store's own directory counts only with a manifest and without the retired marker. After
    // a cascade has moved the store, the search below goes through the .qe-batch- directories for
    // a copy that meets the same two conditions.
    if (fs::exists(own / "manifest.qe") && !fs::exists(own / ".qe-retired")) return own.string();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      const fs::path copy = entry.path() / kNames[store];
      if (entry.path().filename().string().rfind(".qe-batch-", 0) == 0 && fs::exists(copy / "manifest.qe") &&
          !fs::exists(copy / ".qe-retired"))
        found.push_back(copy.string());
    }
    // Exactly one copy must qualify. With none, or with several, the result is empty, and the
    // callers then leave out their checks by path.
    return found.size() == 1 ? found[0] : std::string();
  }

  // ---- Reads ---------------------------------------------------------------
  void expect_document(const qe_get_document& got, const Doc& want, const std::string& where) {
    SCOPED_TRACE(where);
    // The first version field holds the revision and the second the timestamp as unsigned bits,
    // hence the cast back to signed.
    EXPECT_EQ(got.version_field_0, want.revision);
    EXPECT_EQ(static_cast<int64_t>(got.version_field_1), want.ts);
    EXPECT_EQ(std::vector<float>(got.vector, got.vector + got.vector_length), want.vector);
    // Text and metadata may come back as null pointers, which std::string must not be given; a
    // null one is read as the empty string.
    EXPECT_EQ(std::string(got.text ? got.text : "", got.text_length), want.text);
    EXPECT_EQ(std::string(got.metadata ? got.metadata : "", got.metadata_length), want.metadata);
    std::optional<int64_t> num;
    std::optional<Id> ref;
    // A value of type 0 is a null and leaves the optional empty, just like an attribute that is
    // not in the list. Anything else must match both the column and the type it was declared with.
    for (uint64_t i = 0; i < got.attribute_count; ++i) {
      const qe_attribute_value& v = got.attributes[i];
      if (v.column_id == kNum && v.value_type == 2)
        num = v.i64_value;
      else if (v.column_id == kRef && v.value_type == 6)
        ref = Id(static_cast<uint64_t>(v.i64_value), v.u64_value);
      else if (v.value_type != 0)
        ADD_FAILURE() << "unexpected attribute " << v.column_id << " of type " << v.value_type;
    }
    EXPECT_EQ(num, want.num);
    EXPECT_EQ(ref, want.ref);
  }

  // get, count and a paged storage-order scan of `handle` against `docs`;
  // returns the active generation the count saw.
  uint64_t check_reads(uint64_t handle, const Docs& docs, const std::string& where) {
    SCOPED_TRACE(where);
    std::vector<Id> ids(ids_.begin(), ids_.end());
    // This id has a high word that run_round never uses, so it is written by no step and every get
    // has at least one id to report as missing.
    ids.push_back(kNever);
    const std::vector<uint64_t> words = words_of(ids);
    qe_get_result got;
    EXPECT_EQ(get_whole_documents(handle, words, got), QE_OK) << last_error(handle);
    // Results are matched to the requested ids by position, so the count has to agree before the
    // arrays are indexed.
    if (got.document_count == ids.size()) {
      uint64_t missing = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        const auto it = docs.find(ids[i]);
        EXPECT_EQ(got.documents[i].found, it != docs.end() ? 1u : 0u) << "get of " << describe(ids[i]);
        missing += it == docs.end();
        if (it != docs.end() && got.documents[i].found) expect_document(got.documents[i], it->second, describe(ids[i]));
      }
      EXPECT_EQ(got.missing_count, missing);
    } else {
      ADD_FAILURE() << "get returned " << got.document_count << " documents";
    }
    EXPECT_EQ(qe_get_result_free(&got), QE_OK);

    qe_count_request count{};
    count.abi_size = sizeof count;
    qe_count_result counted{};
    counted.abi_size = sizeof counted;
    EXPECT_EQ(qe_count(handle, &count, &counted), QE_OK) << last_error(handle);
    EXPECT_EQ(counted.count, docs.size()) << "count";

    qe_scan_request scan{};
    scan.abi_size = sizeof scan;
    // The page size is drawn from 1 to 6 and a store holds at most 16 documents, so many scans
    // need several pages and test the cursor.
    scan.limit = 1 + pick(6);
    scan.include_vector = scan.include_text = scan.include_metadata = scan.include_attributes = 1;
    std::set<Id> scanned;
    // The limit stops a cursor that never reports its end; 16 documents at one per page stay far
    // below it.
    for (int page = 0; page < 100; ++page) {
      qe_scan_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_scan(handle, &scan, &result);
      EXPECT_EQ(status, QE_OK) << "scan page " << page << ": " << last_error(handle);
      if (status != QE_OK) break;
      for (uint64_t i = 0; i < result.row_count; ++i) {
        Id id;
        // The row's id is its high word and then its low word, both in the machine's own byte
        // order, so they are copied without swapping.
        std::memcpy(&id.first, result.rows[i].doc_id, 8);
        std::memcpy(&id.second, result.rows[i].doc_id + 8, 8);
        // A repeat or an unknown id fails at once. With the size check after the loop this proves
        // that each document was returned exactly once.
        EXPECT_TRUE(scanned.insert(id).second) << "scan repeated " << describe(id);
        const auto it = docs.find(id);
        if (it == docs.end())
          ADD_FAILURE() << "scan returned " << describe(id);
        else
          expect_document(result.rows[i], it->second, "scanned " + describe(id));
      }
      // The flag and the cursor are taken out of the result before it is freed, and the generation
      // goes with them so that the next page continues the same scan.
      const bool more = result.has_next_cursor != 0;
      scan.cursor_generation = result.generation;
      std::memcpy(scan.cursor_segment_id, result.next_cursor_segment_id, 16);
      scan.cursor_start = result.next_cursor_start;
      scan.cursor_phase = result.next_cursor_phase;
      EXPECT_EQ(qe_scan_result_free(&result), QE_OK);
      if (!more) break;
    }
    EXPECT_EQ(scanned.size(), docs.size()) << "scan";
    return counted.generation;
  }

  // Where every live document of the store sits, from an exact search over
  // all of them (a hit names its sealed segment).
  Layout read_layout(StoreModel& s) {
    Layout layout;
    // k is the number of live documents and would be 0 here, so an empty store is answered without
    // a search.
    if (s.live.empty()) return layout;
    const float query[kDims] = {0, 0, 0, 0};
    qe_search_request r{};
    r.abi_size = sizeof r;
    r.vector = query;
    r.vector_len = r.dimension = kDims;
    // With k equal to the number of live documents, each of them has to be a hit. The order does
    // not matter, which is why a zero query vector will do.
    r.k = s.live.size();
    r.has_tier = 1;
    r.tier = 1;
    qe_search_result result{};
    result.abi_size = sizeof result;
    EXPECT_EQ(qe_search(s.handle, &r, &result), QE_OK) << last_error(s.handle);
    const auto* hits = static_cast<const qe_search_hit*>(result.hits);
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const Id id(hits[i].doc_id_high, hits[i].doc_id_low);
      std::optional<SegmentKey> where;
      // A hit without a segment id leaves the optional empty, which stands for the active segment.
      if (hits[i].has_segment_id) where.emplace(), std::memcpy(where->data(), hits[i].segment_id, 16);
      layout[id] = where;
      const auto it = s.live.find(id);
      EXPECT_TRUE(it != s.live.end() && it->second.revision == hits[i].revision) << "search hit " << describe(id);
    }
    // The map holds an id once, so a repeated hit would also show as a size that is too small.
    EXPECT_EQ(layout.size(), s.live.size()) << "search over every live document";
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
    return layout;
  }

  // Takes the new layout and works out the time bounds of segments it has
  // not seen: a segment of documents that were all in the active segment was
  // sealed, one gathered from several segments was merged (both bound their
  // alive rows); one that replaces a single segment keeps its bounds or
  // narrows them to its alive rows.
  void relearn_layout(StoreModel& s) {
    // The old layout in the model is compared with the new one, so this must run after each step;
    // otherwise several moves would blend into one and a segment's origin could be misread.
    const Layout now = read_layout(s);
    std::map<SegmentKey, std::set<std::optional<SegmentKey>>> origins;
    std::map<SegmentKey, Bounds> alive;
    for (const auto& [id, where] : now) {
      if (!where) continue;
      const auto before = s.layout.find(id);
      // Collects the places a segment's documents came from. A document that was not in the old
      // layout counts as coming from the active segment, because new rows are written there.
      origins[*where].insert(before == s.layout.end() ? std::nullopt : before->second);
      const int64_t ts = s.live.at(id).ts;
      auto [it, fresh] = alive.emplace(*where, Bounds{ts, ts});
      // Widens the range with each row: timestamps 3, 7 and 5 end as 3..7.
      if (!fresh) it->second = {std::min(it->second.first, ts), std::max(it->second.second, ts)};
    }
    std::map<SegmentKey, std::vector<Bounds>> bounds;
    for (const auto& [key, from] : origins) {
      // A segment seen before keeps its candidates, even if rows of it have been deleted since: a
      // delete does not rewrite the segment.
      if (s.bounds.count(key)) {
        bounds[key] = s.bounds[key];
      } else if (from.size() == 1 && from.begin()->has_value() && s.bounds.count(**from.begin())) {
        // Suppose the replaced segment had bounds 2..9 and the rows still alive have timestamps 4
        // and 6. The new segment may carry either range, so the candidates become 2..9 and 4..6,
        // and step_drop has to accept both.
        std::vector<Bounds> b = s.bounds[**from.begin()];
        if (std::find(b.begin(), b.end(), alive[key]) == b.end()) b.push_back(alive[key]);
        bounds[key] = b;
      } else if (from.size() == 1 && from.begin()->has_value()) {
        // An empty list means that nothing is known, so step_drop never insists that this segment
        // must go.
        bounds[key] = {};  // unknown
      } else {
        bounds[key] = {alive[key]};
      }
    }
    // Replaced only now, because the loop above still needed the old layout. Segments without a
    // live document fall out of the bounds here, as only those found in the search are carried
    // over.
    s.layout = now;
    s.bounds = std::move(bounds);
  }

  // Runs after each step over every store and not just the one touched, so a step that changes a
  // neighbour is caught. The open views are read against the state frozen when they were opened.
  void check_all(const std::string& where) {
    for (size_t i = 0; i < stores_.size(); ++i) {
      StoreModel& s = stores_[i];
      if (s.handle == 0) continue;
      check_reads(s.handle, s.live, std::string(kNames[i]) + " after " + where);
      relearn_layout(s);
      if (s.view) check_reads(s.view, s.frozen, std::string("frozen view of ") + kNames[i]);
    }
  }

  // ---- Single-store writes -------------------------------------------------
  // A valid document written through `handle` (for read-only handles).
  qe_status write_one(uint64_t handle) {
    // The scratch model takes the revision that random_doc draws, so the real store's count is not
    // moved by a write that is expected to fail.
    StoreModel scratch;
    UpsertRecords records({{any_id(), random_doc(scratch, any_id())}});
    qe_write_result result{};
    result.abi_size = sizeof result;
    return qe_upsert(handle, &records.request, &result);
  }

  // The same id may be drawn more than once in a batch. Its revisions rise in list order, so the
  // last entry wins, in the store as in the model.
  void step_upsert(size_t i) {
    StoreModel& s = stores_[i];
    std::vector<std::pair<Id, Doc>> docs;
    for (size_t n = 1 + pick(6); n > 0; --n) {
      const Id id = any_id();
      docs.emplace_back(id, random_doc(s, id));
    }
    // Now and then the last document is stale: lower than a live revision.
    std::optional<Id> stale;
    if (chance(0.15)) {
      for (const auto& [id, d] : s.live)
        if (d.revision >= 2 && std::none_of(docs.begin(), docs.end(), [&](const auto& e) { return e.first == id; })) {
          // The id must have a live revision of 2 or more, so that one less is still at least 1,
          // and it must not be in the batch already, so that the staleness is judged against the
          // stored document.
          Doc old = random_doc(s, id);
          old.revision = d.revision - 1;
          docs.emplace_back(id, old);
          stale = id;
          break;
        }
    }
    note("upsert of " + std::to_string(docs.size()) + " into " + kNames[i] + (stale ? ", the last one stale" : ""));
    UpsertRecords records(docs);
    qe_write_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_upsert(s.handle, &records.request, &result);
    // The model stays as it was, so the reads after the step also prove that the valid documents
    // in front of the stale one were not applied.
    if (stale) {
      expect_refusal(status, {QE_ERR_STALE_REVISION}, s.handle, "stale upsert");
      return;
    }
    ASSERT_EQ(status, QE_OK) << last_error(s.handle);
    for (const auto& [id, d] : docs) s.live[id] = d;
    s.log = StoreModel::Log::Unsealed;
  }

  // An ingest replaces the whole document like an upsert does, but through a record type without
  // attributes and without the stale case.
  void step_ingest(size_t i) {
    StoreModel& s = stores_[i];
    std::vector<std::pair<Id, Doc>> docs;
    for (size_t n = 1 + pick(4); n > 0; --n) {
      const Id id = any_id();
      docs.emplace_back(id, random_doc(s, id, true));
    }
    note("ingest of " + std::to_string(docs.size()) + " into " + kNames[i]);
    std::vector<qe_ingest_document> records(docs.size());
    for (size_t n = 0; n < docs.size(); ++n) {
      const Doc& d = docs[n].second;
      qe_ingest_document& r = records[n];
      r.abi_size = sizeof r;
      r.doc_id_high = docs[n].first.first;
      r.doc_id_low = docs[n].first.second;
      r.revision = d.revision;
      r.timestamp = d.ts;
      r.vector = d.vector.data();
      r.vector_len = kDims;
      r.metadata = reinterpret_cast<const uint8_t*>(d.metadata.data());
      r.metadata_len = d.metadata.size();
      r.text = d.text.data();
      r.text_len = d.text.size();
    }
    qe_ingest_request request{sizeof(qe_ingest_request), 0, records.data(), records.size(), kDims};
    qe_write_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_ingest(s.handle, &request, &result), QE_OK) << last_error(s.handle);
    for (const auto& [id, d] : docs) s.live[id] = d;
    s.log = StoreModel::Log::Unsealed;
  }

  // Ids may be absent from the store or repeated in the list; the call must accept both, and
  // erasing them in the model does nothing.
  void step_delete(size_t i) {
    StoreModel& s = stores_[i];
    std::vector<Id> ids;
    for (size_t n = 1 + pick(3); n > 0; --n) ids.push_back(any_id());
    note(std::string("delete by id in ") + kNames[i]);
    const std::vector<uint64_t> words = words_of(ids);
    qe_delete_request request{sizeof(qe_delete_request), 0, words.data(), ids.size()};
    qe_write_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_delete(s.handle, &request, &result), QE_OK) << last_error(s.handle);
    for (const Id& id : ids) s.live.erase(id);
    // Set even if no id was live. step_epoch then insists on the unsealed-writes refusal, so the
    // test counts on such a delete being logged as well.
    s.log = StoreModel::Log::Unsealed;
  }

  void step_seal(size_t i) {
    note(std::string("seal ") + kNames[i]);
    ASSERT_EQ(seal_c_store(stores_[i].handle), QE_OK) << last_error(stores_[i].handle);
    stores_[i].log = StoreModel::Log::Sealed;
    stores_[i].batched = false;
  }

  // Neither call may change what is read, so the model's documents stay untouched. Only segments
  // move, and relearn_layout finds that out from the search after the step.
  void step_merge_or_maintain(size_t i) {
    StoreModel& s = stores_[i];
    if (chance(0.6)) {
      note(std::string("merge sealed segments of ") + kNames[i]);
      qe_merge_sealed_request request{16, 0, 0};
      qe_merge_sealed_result result{16, 0, 0};
      ASSERT_EQ(qe_merge_sealed(s.handle, &request, &result), QE_OK) << last_error(s.handle);
    } else {
      note(std::string("maintain ") + kNames[i]);
      qe_maintain_request request{24, 0, 60'000'000'000ull, chance(0.5) ? 1u << 16 : UINT64_MAX};
      qe_maintain_result result{};
      result.abi_size = sizeof result;
      ASSERT_EQ(qe_maintain(s.handle, &request, &result), QE_OK) << last_error(s.handle);
    }
  }

  // A purge: refused while a frozen view is open; while it is pending, an
  // exported snapshot is refused.
  void step_purge(size_t i) {
    StoreModel& s = stores_[i];
    // A set, so no id appears twice in the request.
    std::set<Id> ids;
    for (size_t n = 1 + pick(2); n > 0; --n) ids.insert(any_id());
    const std::vector<uint64_t> words = words_of(std::vector<Id>(ids.begin(), ids.end()));
    note(std::string("purge in ") + kNames[i] + (s.view ? " with a view open" : ""));
    qe_purge_request request{sizeof(qe_purge_request), 0, words.data(), ids.size()};
    qe_purge_result admitted{};
    admitted.abi_size = sizeof admitted;
    const qe_status status = qe_purge(s.handle, &request, &admitted);
    // The refusal must leave everything in place: the ids stay in the model and the next reads
    // expect them.
    if (s.view) {
      expect_refusal(status, {QE_ERR_STORE_BUSY}, s.handle, "purge beside a frozen view");
      return;
    }
    ASSERT_EQ(status, QE_OK) << last_error(s.handle);
    // If there was nothing to purge then nothing is pending, and the snapshot refusal cannot be
    // tested.
    if (!admitted.nothing_to_purge) {
      const std::string target = exports_ + "/refused-" + std::to_string(history_.size());
      qe_snapshot_request snap{sizeof(qe_snapshot_request), 0, reinterpret_cast<const uint8_t*>(target.data()),
                               target.size()};
      qe_snapshot_result copied{};
      copied.abi_size = sizeof copied;
      expect_refusal(qe_snapshot(s.handle, &snap, &copied), {QE_ERR_UNSUPPORTED}, s.handle,
                     "snapshot while a purge is pending");
      // The refused snapshot must not leave a directory behind, not even an empty one.
      EXPECT_FALSE(fs::exists(target));
    }
    qe_await_physical_purge_request await{};
    await.abi_size = sizeof await;
    await.purge_token = admitted.purge_token;
    qe_await_physical_purge_result purged{};
    purged.abi_size = sizeof purged;
    // The wait is made even when nothing was purged. Only after it succeeds are the ids taken out
    // of the model.
    ASSERT_EQ(qe_await_physical_purge(s.handle, &await, &purged), QE_OK) << last_error(s.handle);
    for (const Id& id : ids) s.live.erase(id);
    s.log = StoreModel::Log::Unknown;  // the purge rewrites the log
  }

  // ---- Namespace batches ---------------------------------------------------
  enum class Refusal { None, Stale, Condition, Dimension, UnknownColumn };

  // One store's share of a batch: documents to upsert, ids to delete and an optional predicate.
  // conditions stays empty unless the batch is spoiled; fill_batch pads it to one entry per
  // document.
  struct Participant {
    size_t store = 0;
    std::vector<std::pair<Id, Doc>> docs;
    std::vector<qe_revision_condition> conditions;
    std::vector<Id> deletes;
    std::optional<int64_t> filter_num;  // delete where num equals this
  };

  // What a participant's store holds after the batch: upserts in order, then
  // the explicit deletes and the predicate's matches, which are purged.
  static Docs after_batch(const Docs& before, const Participant& p) {
    Docs docs = before;
    for (const auto& [id, d] : p.docs) docs[id] = d;
    std::set<Id> gone(p.deletes.begin(), p.deletes.end());
    // The predicate sees the documents as the batch leaves them, so one upserted with num 2 by a
    // batch that deletes where num is 2 is gone at the end. Matches are collected first and erased
    // later, as erasing inside the loop would break its iterator.
    if (p.filter_num)
      for (const auto& [id, d] : docs)
        if (d.num == p.filter_num) gone.insert(id);
    for (const Id& id : gone) docs.erase(id);
    return docs;
  }

  std::vector<Participant> random_participants(size_t min_count) {
    std::vector<size_t> order(kStores);
    for (size_t i = 0; i < kStores; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    // Keeps the front of a shuffled list, so no store appears twice. With a minimum of 2 of the 3
    // stores this gives 2 or 3 participants.
    order.resize(min_count + pick(kStores - min_count + 1));
    std::vector<Participant> out;
    for (size_t store : order) {
      Participant p;
      p.store = store;
      std::set<Id> written;
      for (size_t n = pick(4); n > 0; --n) {
        const Id id = any_id();
        // Skips a repeated id before a revision is drawn for it, so each id is written at most
        // once per participant.
        if (!written.insert(id).second) continue;
        p.docs.emplace_back(id, random_doc(stores_[store], id));
      }
      if (chance(0.4))
        for (size_t n = 1 + pick(2); n > 0; --n) p.deletes.push_back(any_id());
      if (chance(0.2)) p.filter_num = between(-2, 2);
      out.push_back(std::move(p));
    }
    return out;
  }

  // Spoils one participant so that its staging or decoding refuses the batch.
  Refusal spoil(std::vector<Participant>& ps) {
    // Changes one participant only. The batch must still be refused as a whole, which the reads of
    // the other stores confirm.
    Participant& p = ps[pick(ps.size())];
    StoreModel& s = stores_[p.store];
    const Refusal kinds[] = {Refusal::Stale, Refusal::Condition, Refusal::Dimension, Refusal::UnknownColumn};
    const Refusal kind = kinds[pick(4)];
    if (kind == Refusal::Stale || kind == Refusal::Condition) {
      for (const auto& [id, d] : s.live) {
        // Needs a live document of revision 2 or more that this participant does not write yet. If
        // the store has none, the function returns None and the batch is expected to succeed.
        if (d.revision < 2 || std::any_of(p.docs.begin(), p.docs.end(), [&](const auto& e) { return e.first == id; }))
          continue;
        Doc doc = random_doc(s, id);
        if (kind == Refusal::Stale) doc.revision = d.revision - 1;
        p.docs.emplace_back(id, doc);
        if (kind == Refusal::Condition) {
          // Conditions go by position, so the list is made as long as the documents, with empty
          // entries for all but the one just added.
          p.conditions.assign(p.docs.size(), qe_revision_condition{});
          p.conditions.back().kind = QE_REVISION_CONDITION_ABSENT;  // but it is live
        }
        return kind;
      }
      return Refusal::None;
    }
    const Id id = any_id();
    Doc doc = random_doc(s, id);
    // Leaves three numbers where the request declares four.
    if (kind == Refusal::Dimension) doc.vector.pop_back();
    // For an unknown column this adds an ordinary document. The Doc type cannot hold a foreign
    // column, so step_batch adds it to the C record later.
    p.docs.emplace_back(id, doc);
    return kind;
  }

  // Owns everything the request points at, so it has to live until the call returns. Once filled,
  // none of its vectors may grow, since the records hold addresses of their elements.
  struct BatchRecords {
    std::vector<UpsertRecords> upserts;
    std::vector<std::vector<uint64_t>> deletes;
    std::vector<std::vector<qe_revision_condition>> conditions;
    std::vector<qe_filter_node> nodes;
    std::vector<qe_attribute_value> values;
    std::vector<qe_filter> filters;
    std::vector<qe_namespace_schema> schemas;
    std::vector<qe_namespace_participant> records;
    std::vector<uint64_t> generations;
    qe_namespace_batch_request request{};
  };

  void fill_batch(BatchRecords& b, const std::vector<Participant>& ps) {
    const size_t n = ps.size();
    // The other vectors get their final size at once. UpsertRecords has no default constructor, so
    // space is reserved instead and the elements are built in place.
    b.upserts.reserve(n);
    b.deletes.resize(n);
    b.conditions.resize(n);
    b.nodes.resize(n);
    b.values.resize(n);
    b.filters.resize(n);
    b.schemas.resize(n);
    b.records.resize(n);
    // The largest value marks a generation as not written. step_batch relies on it to show that a
    // refused batch left the output array alone.
    b.generations.assign(n, UINT64_MAX);
    for (size_t i = 0; i < n; ++i) {
      const Participant& p = ps[i];
      b.upserts.emplace_back(p.docs);
      b.deletes[i] = words_of(p.deletes);
      b.schemas[i] = schema_for(p.store);
      qe_namespace_participant& r = b.records[i];
      r.abi_size = sizeof r;
      r.name = kNames[p.store];
      r.name_length = std::strlen(kNames[p.store]);
      r.schema = &b.schemas[i];
      r.upsert.abi_size = sizeof r.upsert;
      r.upsert.upsert = b.upserts[i].request;
      // One condition per document, none by default.
      b.conditions[i] = p.conditions;
      b.conditions[i].resize(p.docs.size());
      r.upsert.conditions = b.conditions[i].data();
      r.upsert.condition_count = b.conditions[i].size();
      r.delete_ids = reinterpret_cast<const uint8_t*>(b.deletes[i].data());
      r.delete_count = p.deletes.size();
      // The predicate is a single equality node on the num column. Without one the filter pointer
      // stays null from the zeroed record.
      if (p.filter_num) {
        qe_attribute_value& v = b.values[i];
        v.column_id = kNum;
        v.value_type = 2;
        v.i64_value = *p.filter_num;
        qe_filter_node& node = b.nodes[i];
        node.op = QE_FILTER_EQ;
        node.column = kNum;
        node.values = &b.values[i];
        node.value_count = 1;
        b.filters[i].abi_size = sizeof(qe_filter);
        b.filters[i].nodes = &node;
        b.filters[i].node_count = 1;
        r.delete_filter = &b.filters[i];
      }
    }
    b.request.abi_size = sizeof b.request;
    b.request.root = root_.c_str();
    b.request.root_length = root_.size();
    b.request.participants = b.records.data();
    b.request.participant_count = n;
    b.request.generations = b.generations.data();
  }

  // Over the live handles, or (closing every handle first) over the names.
  void step_batch(bool live) {
    // Builds a random batch, works out from the spoiling and the open views which status is due,
    // makes the call, and carries the result into the model only on success.
    std::vector<Participant> ps = random_participants(2);
    const Refusal refusal = chance(0.3) ? spoil(ps) : Refusal::None;
    BatchRecords b;
    fill_batch(b, ps);
    if (refusal == Refusal::UnknownColumn) {
      // The last document of the spoiled participant names a column the
      // schema lacks.
      for (UpsertRecords& u : b.upserts) {
        // The search stops at the first participant with documents. spoil has just added one, so
        // such a participant exists and back() is valid.
        if (u.source.empty()) continue;
        qe_attribute_value v{};
        v.column_id = 9;
        v.value_type = 2;
        u.values.back().push_back(v);
        // The push_back may have moved the value array, so the record gets the new address and
        // count. The records themselves stay where they are, so the finished request sees the
        // change.
        u.records.back().attributes = u.values.back().data();
        u.records.back().attribute_count = u.values.back().size();
        break;
      }
    }
    bool deleting_beside_view = false, view_open = false;
    std::string names;
    for (const Participant& p : ps) {
      names += std::string(" ") + kNames[p.store];
      const bool deletes = !p.deletes.empty() || p.filter_num;
      view_open = view_open || stores_[p.store].view != 0;
      deleting_beside_view = deleting_beside_view || (deletes && stores_[p.store].view != 0);
    }
    note(std::string(live ? "live" : "named") + " batch over" + names +
         (refusal != Refusal::None ? ", spoiled kind " + std::to_string(static_cast<int>(refusal)) : "") +
         (view_open ? ", a view open" : ""));

    qe_status status;
    bool read_only = false;  // a frozen view's handle in place of its store's
    if (live) {
      // Handles are matched to participants by index, so exactly one is added per participant, in
      // the same order.
      std::vector<uint64_t> handles;
      for (const Participant& p : ps) {
        const StoreModel& s = stores_[p.store];
        const bool by_view = s.view != 0 && chance(0.2);
        handles.push_back(by_view ? s.view : s.handle);
        read_only = read_only || by_view;
      }
      if (read_only) note("  one participant given by its frozen view");
      qe_namespace_batch_live_request request{};
      request.abi_size = sizeof request;
      request.batch = b.request;
      request.handles = handles.data();
      status = qe_namespace_batch_live(&request);
    } else {
      // Closes every store, including those outside the batch, because a named batch opens its
      // stores itself. reopen_all brings them back below.
      for (StoreModel& s : stores_) close_handle(s);
      status = qe_namespace_batch(&b.request);
    }

    // What must come out: decoding refusals first, then busy stores (a
    // frozen view keeps its store's writer lock, so a named batch cannot
    // open it, and it stops deletes), then refusals of the staging.
    const bool busy = (!live && view_open) || deleting_beside_view;
    const std::string what = "namespace batch";
    // A short vector is found while decoding, before stores or handles matter, so only one status
    // is allowed here even if a view is open.
    if (refusal == Refusal::Dimension) {
      expect_refusal(status, {QE_ERR_DIMENSION_MISMATCH}, 0, what + " with a short vector");
    } else if (refusal == Refusal::UnknownColumn) {
      // The column can be refused during decoding or later, when the store's schema is at hand. In
      // the second case an access or busy refusal may come first, so the allowed status depends on
      // those two flags.
      expect_refusal(status,
                     {QE_ERR_INVALID_ARGUMENT, read_only ? QE_ERR_ACCESS_MODE
                                               : busy    ? QE_ERR_STORE_BUSY
                                                         : QE_ERR_IO},
                     0, what + " with an unknown column");
    } else if (read_only) {
      expect_refusal(status, {QE_ERR_ACCESS_MODE}, 0, what + " over a frozen view's handle");
    } else if (busy) {
      expect_refusal(status, {QE_ERR_STORE_BUSY}, 0, what + " beside a frozen view");
    } else if (refusal != Refusal::None) {
      expect_refusal(status, {QE_ERR_IO}, 0, what + " with a refused document");
    } else {
      EXPECT_EQ(status, QE_OK) << last_error(0);
    }
    if (status != QE_OK) {
      EXPECT_EQ(b.generations, std::vector<uint64_t>(ps.size(), UINT64_MAX)) << "a refused batch wrote generations";
    } else {
      for (const Participant& p : ps) {
        StoreModel& s = stores_[p.store];
        // Set for every participant, even one without writes, because the batch as such affects a
        // later export. The log state changes only for those that had something to write or
        // delete.
        s.batched = true;
        s.live = after_batch(s.live, p);
        if (!p.docs.empty() || !p.deletes.empty() || p.filter_num) s.log = StoreModel::Log::Unknown;
      }
    }
    // Must come before the reads below, as a named batch leaves all handles at 0.
    if (!live) reopen_all();
    if (status == QE_OK) {
      for (size_t i = 0; i < ps.size(); ++i) {
        StoreModel& s = stores_[ps[i].store];
        const uint64_t generation =
            check_reads(s.handle, s.live, std::string("batch participant ") + kNames[ps[i].store]);
        // Compared only for a live batch, where the handle being read is the one that took part.
        if (live) {
          EXPECT_EQ(b.generations[i], generation) << "generation of " << kNames[ps[i].store];
        }
      }
    }
  }

  // A frozen view outlives its store's handle, but keeps the writer lock: it
  // is read once more and closed before the store opens again.
  void reopen_all() {
    for (size_t i = 0; i < stores_.size(); ++i) {
      StoreModel& s = stores_[i];
      // Stores that are still open are skipped, and so are their views. For a closed one the order
      // matters: read the view, close it to release the lock, then open.
      if (s.handle != 0) continue;
      if (s.view) {
        check_reads(s.view, s.frozen, std::string("frozen view of closed ") + kNames[i]);
        close_view(s);
      }
      s.handle = open_by_name(i);
    }
  }

  // Deletes by id that follow the rules alpha -> beta -> gamma (by the ref
  // attribute), committed copy-on-write; the stores must all be closed.
  void step_cascade() {
    // Participants: every store the rules reach from the first one named.
    const size_t first = pick(kStores);
    // The rules run from each store to the next, so starting at alpha takes in all three, at beta
    // two, and at gamma only gamma itself. Stores further down take part even if no id is named
    // for them.
    std::vector<Participant> ps;
    for (size_t i = first; i < kStores; ++i) {
      Participant p;
      p.store = i;
      if (i == first || chance(0.3))
        for (size_t n = 1 + pick(2); n > 0; --n) p.deletes.push_back(any_id());
      ps.push_back(std::move(p));
    }
    // Puts the participants in an order unlike that of the rules, so the cascade cannot depend on
    // parents being listed first.
    std::shuffle(ps.begin(), ps.end(), rng_);
    bool view_open = false;
    for (const Participant& p : ps) view_open = view_open || stores_[p.store].view != 0;
    note("delete cascade from " + std::string(kNames[first]) + (view_open ? ", a view open" : ""));
    // The deletion sets grow along the rules until nothing more is reached.
    std::map<size_t, std::set<Id>> gone;
    for (const Participant& p : ps) gone[p.store].insert(p.deletes.begin(), p.deletes.end());
    // Repeats until a pass adds nothing. If alpha loses X, a beta document that refers to X goes,
    // and then a gamma document that refers to that one. The parent need not have existed: naming
    // an id alpha lacks still takes the beta documents that refer to it.
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t child = first + 1; child < kStores; ++child)
        for (const auto& [id, d] : stores_[child].live)
          if (d.ref && gone[child - 1].count(*d.ref) && gone[child].insert(id).second) grew = true;
    }
    BatchRecords b;
    fill_batch(b, ps);
    // The cascade works on closed stores, so all are closed, and reopen_all opens them again
    // whether the call succeeded or not.
    for (StoreModel& s : stores_) close_handle(s);
    const qe_status status = qe_namespace_delete_cascade(&b.request);
    if (view_open) {
      expect_refusal(status, {QE_ERR_STORE_BUSY}, 0, "delete cascade beside a frozen view");
    } else {
      EXPECT_EQ(status, QE_OK) << last_error(0);
    }
    if (status == QE_OK) {
      for (const auto& [store, ids] : gone)
        for (const Id& id : ids) stores_[store].live.erase(id);
      for (const Participant& p : ps)
        stores_[p.store].log = StoreModel::Log::Sealed, stores_[p.store].batched = false;  // each copy was sealed
    }
    reopen_all();
    // Each participant reports the generation its sealed copy committed,
    // which is the generation the reopened store starts from.
    if (status == QE_OK)
      for (size_t n = 0; n < ps.size(); ++n) {
        // Generations come back in the order of the shuffled participants, so each is compared
        // through the participant's store number and not by the store's position.
        const StoreModel& s = stores_[ps[n].store];
        EXPECT_EQ(b.generations[n], check_reads(s.handle, s.live, "after a delete cascade"))
            << "generation of " << kNames[ps[n].store];
      }
  }

  // ---- Snapshots -----------------------------------------------------------
  void step_export(size_t i) {
    StoreModel& s = stores_[i];
    // The directory is not created beforehand. The name counts the exports so far, which keeps it
    // unique within a round.
    const std::string target = exports_ + "/copy-" + std::to_string(exported_.size());
    note(std::string("export a snapshot of ") + kNames[i] + " to " + target);
    // A batch leaves log records bound to its transaction (or a snapshot
    // whose generation the manifest does not carry): the export refuses
    // those until a seal, so seal first.
    if (s.batched) step_seal(i);
    qe_snapshot_request request{sizeof(qe_snapshot_request), 0, reinterpret_cast<const uint8_t*>(target.data()),
                                target.size()};
    qe_snapshot_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_snapshot(s.handle, &request, &result), QE_OK) << last_error(s.handle);
    // Stores the documents as they are now; check_exported compares with this list however much
    // the source has changed since.
    exported_.push_back({target, i, s.live});
  }

  // An exported directory opens as a store of its own that reads exactly
  // what the source held when it was exported, and verifies healthy.
  void check_exported(const Exported& e) {
    SCOPED_TRACE("exported " + e.path + " of " + kNames[e.store]);
    expect_healthy(e.path);
    alignas(8) uint64_t handle = 0;
    // Only alpha declares its epoch, so only its copies can be opened for writing with epoch_. The
    // rest, and half of alpha's, are opened for inspection, which also shows that such a handle
    // gives no frozen view.
    if (e.store == 0 && chance(0.5)) {
      const qe_open_request request = c_open_request(e.path, 0);
      ASSERT_EQ(qe_open_with_epoch(&request, &epoch_, &handle), QE_OK) << last_error(0);
    } else {
      ASSERT_EQ(qe_open_inspection(e.path.c_str(), e.path.size(), &handle), QE_OK) << last_error(0);
      alignas(8) uint64_t view = 0;
      expect_refusal(qe_open_snapshot(handle, &view), {QE_ERR_ACCESS_MODE}, handle,
                     "frozen view of a read-only handle");
    }
    check_reads(handle, e.docs, "exported copy");
    EXPECT_EQ(qe_close(handle), QE_OK);
  }

  void step_view(size_t i) {
    StoreModel& s = stores_[i];
    // The step is a switch: it closes the view if there is one and opens one otherwise, so a store
    // has at most one.
    if (s.view) {
      note(std::string("close the frozen view of ") + kNames[i]);
      close_view(s);
      return;
    }
    note(std::string("open a frozen view of ") + kNames[i]);
    alignas(8) uint64_t view = 0;
    ASSERT_EQ(qe_open_snapshot(s.handle, &view), QE_OK) << last_error(s.handle);
    s.view = view;
    // Copied straight after the open, with no write in between, so both describe the same moment.
    s.frozen = s.live;
    // The view reads, never writes.
    EXPECT_EQ(seal_c_store(view), QE_ERR_ACCESS_MODE);
    EXPECT_EQ(write_one(view), QE_ERR_ACCESS_MODE);
    EXPECT_FALSE(last_error(view).empty());
  }

  // ---- Retention and partitions -------------------------------------------
  void step_drop(size_t i) {
    // Drops old segments by a time range and then works backwards: it reads which documents are
    // gone and checks that each segment was entitled, or obliged, to go or stay.
    StoreModel& s = stores_[i];
    relearn_layout(s);
    const bool retention = chance(0.5);
    // Half of the ranges end (or start) right at a segment's known bounds.
    std::optional<Bounds> edge;
    // Takes only segments with a single candidate, because an edge test needs certain bounds.
    // Limits at the ends of the 64-bit range are left out, since the arithmetic below could
    // overflow.
    for (const auto& [key, candidates] : s.bounds)
      if (candidates.size() == 1 && candidates[0].first > INT64_MIN && candidates[0].second < INT64_MAX && chance(0.5))
        edge = candidates[0];
    if (chance(0.5)) edge.reset();
    int64_t start, end;
    qe_partition_result result{};
    result.abi_size = sizeof result;
    qe_status status;
    if (retention) {
      const int64_t window = between(chance(0.1) ? -1 : 1, 15);
      // Chosen so that now - window falls on the segment's last timestamp or one past it. With a
      // last row at 9 the end is 9 or 10, and since the end is exclusive the segment stays for 9
      // and may go for 10.
      const int64_t now = edge ? edge->second + between(0, 1) + window : between(0, 30);
      start = INT64_MIN;
      end = now - window;
      note("retention in " + std::string(kNames[i]) + ": now " + std::to_string(now) + ", window " +
           std::to_string(window));
      qe_apply_retention_request request{sizeof(qe_apply_retention_request), 0, window, now};
      status = qe_apply_retention(s.handle, &request, &result);
      // The window is drawn as 0 or -1 now and then. Such a call must be refused without dropping
      // anything, so the model is left alone.
      if (window < 1) {
        expect_refusal(status, {QE_ERR_INVALID_ARGUMENT}, s.handle, "retention window below 1");
        return;
      }
    } else {
      // Starts one below, at, or one above the segment's first timestamp; in the last case the
      // segment must stay. Without an edge the length may be 0, which gives the empty range
      // refused below.
      start = edge ? edge->first + between(-1, 1) : between(-2, 20);
      end = edge ? edge->second + between(0, 1) : start + between(chance(0.1) ? 0 : 1, 12);
      note("partition drop in " + std::string(kNames[i]) + ": [" + std::to_string(start) + ", " + std::to_string(end) +
           ")");
      qe_drop_partition_request request{sizeof(qe_drop_partition_request), 0, start, end};
      status = qe_drop_partition(s.handle, &request, &result);
      if (start >= end) {
        expect_refusal(status, {QE_ERR_INVALID_ARGUMENT}, s.handle, "empty partition range");
        return;
      }
    }
    ASSERT_EQ(status, QE_OK) << last_error(s.handle);
    // Bounds include both ends while the range excludes its end: [3, 8) holds 3..7 but not 3..8.
    const auto inside = [&](const Bounds& b) { return start <= b.first && b.second < end; };

    // Which live documents are gone now.
    const std::vector<Id> all(ids_.begin(), ids_.end());
    const std::vector<uint64_t> words = words_of(all);
    qe_get_result got;
    ASSERT_EQ(get_whole_documents(s.handle, words, got), QE_OK) << last_error(s.handle);
    // The loss is read from the store and not predicted, because a rewritten segment can have
    // several possible bounds. The loop after it justifies each loss.
    std::set<Id> gone;
    for (size_t n = 0; n < all.size(); ++n)
      if (s.live.count(all[n]) && !got.documents[n].found) gone.insert(all[n]);
    EXPECT_EQ(qe_get_result_free(&got), QE_OK);

    std::map<SegmentKey, std::vector<Id>> segments;
    for (const auto& [id, where] : s.layout) {
      if (!where) {
        // Drops act on sealed segments only, so a row in the active segment must survive however
        // old it is.
        EXPECT_FALSE(gone.count(id)) << "an active row went: " << describe(id);
        continue;
      }
      segments[*where].push_back(id);
    }
    size_t dropped_groups = 0;
    for (const auto& [key, ids] : segments) {
      const size_t went = std::count_if(ids.begin(), ids.end(), [&](const Id& id) { return gone.count(id) > 0; });
      std::string members;
      // Starts with the limits reversed, so the first row sets both.
      Bounds live{INT64_MAX, INT64_MIN};
      for (const Id& id : ids) {
        members += " " + describe(id) + "@ts" + std::to_string(s.live.at(id).ts);
        live = {std::min(live.first, s.live.at(id).ts), std::max(live.second, s.live.at(id).ts)};
      }
      // A segment goes whole or not at all.
      EXPECT_TRUE(went == 0 || went == ids.size()) << "a segment went in part:" << members;
      const std::vector<Bounds>& candidates = s.bounds[key];
      // A segment may go if all its live rows lie in the range and at least one candidate does, or
      // none is known. It must go only if every candidate lies inside. With candidates 2..9 and
      // 4..6, live rows from 4 to 6 and the range [3, 8), both outcomes are accepted.
      const bool may_go =
          inside(live) && (candidates.empty() || std::any_of(candidates.begin(), candidates.end(), inside));
      const bool must_go = !candidates.empty() && std::all_of(candidates.begin(), candidates.end(), inside);
      if (went) {
        ++dropped_groups;
        EXPECT_TRUE(may_go) << "a segment whose time bounds reach outside the range went:" << members;
      } else {
        EXPECT_FALSE(must_go) << "a segment whose rows all lie in the range stayed:" << members << ", bounds "
                              << candidates[0].first << ".." << candidates[0].second;
        // A kept segment rules out every candidate that lies inside.
        std::vector<Bounds> kept;
        for (const Bounds& b : candidates)
          if (!inside(b)) kept.push_back(b);
        // In that example a kept segment rules out 4..6 and leaves 2..9 for later drops. The list
        // is built separately because candidates refers to the very vector replaced here.
        if (!candidates.empty()) s.bounds[key] = kept;
      }
    }
    EXPECT_EQ(result.nothing_dropped, result.dropped_segments == 0 ? 1u : 0u);
    // The model knows only segments with live documents. The store may also drop segments whose
    // rows are all dead, so its count can be higher.
    EXPECT_GE(result.dropped_segments, dropped_groups);
    if (s.view) {
      // A view still reads the dropped segments, so their files must stay and no bytes can be
      // reclaimed.
      EXPECT_EQ(result.reclaimed_bytes, 0u) << "files removed beside a frozen view";
    }
    for (const Id& id : gone) s.live.erase(id);
  }

  // ---- Epochs --------------------------------------------------------------
  void step_epoch(size_t i) {
    // Tries to switch to an epoch or to drop one. No store has segments of a second epoch, so each
    // attempt ends in a refusal or changes nothing, and the store's identity must be the same at
    // the end.
    StoreModel& s = stores_[i];
    alignas(8) qe_epoch_identity_result current{};
    current.abi_size = sizeof current;
    ASSERT_EQ(qe_epoch_current(s.handle, &current), QE_OK) << last_error(s.handle);
    alignas(8) qe_epoch_identity_result declared{};
    declared.abi_size = sizeof declared;
    ASSERT_EQ(qe_epoch_identity(&epoch_, &declared), QE_OK) << last_error(0);
    const bool own = i == 0;
    if (own) {
      EXPECT_EQ(current.embedding, declared.embedding);
      EXPECT_EQ(current.tokenizer, declared.tokenizer);
    } else {
      EXPECT_NE(current.embedding, declared.embedding);
    }
    // Bound as a reference and not copied, because the next line recognises the store's own epoch
    // by its address.
    const qe_epoch_request& target = chance(0.5) ? epoch_ : other_epoch_;
    const bool target_is_own = own && &target == &epoch_;
    alignas(8) qe_epoch_switch_result switched{};
    switched.abi_size = sizeof switched;
    alignas(8) qe_epoch_drop_result dropped{};
    dropped.abi_size = sizeof dropped;
    const bool drop = chance(0.5);
    note(std::string(drop ? "drop" : "switch to") + (target_is_own ? " its own" : " another") + " epoch in " +
         kNames[i] + (s.log == StoreModel::Log::Unsealed ? " with unsealed writes" : ""));
    // Tested only when unsealed records are certain. In the unknown state either answer could be
    // right, so the step goes on to the seal, which settles it.
    if (s.log == StoreModel::Log::Unsealed) {
      const qe_status status =
          drop ? qe_epoch_drop(s.handle, &target, &dropped) : qe_epoch_switch_alias(s.handle, &target, &switched);
      expect_refusal(status, {QE_ERR_UNSEALED_WRITES}, s.handle, "epoch transition before a seal");
      step_seal(i);
    }
    qe_seal_result sealed{};
    sealed.abi_size = sizeof sealed;
    qe_seal_request seal{16, 0, 0};
    // Seals once more, even after step_seal, because the generation it returns is compared with
    // the one the switch reports.
    ASSERT_EQ(qe_seal(s.handle, &seal, &sealed), QE_OK) << last_error(s.handle);
    s.log = StoreModel::Log::Sealed, s.batched = false;
    if (drop) {
      const qe_status status = qe_epoch_drop(s.handle, &target, &dropped);
      // An open view takes precedence over the other two reasons to refuse a drop.
      if (s.view)
        expect_refusal(status, {QE_ERR_STORE_BUSY}, s.handle, "epoch drop beside a frozen view");
      else if (target_is_own)
        expect_refusal(status, {QE_ERR_EPOCH_PUBLISHED}, s.handle, "drop of the published epoch");
      else
        expect_refusal(status, {QE_ERR_NOT_FOUND}, s.handle, "drop of an epoch without segments");
    } else {
      const qe_status status = qe_epoch_switch_alias(s.handle, &target, &switched);
      if (target_is_own) {
        ASSERT_EQ(status, QE_OK) << last_error(s.handle);
        // Switching to the epoch already in use succeeds but does nothing: the flag is 0 and the
        // generation stays that of the seal.
        EXPECT_EQ(switched.switched, 0u);
        EXPECT_EQ(switched.generation, sealed.generation);
        EXPECT_EQ(switched.target_embedding, declared.embedding);
      } else {
        expect_refusal(status, {QE_ERR_NOT_FOUND}, s.handle, "switch to an epoch without segments");
      }
    }
    alignas(8) qe_epoch_identity_result after{};
    after.abi_size = sizeof after;
    ASSERT_EQ(qe_epoch_current(s.handle, &after), QE_OK) << last_error(s.handle);
    EXPECT_EQ(after.embedding, current.embedding);
    EXPECT_EQ(after.tokenizer, current.tokenizer);
  }

  void step_reindex(size_t i) {
    StoreModel& s = stores_[i];
    note(std::string("reindex the text of ") + kNames[i]);
    qe_reindex_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_reindex_text(s.handle, &result), QE_OK) << last_error(s.handle);
    // Re-indexing must leave nothing unsealed behind, so step_epoch no longer expects its first
    // refusal and step_export need not seal.
    s.log = StoreModel::Log::Sealed, s.batched = false;
  }

  void expect_healthy(const std::string& path) {
    qe_verify_request request{sizeof(qe_verify_request), 0, path.c_str(), path.size()};
    qe_verify_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_verify(&request, &result), QE_OK) << last_error(0);
    // Any finding fails the test. They are all reported, with subject and detail, before the
    // result that owns those strings is freed.
    for (uint64_t f = 0; f < result.finding_count; ++f) {
      const qe_verify_finding& finding = result.findings[f];
      ADD_FAILURE() << path << ": finding kind " << finding.kind - 1 << " on "
                    << std::string(finding.subject, finding.subject_length) << ": "
                    << std::string(finding.detail, finding.detail_length);
    }
    EXPECT_EQ(qe_verify_result_free(&result), QE_OK);
  }

  // Verifies the directory while the store is open for writing, at the place the store lives now,
  // which after a cascade can be a copy.
  void step_verify(size_t i) {
    const std::string dir = store_directory(i);
    note(std::string("verify ") + kNames[i] + " at " + dir);
    if (!dir.empty()) expect_healthy(dir);
  }

  // Reopens by name, by path with the declared epoch, or without one (which
  // a stamped store refuses); a frozen view keeps the writer lock.
  void step_reopen(size_t i) {
    StoreModel& s = stores_[i];
    note(std::string("reopen ") + kNames[i] + (s.view ? " with a view open" : ""));
    // Closes the handle but not the view, so the opens below meet either a free store or one whose
    // lock the view still holds. That is why each of the next two refusals allows the busy status
    // too.
    close_handle(s);
    const std::string dir = store_directory(i);
    const qe_open_request request = c_open_request(dir, 0);
    alignas(8) uint64_t handle = 0;
    if (!dir.empty()) {
      expect_refusal(qe_open(&request, &handle), {QE_ERR_EPOCH_UNDECLARED, QE_ERR_STORE_BUSY}, 0,
                     "open of a stamped store without an epoch");
      // Picks an epoch that is wrong for the store: the other one for alpha, and alpha's own for
      // the stores that never declared any.
      const qe_status other = qe_open_with_epoch(&request, i == 0 ? &other_epoch_ : &epoch_, &handle);
      expect_refusal(other, {QE_ERR_EPOCH_MISMATCH, QE_ERR_STORE_BUSY}, 0, "open under another epoch");
    }
    if (s.view) {
      const qe_namespace_schema schema = schema_for(i);
      qe_namespace_open_request by_name{};
      by_name.abi_size = sizeof by_name;
      by_name.namespace_root = root_.c_str();
      by_name.namespace_root_length = root_.size();
      by_name.namespace_name = kNames[i];
      by_name.namespace_name_length = std::strlen(kNames[i]);
      by_name.open = c_open_request(root_, 0);
      by_name.schema = &schema;
      expect_refusal(qe_namespace_open(&by_name, &handle), {QE_ERR_STORE_BUSY}, 0, "writable open beside a view");
      // The view must go on reading its frozen state without the store's handle. It is closed
      // right after, since the writable open further down needs the lock.
      check_reads(s.view, s.frozen, "frozen view outliving its handle");
      close_view(s);
    }
    // Alpha alone can be opened by its path with a declared epoch; the others need the schema that
    // the open by name supplies.
    if (i == 0 && !dir.empty() && chance(0.5)) {
      ASSERT_EQ(qe_open_with_epoch(&request, &epoch_, &handle), QE_OK) << last_error(0);
      s.handle = handle;
    } else {
      s.handle = open_by_name(i);
    }
    qe_open_migrations_result opened{};
    opened.abi_size = sizeof opened;
    ASSERT_EQ(qe_open_migrations(s.handle, &opened), QE_OK) << last_error(s.handle);
    EXPECT_EQ(opened.constant, 0x00010002u);
    // The generation recorded at the open must be the one a count sees now, so nothing was
    // committed in between.
    EXPECT_EQ(opened.generation, check_reads(s.handle, s.live, "reopened"));
    EXPECT_EQ(opened.flags & 2u, 0u) << "a torn log tail in a healthy store";
    // An inspection open beside the writer reads the same documents.
    if (!dir.empty() && chance(0.5)) {
      alignas(8) uint64_t inspection = 0;
      // An inspection open must not need the writer lock, which the handle opened above holds, and
      // it must refuse writes.
      ASSERT_EQ(qe_open_inspection(dir.c_str(), dir.size(), &inspection), QE_OK) << last_error(0);
      check_reads(inspection, s.live, "inspection open");
      EXPECT_EQ(write_one(inspection), QE_ERR_ACCESS_MODE);
      EXPECT_EQ(qe_close(inspection), QE_OK);
    }
  }

  void step_list() {
    note("list the namespaces");
    qe_namespace_list_request request{sizeof(qe_namespace_list_request), 0, root_.c_str(), root_.size()};
    qe_namespace_list_result result{};
    result.abi_size = sizeof result;
    ASSERT_EQ(qe_namespace_list(&request, &result), QE_OK) << last_error(0);
    std::vector<std::string> names;
    const auto* entries = static_cast<const qe_namespace_list_entry*>(result.entries);
    for (uint64_t n = 0; n < result.entry_count; ++n)
      names.emplace_back(reinterpret_cast<const char*>(entries[n].name), entries[n].name_length);
    if (result.entry_count != 0) {
      EXPECT_EQ(qe_namespace_list_result_free(&result), QE_OK);
    }
    // The comparison is exact and ordered: the .qe-batch- directories that cascades leave in the
    // root must not be listed as namespaces, and a store routed to a copy must still appear once.
    EXPECT_EQ(names, std::vector<std::string>(kNames, kNames + kStores));
  }

  // ---- Rounds --------------------------------------------------------------
  void declare_rules() {
    // alpha -> beta and beta -> gamma by the ref attribute; the closing rule
    // gamma -> alpha is a cycle, and a repeated rule changes nothing.
    std::vector<Participant> ps(kStores);
    // Participant i is store i, so the indices in a rule are the store numbers.
    for (size_t i = 0; i < kStores; ++i) ps[i].store = i;
    BatchRecords b;
    fill_batch(b, ps);
    // Declares 0 to 1, 1 to 2, and then 0 to 1 again; the repeat must be accepted.
    for (uint32_t parent : {0u, 1u, 0u}) {
      const qe_cascade_rule rule{sizeof(qe_cascade_rule), 0, parent, parent + 1, kRef};
      ASSERT_EQ(qe_namespace_declare_cascade(&b.request, &rule), QE_OK) << last_error(0);
    }
    const qe_cascade_rule cycle{sizeof(qe_cascade_rule), 0, 2, 0, kRef};
    expect_refusal(qe_namespace_declare_cascade(&b.request, &cycle), {QE_ERR_CASCADE_CYCLE}, 0, "cyclic rule");
  }

  void run_round(uint32_t seed, int steps) {
    rng_.seed(seed);
    // The high words include the sign bit alone and all bits set, so an id handled as signed
    // anywhere would sort or compare wrongly.
    const uint64_t highs[] = {0, 1, 0x8000000000000000ull, UINT64_MAX};
    std::set<Id> ids;
    while (ids.size() < 16) ids.emplace(highs[pick(4)], between(1, 1000));
    // Taken from a set, so the 16 ids are distinct. With so few, the stores often meet the same id
    // in writes, deletes and references.
    ids_.assign(ids.begin(), ids.end());
    // Exports get a directory of their own, outside the namespace root, so that step_list does not
    // see them.
    for (std::string* dir : {&root_, &exports_}) {
      std::string pattern = (fs::temp_directory_path() / "qe-lifecycle-model-XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      *dir = fs::canonical(pattern).string();
    }
    stores_.resize(kStores);
    // The stores exist before their rules are declared.
    for (size_t i = 0; i < kStores; ++i) stores_[i].handle = open_by_name(i);
    // The rules are declared through the namespace root with every store closed, and reopen_all
    // opens them for the steps.
    for (StoreModel& s : stores_) close_handle(s);
    declare_rules();
    reopen_all();
    if (HasFailure()) return;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const size_t i = pick(kStores);
      // The limits are cumulative: below 18 is an upsert with 18 in 100, 18 to 22 an ingest with 5
      // in 100. While nothing is exported, 63 and 64 fall through to the view step. The store is
      // drawn first even for steps that ignore it.
      const size_t roll = pick(100);
      if (roll < 18)
        step_upsert(i);
      else if (roll < 23)
        step_ingest(i);
      else if (roll < 29)
        step_delete(i);
      else if (roll < 38)
        step_seal(i);
      else if (roll < 42)
        step_merge_or_maintain(i);
      else if (roll < 45)
        step_purge(i);
      else if (roll < 54)
        step_batch(true);
      else if (roll < 57)
        step_batch(false);
      else if (roll < 60)
        step_cascade();
      else if (roll < 63)
        step_export(i);
      else if (roll < 65 && !exported_.empty())
        note("check an exported copy"), check_exported(exported_[pick(exported_.size())]);
      else if (roll < 70)
        step_view(i);
      else if (roll < 80)
        step_drop(i);
      else if (roll < 84)
        step_epoch(i);
      else if (roll < 87)
        step_reindex(i);
      else if (roll < 90)
        step_verify(i);
      else if (roll < 96)
        step_reopen(i);
      else
        step_list();
      // Left out once the step itself has failed, since the model may no longer match and further
      // differences would hide the first one.
      if (!HasFailure()) check_all(history_.empty() ? "start" : history_.back());
      if (HasFailure()) {
        ADD_FAILURE() << "the steps of the failing round:\n" << step_history(history_);
        return;
      }
    }
    // Checks every copy again at the end, when the source stores have changed further, and then
    // verifies all three stores.
    for (const Exported& e : exported_) check_exported(e);
    for (size_t i = 0; i < kStores; ++i) step_verify(i);
  }

  const Id kNever{0x5eed, 0};
  // schema_for hands out the addresses of these declarations and of epoch_, so they are members
  // and not locals.
  const qe_attribute_declaration attributes_[2] = {{kNum, 0, "num", 3, 2, 1}, {kRef, 0, "ref", 3, 7, 1}};
  const qe_epoch_request epoch_ = epoch_record("lifecycle-model", kDims);
  // No store is ever stamped with this epoch, which makes it the wrong one to open with and an
  // unknown one to switch to.
  const qe_epoch_request other_epoch_ = epoch_record("lifecycle-other", kDims);
  std::mt19937_64 rng_;
  std::vector<Id> ids_;
  std::vector<StoreModel> stores_;
  std::vector<Exported> exported_;
  // One line per step, printed when a round fails. Its length also gives the refused snapshots in
  // step_purge their distinct names.
  std::vector<std::string> history_;
  std::string root_, exports_;
};

TEST_F(LifecycleModelTest, RandomStepsOverSeveralStoresReadBackAsTheModelSays) {
  // The default seed is a constant, so runs without the variable repeat the same steps.
  const uint32_t seed = env_seed("QE_LIFECYCLE_SEED", 20240611u);
  const int rounds = env_or("QE_LIFECYCLE_ROUNDS", 2);
  const int steps = env_or("QE_LIFECYCLE_STEPS", 40);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t round_seed = seed + static_cast<uint32_t>(round);
    // Printed with a failure so that the round can be run alone. If the second round fails with
    // the default seed, the trace names 20240612, and one round with that seed repeats it.
    SCOPED_TRACE("QE_LIFECYCLE_SEED=" + std::to_string(round_seed) + " QE_LIFECYCLE_ROUNDS=1");
    run_round(round_seed, steps);
    if (HasFailure()) return;
    // Closes the stores and removes the directories so that the next round starts empty. After a
    // failure the return above skips this, and TearDown does it.
    clear_round();
  }
}

}  // namespace
}  // namespace qe::test
