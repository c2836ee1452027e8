// qe_get through the C interface on a real store: every part of a document
// read back as written from the active and from a sealed segment, ids
// repeated, missing and deleted, a document live twice, and record checks.
#include <cstring>

#include "read_store_fixture.h"
#include "store/read_view.h"

namespace qe::test {
namespace {

// Sends id lists through qe_get and keeps the id words in the fixture, because the request only
// points at them.
class GetExportTest : public ReadStoreFixture {
 protected:
  // Gets the ids (low halves with high = low >> 32) with every include flag.
  uint32_t get(const std::vector<std::pair<uint64_t, uint64_t>>& ids, qe_get_result& result, uint32_t include = 1) {
    // Each id becomes two words, high half first. id_count counts ids, so it is half the number of
    // words.
    words_.clear();
    for (auto [high, low] : ids) {
      words_.push_back(high);
      words_.push_back(low);
    }
    qe_get_request r{};
    r.abi_size = sizeof r;
    r.ids = words_.data();
    r.id_count = ids.size();
    // One argument drives all four flags, so the parts are requested together or not at all.
    r.include_vector = r.include_text = r.include_metadata = r.include_attributes = include;
    // Clears the caller's result without freeing it. A result filled by an earlier call has to go
    // through qe_get_result_free first, or its buffers are lost.
    result = qe_get_result{};
    result.abi_size = sizeof result;
    return qe_get(handle_, &r, &result);
  }
  // The low half keeps all 64 bits and the high half repeats its upper 32: 0x500000007 becomes {5,
  // 0x500000007}.
  static std::pair<uint64_t, uint64_t> id(uint64_t low) { return {low >> 32, low}; }

  std::vector<uint64_t> words_;
};

// Copies the 16 bytes out instead of casting the pointer, so the field's alignment does not
// matter. The halves come back in the order get() sends them.
std::pair<uint64_t, uint64_t> c_id(const qe_get_document& d) {
  uint64_t w[2];
  std::memcpy(w, d.doc_id, 16);
  return {w[0], w[1]};
}

// The same checks run twice. The label only names the pass; what moves the rows is seal() at the
// end of the loop body, so the first pass reads active rows and the second sealed ones.
TEST_F(GetExportTest, EveryPartReadsBackAsWrittenFromActiveAndSealedRows) {
  // The two halves differ, so swapping them on the way in or out would be noticed.
  const Id128 ref = doc_id_from_halves(0x1122334455667788ull, 0x99aabbccddeeff00ull);
  WriteDocument full = doc(0x500000007ull, -42,
                           {{kU64, TypedValue(uint64_t{UINT64_MAX})}, {kI64, TypedValue(int64_t{-3})},
                            {kF64, TypedValue(2.5)}, {kBool, TypedValue(true)},
                            {kDict, TypedValue(std::string("dict"))}, {kRaw, TypedValue(std::string("raw"))},
                            {kId, TypedValue(ref)}},
                           9);
  full.record.text = Bytes{'h', 'e', 'l', 'l', 'o'};
  full.record.metadata = std::string("{\"m\":1}");
  // The counterpart of the full document: it has no text, empty metadata and no optional
  // attributes.
  WriteDocument bare = doc(8, 100);
  bare.record.metadata = std::string();
  write({full, bare});

  for (const char* where : {"active", "sealed"}) {
    SCOPED_TRACE(where);
    qe_get_result result;
    ASSERT_EQ(get({id(0x500000007ull), id(8)}, result), QE_OK) << error();
    ASSERT_EQ(result.document_count, 2u);
    EXPECT_EQ(result.missing_count, 0u);
    EXPECT_EQ(result.generation, store_->active_generation);
    const qe_get_document& a = result.documents[0];
    EXPECT_EQ(a.found, 1u);
    EXPECT_EQ(c_id(a), std::make_pair(uint64_t{5}, uint64_t{0x500000007ull}));
    EXPECT_EQ(a.version_field_0, 9u);
    // The signed timestamp travels in an unsigned field, so -42 shows up only after casting back.
    EXPECT_EQ(static_cast<int64_t>(a.version_field_1), -42);
    ASSERT_EQ(a.vector_length, kReadDims);
    EXPECT_EQ(std::vector<float>(a.vector, a.vector + 4), full.record.vector);
    EXPECT_EQ(std::string(a.text, a.text_length), "hello");
    EXPECT_EQ(std::string(a.metadata, a.metadata_length), "{\"m\":1}");
    // Seven attributes are given above; the eighth is the required column, which doc() fills with
    // the low half of the id, as the last check on v[7] shows.
    ASSERT_EQ(a.attribute_count, 8u);
    const qe_attribute_value* v = a.attributes;
    EXPECT_EQ(v[0].column_id, kU64);
    EXPECT_EQ(v[0].value_type, 1u);
    EXPECT_EQ(v[0].u64_value, UINT64_MAX);
    EXPECT_EQ(v[1].value_type, 2u);
    EXPECT_EQ(v[1].i64_value, -3);
    EXPECT_EQ(v[2].value_type, 3u);
    EXPECT_EQ(v[2].f64_value, 2.5);
    EXPECT_EQ(v[3].value_type, 4u);
    EXPECT_EQ(v[3].bool_value, 1u);
    EXPECT_EQ(std::string(v[4].string_bytes, v[4].string_length), "dict");
    EXPECT_EQ(std::string(v[5].string_bytes, v[5].string_length), "raw");
    EXPECT_EQ(v[6].value_type, 6u);  // low half first, as an upsert takes it
    EXPECT_EQ(v[6].u64_value, 0x99aabbccddeeff00ull);
    EXPECT_EQ(static_cast<uint64_t>(v[6].i64_value), 0x1122334455667788ull);
    EXPECT_EQ(v[7].column_id, kRequired);
    EXPECT_EQ(v[7].u64_value, 0x500000007ull);

    const qe_get_document& b = result.documents[1];
    EXPECT_EQ(b.found, 1u);
    EXPECT_EQ(b.text, nullptr);  // no text is absent text
    EXPECT_EQ(b.metadata_length, 0u);
    ASSERT_EQ(b.attribute_count, 1u);  // nullable attributes without a value are left out
    EXPECT_EQ(b.attributes[0].column_id, kRequired);
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
    seal();
  }

  // Without include flags: id, revision and timestamp only.
  qe_get_result result;
  // The rows are sealed by now, so this reads the sealed form. Parts not asked for come back as
  // null or zero although the document has them.
  ASSERT_EQ(get({id(0x500000007ull)}, result, 0), QE_OK) << error();
  EXPECT_EQ(result.documents[0].found, 1u);
  EXPECT_EQ(result.documents[0].version_field_0, 9u);
  EXPECT_EQ(result.documents[0].vector, nullptr);
  EXPECT_EQ(result.documents[0].text, nullptr);
  EXPECT_EQ(result.documents[0].attribute_count, 0u);
  EXPECT_EQ(qe_get_result_free(&result), QE_OK);
}

TEST_F(GetExportTest, RepeatedMissingAndDeletedIds) {
  write({doc(1, 10), doc(2, 20), doc(3, 30)});
  seal();
  write({doc(4, 40), doc(5, 50)});
  // Neither deletion is followed by a seal, so the lookup has to honour deletions that are still
  // recent in both kinds of segment.
  remove({2, 5});  // one deleted from a sealed segment, one from the active one

  qe_get_result result;
  // The high half is not low >> 32 as in the other ids, so the echo below can only come from the
  // request itself.
  const std::pair<uint64_t, uint64_t> never{0xdeadbeefull, 0x0123456789abcdefull};
  ASSERT_EQ(get({id(4), id(1), never, id(2), id(5), id(1)}, result), QE_OK) << error();
  // One entry for each requested id, in request order: the repeated id 1 fills entries 1 and 5.
  // The ids 2, 5 and the one never written make up the missing count of 3.
  ASSERT_EQ(result.document_count, 6u);
  EXPECT_EQ(result.missing_count, 3u);
  const std::vector<uint32_t> found{1, 1, 0, 0, 0, 1};
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(result.documents[i].found, found[i]) << i;
  EXPECT_EQ(c_id(result.documents[2]), never);  // echoed exactly as written
  EXPECT_EQ(c_id(result.documents[3]), id(2));
  EXPECT_EQ(result.documents[1].version_field_1, 10u);
  EXPECT_EQ(result.documents[5].version_field_1, 10u);
  EXPECT_EQ(qe_get_result_free(&result), QE_OK);
}

TEST_F(GetExportTest, AnIdLiveInTwoPlacesIsCorruption) {
  write({doc(1, 10), doc(2, 20)});
  seal();
  // A snapshot that lists the one segment twice: every id in it is live twice.
  {
    // The published snapshot is replaced by hand, so the store's own lock is held for the whole
    // exchange.
    std::unique_lock lock(store_->published_mutex.raw());
    // This refers into the snapshot that the last assignment replaces, so everything needed is
    // copied out before then.
    const StoreSnapshot& old = *store_->published;
    auto twice = std::make_shared<StoreSnapshot>();
    twice->epoch_alias = old.epoch_alias;
    twice->schema = old.schema;
    twice->epochs = old.epochs;
    auto list = std::make_shared<SnapshotSegmentList>();
    list->segments = {old.segments->segments[0], old.segments->segments[0]};
    twice->segments = list;
    // Has to match the length of the list built above.
    twice->segment_count = 2;
    twice->readers_gate = old.readers_gate;
    twice->generation = old.generation;
    store_->published = twice;
  }
  qe_get_result result;
  // Id 3 was never written, so it is simply missing. The doubled segment is noticed only when a
  // requested id has rows in it.
  EXPECT_EQ(get({id(3)}, result), QE_OK);
  EXPECT_EQ(qe_get_result_free(&result), QE_OK);
  // One corrupt id fails the whole call, even next to a harmless one, and no documents are handed
  // out.
  EXPECT_EQ(get({id(3), id(2)}, result), QE_ERR_CORRUPT);
  EXPECT_EQ(error(), "document 2 has multiple live rows");
  EXPECT_EQ(result.documents, nullptr);
}

TEST_F(GetExportTest, RequestChecksComeFirst) {
  struct Case {
    const char* name;
    void (*edit)(qe_get_request&);
    const char* message;
  };
  // Static, so the captureless lambdas below can use it; edit is a plain function pointer and
  // allows no captures. Three words leave room for one 16-byte id even at the misaligned start,
  // bytes 4 to 20 of 24.
  static uint64_t words[3] = {0, 1, 0};
  // In the huge count case, 2^61 ids of 16 bytes would need 2^65 bytes, more than an address can
  // express.
  const Case cases[] = {
      {"count 0", [](qe_get_request& r) { r.id_count = 0; }, "get id_count must be nonzero"},
      {"null ids", [](qe_get_request& r) { r.ids = nullptr; }, "nonempty input buffer pointer is null"},
      {"misaligned", [](qe_get_request& r) { r.ids = reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(words) + 4); },
       "input buffer pointer is misaligned"},
      {"huge count", [](qe_get_request& r) { r.id_count = uint64_t{1} << 61; }, "element count overflows address space"},
      {"flag", [](qe_get_request& r) { r.include_metadata = 2; }, "include_metadata must be zero or one"},
  };
  for (const Case& c : cases) {
    qe_get_request r{};
    r.abi_size = sizeof r;
    r.ids = words;
    r.id_count = 1;
    c.edit(r);
    qe_get_result result{};
    result.abi_size = sizeof result;
    // A leftover value: reading 0 after the refusal shows that the result is cleared even when the
    // request is rejected.
    result.missing_count = 7;
    EXPECT_EQ(qe_get(handle_, &r, &result), QE_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(error(), c.message) << c.name;
    EXPECT_EQ(result.missing_count, 0u) << c.name;
  }
}

}  // namespace
}  // namespace qe::test
