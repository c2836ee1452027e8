// The namespace batch, cascade and listing exports: their record checks,
// cascade declarations with cycle refusal, cascaded deletes along chains of
// rules, and the listing's byte order.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "handle_registry.h"
#include "namespace/batch_purge.h"
#include "namespace/namespace_listing.h"
#include "namespace/namespace_open_support.h"
#include "namespace_list_result.h"
#include "qe.h"
#include "store/write_document.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
using test::last_error;

// qe_get of `count` ids given as (high, low) word pairs.
qe_status get_ids(uint64_t handle, const uint64_t* words, uint64_t count, qe_get_result& result) {
  // The caller passes a value-initialised result and must release it with qe_get_result_free after
  // a successful call. The words are borrowed and must stay alive during the call. `count` counts
  // ids, so the array holds twice as many words.
  qe_get_request request{};
  request.abi_size = sizeof request;
  request.ids = words;
  request.id_count = count;
  result.abi_size = sizeof result;
  return qe_get(handle, &request, &result);
}

// The column numbers are also what the rules file stores: a rule on kRefA ends in 3 and one on
// kRefB in 5.
constexpr uint32_t kRefA = 3;  // Id128 columns every test store declares
constexpr uint32_t kRefB = 5;
constexpr uint32_t kCount = 7;  // an I64 column

// One document for create(). {11, 1} is document 11 with ref_a 1, {21, std::nullopt, 11} is
// document 21 with ref_b 11, and {0, std::nullopt, std::nullopt, 4} is the id (4, 0) without
// references.
struct TestDocument {
  TestDocument(uint64_t document, std::optional<uint64_t> a = std::nullopt, std::optional<uint64_t> b = std::nullopt,
               uint64_t document_high = 0)
      : id(document), high(document_high), ref_a(a), ref_b(b) {}
  uint64_t id;  // the low half; the high half is `high`
  uint64_t high;
  std::optional<uint64_t> ref_a;
  std::optional<uint64_t> ref_b;
};

// The members are public because the case tables reach them through a NamespaceBatchExportsTest&,
// which protected access from a derived test class would not allow. The request points into the
// other members, so they have to stay unchanged between set_participants and the export call.
class NamespaceBatchExportsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/qe-namespace-batch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Symbolic links are resolved here because the expected error texts are built from root_ and
    // compared with the paths the exports report.
    root_ = fs::canonical(pattern).string();
    attributes_[0] = {kRefA, 0, "ref_a", 5, 7, 1};
    attributes_[1] = {kRefB, 0, "ref_b", 5, 7, 1};
    // "count" differs from the two reference columns in its type field, 2 instead of 7, so it is a
    // declared column that a cascade must still refuse.
    attributes_[2] = {kCount, 0, "count", 5, 2, 1};
    schema_.abi_size = sizeof(qe_namespace_schema);
    schema_.attributes = attributes_;
    schema_.attribute_count = 3;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens the store under root_, creating it when it does not exist yet, and returns a handle the
  // caller must close. The check is an EXPECT because ASSERT macros need a void function; after a
  // failure the test runs on with whatever the handle holds, 0 unless the call wrote it. There is
  // no handle to ask yet, so the message is read under 0.
  uint64_t open(const std::string& name) {
    qe_namespace_open_request request{};
    request.abi_size = sizeof request;
    request.namespace_root = root_.c_str();
    request.namespace_root_length = root_.size();
    request.namespace_name = name.c_str();
    request.namespace_name_length = name.size();
    request.open.abi_size = sizeof(qe_open_request);
    request.open.memory_budget = UINT64_MAX;
    request.open.temporary_memory_budget = UINT64_MAX;
    request.schema = &schema_;
    alignas(8) uint64_t handle = 0;
    EXPECT_EQ(qe_namespace_open(&request, &handle), QE_OK) << last_error(0);
    return handle;
  }

  // Creates the store with the documents, then closes it.
  void create(const std::string& name, const std::vector<TestDocument>& documents) {
    const uint64_t handle = open(name);
    std::vector<qe_upsert_document> records(documents.size());
    // The outer vector gets its full size up front and each inner one is complete before its
    // data() is taken, so the attribute pointers stored in the records stay valid until the
    // upsert.
    std::vector<std::vector<qe_attribute_value>> values(documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
      auto add_ref = [&](uint32_t column, std::optional<uint64_t> ref) {
        // An absent reference adds no attribute at all, which is different from a reference to id
        // 0. Document 13 of the chain test depends on this to stay out of the cascade.
        if (!ref) return;
        qe_attribute_value value{};
        value.column_id = column;
        value.value_type = 6;
        value.u64_value = *ref;  // low half first; high half 0
        values[i].push_back(value);
      };
      // Both references have to be added before values[i].data() is read below, since a push_back
      // may move the buffer.
      add_ref(kRefA, documents[i].ref_a);
      add_ref(kRefB, documents[i].ref_b);
      qe_upsert_document& record = records[i];
      record.abi_size = sizeof record;
      record.document.abi_size = sizeof record.document;
      record.document.doc_id_high = documents[i].high;
      record.document.doc_id_low = documents[i].id;
      // Every document starts at revision 1, the base from which the stale-revision test counts
      // upwards.
      record.document.revision = 1;
      record.attributes = values[i].data();
      record.attribute_count = values[i].size();
    }
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = records.data();
    request.document_count = records.size();
    qe_write_result result{};
    result.abi_size = sizeof result;
    // An empty list skips the upsert, so the store exists but has never been written. Several
    // tests need exactly that state.
    if (!records.empty()) {
      EXPECT_EQ(qe_upsert(handle, &request, &result), QE_OK) << last_error(handle);
    }
    EXPECT_EQ(qe_close(handle), QE_OK);
  }

  // Which of `ids` the store holds, in the order given.
  std::vector<uint64_t> present(const std::string& name, const std::vector<uint64_t>& ids) {
    // The store is opened afresh, so the answer comes from what a reopen finds and not from the
    // state of an earlier handle.
    const uint64_t handle = open(name);
    std::vector<uint64_t> words;
    // Ids are looked up with a high half of 0: {21, 22} becomes the words 0, 21, 0, 22. A document
    // such as (4, 0) cannot be found through this helper.
    for (uint64_t id : ids) {
      words.push_back(0);
      words.push_back(id);
    }
    qe_get_result result{};
    std::vector<uint64_t> found;
    EXPECT_EQ(get_ids(handle, words.data(), ids.size(), result), QE_OK) << last_error(handle);
    // Results come back in request order, so entry i answers for ids[i]. An absent id still has an
    // entry, with `found` at 0.
    for (uint64_t i = 0; i < result.document_count; ++i)
      if (result.documents[i].found) found.push_back(ids[i]);
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
    EXPECT_EQ(qe_close(handle), QE_OK);
    return found;
  }

  // One participant record per name; `deletes` gives ids to delete, as
  // (high, low) word pairs with a high half of 0.
  void set_participants(const std::vector<std::string>& names,
                        const std::vector<std::vector<uint64_t>>& deletes = {}) {
    // The names are copied into a member first because the participant records keep c_str()
    // pointers into them. A new call rebuilds the participants, deletes, generations and request
    // from scratch, so set_upserts and any direct change to a record must come after it.
    names_ = names;
    participants_.assign(names.size(), qe_namespace_participant{});
    delete_ids_.assign(names.size(), {});
    for (size_t i = 0; i < names.size(); ++i) {
      qe_namespace_participant& p = participants_[i];
      p.abi_size = sizeof p;
      p.name = names_[i].c_str();
      p.name_length = names_[i].size();
      p.schema = &schema_;
      p.upsert.abi_size = sizeof p.upsert;
      p.upsert.upsert.abi_size = sizeof p.upsert.upsert;
      // `deletes` may be shorter than `names`; the remaining participants keep a null pointer and
      // a count of 0. With names A, B, C and deletes {{1}}, A gets the words 0, 1 and a count of
      // 1, because delete_count counts ids and not words.
      if (i < deletes.size()) {
        for (uint64_t id : deletes[i]) delete_ids_[i].insert(delete_ids_[i].end(), {0, id});
        p.delete_ids = reinterpret_cast<const uint8_t*>(delete_ids_[i].data());
        p.delete_count = deletes[i].size();
      }
    }
    // The slots start at 0, so a test can tell a generation the call wrote from a slot it left
    // alone.
    generations_.assign(names.size(), 0);
    request_ = qe_namespace_batch_request{};
    request_.abi_size = sizeof request_;
    request_.root = root_.c_str();
    request_.root_length = root_.size();
    request_.participants = participants_.data();
    request_.participant_count = participants_.size();
    request_.generations = generations_.data();
  }

  // Gives participant i upserts of the documents (no condition).
  void set_upserts(size_t i, const std::vector<uint64_t>& ids, uint64_t revision = 1) {
    // The records live in a map keyed by participant, so adding the upserts of another participant
    // does not move the ones already pointed to.
    std::vector<qe_upsert_document>& documents = upserts_[i];
    documents.assign(ids.size(), qe_upsert_document{});
    for (size_t k = 0; k < ids.size(); ++k) {
      documents[k].abi_size = sizeof documents[k];
      documents[k].document.abi_size = sizeof documents[k].document;
      documents[k].document.doc_id_low = ids[k];
      documents[k].document.revision = revision;
    }
    // The number of conditions must equal the number of documents or the batch is refused, so even
    // unconditional upserts need one zeroed condition each.
    conditions_[i].assign(ids.size(), qe_revision_condition{});
    qe_namespace_participant& p = participants_[i];
    p.upsert.upsert.documents = documents.data();
    p.upsert.upsert.document_count = documents.size();
    p.upsert.conditions = conditions_[i].data();
    p.upsert.condition_count = ids.size();
  }

  // `parent` and `child` are indexes into the current participants, not names. declare(0, 1,
  // kRefA) with participants A and B means that deleting a document of A also deletes the
  // documents of B whose ref_a holds its id. set_participants must have run before.
  qe_status declare(uint32_t parent, uint32_t child, uint32_t attribute) {
    qe_cascade_rule rule{sizeof(qe_cascade_rule), 0, parent, child, attribute};
    return qe_namespace_declare_cascade(&request_, &rule);
  }

  std::string root_;
  // One declaration array serves every store, since schema_ points to it and each participant and
  // each open points to schema_.
  qe_attribute_declaration attributes_[3]{};
  qe_namespace_schema schema_{};
  std::vector<std::string> names_;
  // These records own nothing: they point into names_, delete_ids_, upserts_, conditions_ and
  // schema_.
  std::vector<qe_namespace_participant> participants_;
  std::vector<std::vector<uint64_t>> delete_ids_;
  std::vector<uint64_t> generations_;
  std::map<size_t, std::vector<qe_upsert_document>> upserts_;
  std::map<size_t, std::vector<qe_revision_condition>> conditions_;
  qe_namespace_batch_request request_{};
};

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes exact for the comparisons of framed files.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(NamespaceBatchExportsTest, DeclarationsRefuseCyclesAndNonIdColumns) {
  for (const char* name : {"A", "B", "C"}) create(name, {});
  set_participants({"A", "B", "C"});
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  ASSERT_EQ(declare(1, 2, kRefB), QE_OK) << last_error(0);
  const std::string rules = read_file(root_ + "/.qe-cascades");
  // Eight framing bytes at each end are cut off, hence the 16. The text is an 11-byte header and
  // two rules of 6 bytes, so 23 bytes in a file of 39. The names are stored, not the participant
  // indexes, and the rules therefore hold for later requests with another order.
  EXPECT_EQ(rules.substr(8, rules.size() - 16), "QECASCADE1\nA\tB\t3\nB\tC\t5\n");

  // The same rule again writes nothing.
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  EXPECT_EQ(read_file(root_ + "/.qe-cascades"), rules);

  // C to A closes the ring A to B to C. The existing rules use different columns, 3 and 5, so a
  // cycle is judged by stores and not by columns. The message starts at the parent of the refused
  // rule and follows the chain back to it.
  EXPECT_EQ(declare(2, 0, kRefA), QE_ERR_CASCADE_CYCLE);
  EXPECT_EQ(last_error(0), "cascade cycle: C -> A -> B -> C");
  // A rule from a store to itself is the shortest cycle and is refused the same way.
  EXPECT_EQ(declare(0, 0, kRefA), QE_ERR_CASCADE_CYCLE);
  EXPECT_EQ(last_error(0), "cascade cycle: A -> A");
  // kCount is declared but does not hold ids, while 0 and 99 are not declared at all; the three
  // share one message.
  for (uint32_t column : {kCount, 0u, 99u}) {
    EXPECT_EQ(declare(0, 2, column), QE_ERR_IO) << column;
    EXPECT_EQ(last_error(0), "store I/O " + root_ + ": cascade attribute must be a declared id128 column");
  }
  // The refused declarations must leave neither a changed rules file nor a temporary one behind.
  EXPECT_EQ(read_file(root_ + "/.qe-cascades"), rules);
  EXPECT_FALSE(fs::exists(root_ + "/.qe-cascades.tmp"));

  // A declaration's participants may not carry deletes.
  set_participants({"A", "B"}, {{1}});
  // The same rule was accepted above, so the refusal can come only from the delete that
  // participant A carries.
  EXPECT_EQ(declare(0, 1, kRefA), QE_ERR_IO);
  EXPECT_EQ(last_error(0),
            "store I/O " + root_ + ": cascade operations reject upserts/filters; declarations reject deletes");
}

TEST_F(NamespaceBatchExportsTest, DeleteCascadeFollowsChainsAndKeepsNullReferences) {
  // Deleting 1 from A reaches 11 in B through ref_a, and 11 reaches 21 in C through ref_b.
  // Documents 12 and 22 hang on A's document 2 and stay, and 13 has no reference. Document 23
  // holds the deleted id in ref_a, but the rule into C reads ref_b.
  create("A", {{1}, {2}});
  create("B", {{11, 1}, {12, 2}, {13}});
  create("C", {{21, std::nullopt, 11}, {22, std::nullopt, 12}, {23, 1}});
  set_participants({"A", "B", "C"});
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  ASSERT_EQ(declare(1, 2, kRefB), QE_OK) << last_error(0);

  // C is reached through B: without it nothing is written.
  set_participants({"A", "B"}, {{1}});
  // The request names A and B only, yet the rules on disk lead on to C. The cascade has to be
  // refused as a whole, because deleting 11 without looking at C would leave 21 pointing at a
  // document that is gone.
  EXPECT_EQ(qe_namespace_delete_cascade(&request_), QE_ERR_IO);
  EXPECT_EQ(last_error(0), "store I/O " + root_ + ": missing cascade participant C");
  EXPECT_EQ(generations_, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{1, 2}));

  set_participants({"A", "B", "C"}, {{1}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  // C was given no delete of its own, but it takes part in the commit through the chain and must
  // report a generation too.
  for (uint64_t generation : generations_) EXPECT_GT(generation, 0u);
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(present("B", {11, 12, 13}), (std::vector<uint64_t>{12, 13}));
  // 23 names A's document 1 in a column no rule follows from A to C.
  EXPECT_EQ(present("C", {21, 22, 23}), (std::vector<uint64_t>{22, 23}));
}

// A participant that was created but never written has an empty log; the
// cascade still reaches it, and the store opens afterwards.
TEST_F(NamespaceBatchExportsTest, DeleteCascadeReachesANeverWrittenParticipant) {
  create("A", {{1}, {2}});
  create("B", {});
  set_participants({"A", "B"});
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  set_participants({"A", "B"}, {{1}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  // Document 11 never existed, so the point here is that the store opens and answers after the
  // cascade.
  EXPECT_EQ(present("B", {11}), (std::vector<uint64_t>{}));
  // A second cascade starts from the stores the first one left, which shows that its result can
  // serve as the source of another.
  set_participants({"A", "B"}, {{2}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{}));
}

// A delete id is two words, the high half at offset 0: deleting (0, 3) and
// (4, 0) leaves (0, 4), whichever export takes the ids.
TEST_F(NamespaceBatchExportsTest, DeleteIdsAreReadHighHalfFirst) {
  // Each entry runs one export on the request the fixture holds. The live entry also opens the
  // handles the call needs, in participant order, and closes them whatever the status was, so that
  // the check below can open the store again.
  const struct {
    const char* store;
    std::function<qe_status(NamespaceBatchExportsTest&)> run;
  } exports[] = {
      {"plain", [](auto& t) { return qe_namespace_batch(&t.request_); }},
      {"cascade", [](auto& t) { return qe_namespace_delete_cascade(&t.request_); }},
      {"live",
       [](auto& t) {
         uint64_t handles[2] = {t.open(t.names_[0]), t.open(t.names_[1])};
         qe_namespace_batch_live_request live{};
         live.abi_size = sizeof live;
         // This copies the request record but not the arrays behind it, so the participants,
         // delete ids and generations are still the fixture's.
         live.batch = t.request_;
         live.handles = handles;
         const qe_status status = qe_namespace_batch_live(&live);
         for (uint64_t handle : handles) EXPECT_EQ(qe_close(handle), QE_OK);
         return status;
       }},
  };
  // B is the second participant in all three rounds, because the plain and the live batch refuse a
  // single one.
  create("B", {{1}});
  for (const auto& e : exports) {
    SCOPED_TRACE(e.store);
    // The three documents are (0, 3), (0, 4) and (4, 0).
    create(e.store, {{3}, {4}, {0, std::nullopt, std::nullopt, 4}});
    set_participants({e.store, "B"});
    // The values are picked so that a swapped reading shows: taken low half first, these words
    // would name (3, 0) and (0, 4), which would delete (0, 4) and leave the other two.
    // set_participants cannot build them, since it writes a high half of 0, so the pointer and
    // count are set by hand.
    alignas(8) const uint64_t deletes[4] = {0, 3, 4, 0};
    participants_[0].delete_ids = reinterpret_cast<const uint8_t*>(deletes);
    participants_[0].delete_count = 2;
    ASSERT_EQ(e.run(*this), QE_OK) << last_error(0);

    const uint64_t handle = open(e.store);
    alignas(8) const uint64_t ids[6] = {0, 3, 0, 4, 4, 0};
    qe_get_result result{};
    ASSERT_EQ(get_ids(handle, ids, 3, result), QE_OK) << last_error(handle);
    // The lookup asks for (0, 3), (0, 4) and (4, 0) in that order; two are gone and the one at
    // index 1 remains.
    EXPECT_EQ(result.missing_count, 2u);
    EXPECT_EQ(result.documents[1].found, 1u);
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
    EXPECT_EQ(qe_close(handle), QE_OK);
  }
}

TEST_F(NamespaceBatchExportsTest, RequestRecordChecks) {
  create("A", {});
  set_participants({"A", "B"});
  // `change` spoils one thing in an otherwise valid request, and `message` is the exact text
  // expected under handle 0.
  struct Case {
    const char* name;
    std::function<void(NamespaceBatchExportsTest&)> change;
    const char* message;
  };
  // The p- rows spoil the second participant, so the checks must go on past a valid first one.
  // "nul" sets length 3 so that the zero byte lies inside the path. "aligned" uses address 4,
  // which is not a multiple of 8. "p-name" keeps the length 1, so the name seen is "_".
  // "p-overflow" asks for 2^60 ids of 16 bytes, 2^64 bytes in total; its pointer is null as well,
  // so the size is checked before the pointer.
  const Case cases[] = {
      {"size", [](auto& t) { t.request_.abi_size = 40; }, "abi_size is smaller than the ABI v1 prefix"},
      {"big", [](auto& t) { t.request_.abi_size = 65537; }, "abi_size exceeds the 64 KiB ABI limit"},
      {"reserved", [](auto& t) { t.request_.abi_reserved = 1; }, "abi_reserved must be zero"},
      {"root", [](auto& t) { t.request_.root_length = 0; }, "root and a valid namespace participant count are required"},
      {"one", [](auto& t) { t.request_.participant_count = 1; },
       "root and a valid namespace participant count are required"},
      {"many", [](auto& t) { t.request_.participant_count = 129; },
       "root and a valid namespace participant count are required"},
      {"nul", [](auto& t) { t.request_.root = "a\0b"; t.request_.root_length = 3; },
       "path contains an interior NUL byte"},
      {"participants", [](auto& t) { t.request_.participants = nullptr; }, "nonempty input buffer pointer is null"},
      {"generations", [](auto& t) { t.request_.generations = nullptr; },
       "generations must be an aligned output array"},
      {"aligned", [](auto& t) { t.request_.generations = reinterpret_cast<uint64_t*>(4); },
       "generations must be an aligned output array"},
      {"p-size", [](auto& t) { t.participants_[1].abi_size = 119; }, "abi_size is smaller than the ABI v1 prefix"},
      {"p-reserved", [](auto& t) { t.participants_[1].reserved = 1; }, "participant reserved must be zero"},
      {"p-name", [](auto& t) { t.participants_[1].name = "_B"; }, "namespace name is invalid"},
      {"p-schema", [](auto& t) { t.participants_[1].schema = nullptr; }, "request pointer is null"},
      {"p-profile", [](auto& t) { t.participants_[1].tokenizer_profile = 3; },
       "tokenizer_profile discriminant is out of range"},
      {"p-upsert", [](auto& t) { t.participants_[1].upsert.abi_size = 48; },
       "abi_size is smaller than the ABI v1 prefix"},
      {"p-conditions", [](auto& t) { t.participants_[1].upsert.condition_count = 1; },
       "condition_count must equal the number of batch entries"},
      {"p-deletes", [](auto& t) { t.participants_[1].delete_count = 1; }, "nonempty input buffer pointer is null"},
      {"p-overflow", [](auto& t) { t.participants_[1].delete_count = uint64_t{1} << 60; },
       "element count overflows address space"},
  };
  for (const Case& c : cases) {
    // The records are rebuilt for every case, so one change cannot hide or cause the failure of
    // the next.
    set_participants({"A", "B"});
    c.change(*this);
    EXPECT_EQ(qe_namespace_batch(&request_), QE_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(last_error(0), c.message) << c.name;
  }
  EXPECT_EQ(qe_namespace_batch(nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");

  // The cascade exports take one participant; the rule record comes first.
  set_participants({"A"});
  // One participant would be too few for a batch, but here the complaint is about the rule, so the
  // count passed or was not looked at yet.
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");
  // The buffer is aligned to 8, which makes raw + 2 misaligned for the 32-bit fields on every run.
  // It is also large enough that the address stays inside the array.
  alignas(8) uint8_t raw[32] = {};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, reinterpret_cast<const qe_cascade_rule*>(raw + 2)),
            QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is misaligned");
  // A rule is five 32-bit fields, 20 bytes, so 19 is one byte short.
  qe_cascade_rule rule{19, 0, 0, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
  rule = {20, 1, 0, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_reserved must be zero");
  // With one participant 0 is the only valid index. This rule has 1 as the parent and the next has
  // it as the child, so each bound is tested alone.
  rule = {20, 0, 1, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "parent index out of bounds");
  rule = {20, 0, 0, 1, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "child index out of bounds");
  // Zero participants is refused by the cascade as well, although its lower limit is one where the
  // batch needs two.
  request_.participant_count = 0;
  EXPECT_EQ(qe_namespace_delete_cascade(&request_), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "root and a valid namespace participant count are required");
}

TEST_F(NamespaceBatchExportsTest, ListingIsInByteOrderAndSkipsNonStores) {
  // Only "a" and "B" become stores. "c" has no manifest, the manifest of "e" is a directory, and
  // "d" is a plain file. The directories have to come first, because an ofstream does not create
  // them.
  for (const char* dir : {"a", "B", "c", "e/manifest.qe"}) fs::create_directories(root_ + "/" + dir);
  for (const char* file : {"a/manifest.qe", "B/manifest.qe", "d"}) std::ofstream(root_ + "/" + file) << "x";
  // The link leads to a directory that does have a manifest, yet it must not be listed, or the
  // store "a" would appear under two names.
  fs::create_directory_symlink(root_ + "/a", root_ + "/link");

  qe_namespace_list_request request{sizeof(qe_namespace_list_request), 0, root_.c_str(), root_.size()};
  qe_namespace_list_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_namespace_list(&request, &result), QE_OK) << last_error(0);
  ASSERT_EQ(result.entry_count, 2u);
  // The field is nonzero for a listing with entries and 0 for the empty one below, where `entries`
  // is null too.
  EXPECT_NE(result.abi_reserved, 0u);
  const auto* entries = static_cast<const qe_namespace_list_entry*>(result.entries);
  // Byte order puts "B" (0x42) before "a" (0x61); an order that ignores case would turn them
  // round.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].name), entries[0].name_length), "B");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].name), entries[1].name_length), "a");
  // The names follow the entries without gaps.
  EXPECT_EQ(entries[0].name, reinterpret_cast<const uint8_t*>(entries + 2));
  // "B" is one byte long and the next name starts right after it. There is no terminator between
  // them, so a reader must use name_length.
  EXPECT_EQ(entries[1].name, entries[0].name + 1);
  EXPECT_EQ(qe_namespace_list_result_free(&result), QE_OK);

  const std::string empty = root_ + "/c";
  request.root = empty.c_str();
  request.root_length = empty.size();
  // The record was used for a freed listing, so it is reset and its size set again before it is
  // reused.
  result = qe_namespace_list_result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_namespace_list(&request, &result), QE_OK) << last_error(0);
  EXPECT_EQ(result.entry_count, 0u);
  EXPECT_EQ(result.entries, nullptr);
  EXPECT_EQ(result.abi_reserved, 0u);

  const std::string missing = root_ + "/none";
  request.root = missing.c_str();
  request.root_length = missing.size();
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_IO);
  // The rest of the message is not fixed here, so only its start is compared; rfind with position
  // 0 is a prefix test.
  EXPECT_EQ(last_error(0).rfind("namespace I/O " + missing + ": ", 0), 0u) << last_error(0);

  request.root_length = 0;
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "namespace root must not be empty");
  // The request still has the root length 0 from above, so getting this message shows that the
  // output pointer is checked before the root.
  EXPECT_EQ(qe_namespace_list(&request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  // The root length is still 0 here too: the record's size is checked before its contents.
  request.abi_size = 16;
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
}

// The batch's writes stay transaction-bound log records until a seal; replay
// applies them only through the store's acceptance marker. A delete cascade
// copies the store, so the copy must carry the marker or its seal would
// commit the loss of the batch's documents.
TEST_F(NamespaceBatchExportsTest, DeleteCascadeAfterAnUnsealedLiveBatchKeepsTheBatchDocuments) {
  // A starts with document 1 so that the cascade below has something to delete and therefore
  // something to rewrite.
  create("A", {{1}});
  create("B", {});
  uint64_t handles[2] = {open("A"), open("B")};
  set_participants({"A", "B"});
  // Both participants point to the same records, so A and B each receive the documents 100 and
  // 101. The arrays are local and must live until the live call returns.
  std::vector<qe_upsert_document> documents(2);
  for (size_t i = 0; i < documents.size(); ++i) {
    documents[i].abi_size = sizeof documents[i];
    documents[i].document.abi_size = sizeof documents[i].document;
    documents[i].document.doc_id_low = 100 + i;
    documents[i].document.revision = 1;
  }
  std::vector<qe_revision_condition> conditions(2);
  for (qe_namespace_participant& p : participants_) {
    p.upsert.upsert.documents = documents.data();
    p.upsert.upsert.document_count = documents.size();
    p.upsert.conditions = conditions.data();
    p.upsert.condition_count = conditions.size();
  }
  qe_namespace_batch_live_request live{};
  live.abi_size = sizeof live;
  live.batch = request_;
  live.handles = handles;
  ASSERT_EQ(qe_namespace_batch_live(&live), QE_OK) << last_error(0);
  // The handles are closed without a seal, which leaves the batch in the state described above
  // when the cascade comes.
  for (uint64_t handle : handles) EXPECT_EQ(qe_close(handle), QE_OK);

  // B is left out, so the cascade works on A alone. In A document 1 must go while 100 and 101
  // survive the copy; B is read to show that its part of the batch holds as well.
  set_participants({"A"}, {{1}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  EXPECT_EQ(present("A", {1, 100, 101}), (std::vector<uint64_t>{100, 101}));
  EXPECT_EQ(present("B", {100, 101}), (std::vector<uint64_t>{100, 101}));
}

TEST_F(NamespaceBatchExportsTest, LiveRequestChecks) {
  create("A", {});
  create("B", {});
  uint64_t handles[2] = {open("A"), open("B")};
  set_participants({"A", "B"});
  qe_namespace_batch_live_request live{};
  live.abi_size = sizeof live;
  live.batch = request_;
  live.handles = handles;

  // The changes are made to the copy inside `live`, so request_ keeps its valid values.
  live.batch.participant_count = 1;
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "live batch requires 2..128 participants");
  live.batch.participant_count = 2;
  // Both entries name the handle of A, although the participants are two different stores.
  uint64_t twice[2] = {handles[0], handles[0]};
  live.handles = twice;
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "duplicate live handle");
  // The second entry, 0, is not an open handle. The exact status is left open; the call just must
  // not succeed.
  uint64_t stale[2] = {handles[0], 0};
  live.handles = stale;
  EXPECT_NE(qe_namespace_batch_live(&live), QE_OK);
  live.handles = handles;
  live.batch.generations = nullptr;
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "root and aligned generations required");
  // Every writer mutex was released again: the handles still take writes.
  for (uint64_t handle : handles) EXPECT_EQ(qe_close(handle), QE_OK);
}


// Every regular file under the root except the lock files, with its size
// and a hash of its bytes (short enough to print when they differ).
std::map<std::string, std::string> files_under(const std::string& root) {
  // The map is sorted by relative path, so two results compare equal whatever order the directory
  // was walked in. Directories are not recorded, so a new empty one would go unnoticed. The hashes
  // can be compared within one run, as std::hash promises no fixed values between runs.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "writer.lock" || name == ".qe-readers.lock") continue;
    const std::string bytes = read_file(entry.path().string());
    files[fs::relative(entry.path(), root).string()] =
        std::to_string(bytes.size()) + "/" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

// Returns the name without its directory, or an empty string when nothing matches. The walk has no
// fixed order, so the result is well defined only while at most one file has the prefix.
std::string file_with_prefix(const std::string& directory, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) return name;
  }
  return "";
}

// memcpy is used because the offset need not be aligned for a 64-bit read. The value is taken in
// the byte order of the machine, and the caller must make sure that eight bytes exist at the
// offset.
uint64_t u64_at(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// std::to_string has no overload for 128-bit integers. The digits come out lowest first and are
// put in front, so 120 grows as "0", "20", "120". The do loop runs at least once, which gives "0"
// for zero.
std::string decimal(unsigned __int128 value) {
  std::string text;
  do {
    text.insert(text.begin(), char('0' + int(value % 10)));
    value /= 10;
  } while (value != 0);
  return text;
}

// The framed empty route table: "QENS0001" and its checksum.
const std::string kEmptyRouteTable("QENS0001\x1b\x96\x51\x0f\x9d\x24\xc4\xdd", 16);

// Adds helpers that look at a store or a root from outside, for tests that compare the state
// before and after a batch.
class NamespaceBatchRoundTripTest : public NamespaceBatchExportsTest {
 protected:
  // The active generation a fresh open of the store reports.
  uint64_t generation_of(const std::string& name) {
    // The id (0, 0) need not exist: a lookup that finds nothing still carries the generation, and
    // that is all this reads.
    const uint64_t handle = open(name);
    alignas(8) uint64_t words[2] = {0, 0};
    qe_get_result result{};
    EXPECT_EQ(get_ids(handle, words, 1, result), QE_OK) << last_error(handle);
    const uint64_t generation = result.generation;
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
    EXPECT_EQ(qe_close(handle), QE_OK);
    return generation;
  }

  // Copies the names out before the listing is freed, since the entries point into memory that
  // belongs to the result.
  std::vector<std::string> list() {
    qe_namespace_list_request request{sizeof(qe_namespace_list_request), 0, root_.c_str(), root_.size()};
    qe_namespace_list_result result{};
    result.abi_size = sizeof result;
    EXPECT_EQ(qe_namespace_list(&request, &result), QE_OK) << last_error(0);
    std::vector<std::string> names;
    const auto* entries = static_cast<const qe_namespace_list_entry*>(result.entries);
    for (uint64_t i = 0; i < result.entry_count; ++i)
      names.emplace_back(reinterpret_cast<const char*>(entries[i].name), entries[i].name_length);
    // An empty listing has null entries and nothing to release, so the free call is made only when
    // there are entries.
    if (result.entry_count != 0) {
      EXPECT_EQ(qe_namespace_list_result_free(&result), QE_OK);
    }
    return names;
  }

  // request_ is copied as it is now, so call this after set_participants. Later changes to the
  // participant records are still seen through the pointer, while those to request_ are not. The
  // handles must be in participant order and outlive the returned record.
  qe_namespace_batch_live_request live_request(uint64_t* handles) {
    qe_namespace_batch_live_request live{};
    live.abi_size = sizeof live;
    live.batch = request_;
    live.handles = handles;
    return live;
  }
};

// Each participant with writes ends with its staged manifest as
// "manifest.qe" and an acceptance marker naming the batch's transaction
// and the generation the call returned; the root holds its empty route
// table again; a participant without writes gets only its root marker.
TEST_F(NamespaceBatchRoundTripTest, BatchCommitsEveryParticipantAndSurvivesAReopen) {
  create("A", {{1}});
  create("B", {});
  create("C", {});
  // The request order B, A, C differs from the name order on purpose: the upserts and generations
  // go by request index, while the listing at the end must still be sorted by name.
  set_participants({"B", "A", "C"});
  set_upserts(0, {200});
  set_upserts(1, {100, 101});
  ASSERT_EQ(qe_namespace_batch(&request_), QE_OK) << last_error(0);

  EXPECT_EQ(read_file(root_ + "/.qe-namespaces"), kEmptyRouteTable);
  const std::string staged = file_with_prefix(root_ + "/A", ".qe-manifest-");
  ASSERT_FALSE(staged.empty());
  // The transaction id is taken from the name of A's staged manifest and then expected in B's file
  // names as well, which proves that both belong to one transaction.
  const std::string id = staged.substr(std::string(".qe-manifest-").size());
  for (size_t i : {0, 1}) {
    SCOPED_TRACE(names_[i]);
    const std::string directory = root_ + "/" + names_[i];
    EXPECT_EQ(read_file(directory + "/manifest.qe"), read_file(directory + "/" + staged));
    const std::string marker = read_file(directory + "/.qe-accepted-" + id);
    // The size is asserted first because the reads below do not check their offsets. After the
    // 8-byte tag the payload holds the low transaction half at 8, the high half at 16 and the
    // generation at 64; the last 8 bytes of the 80 follow that.
    ASSERT_EQ(marker.size(), 80u);
    EXPECT_EQ(marker.substr(0, 8), "QENS0001");
    const unsigned __int128 transaction = (static_cast<unsigned __int128>(u64_at(marker, 16)) << 64) |
                                          u64_at(marker, 8);
    // The file names carry the 128-bit transaction number in decimal, so the number in the marker
    // must print as the same text.
    EXPECT_EQ(decimal(transaction), id);
    EXPECT_EQ(u64_at(marker, 8 + 56), generations_[i]);  // the staged generation
    EXPECT_TRUE(fs::exists(directory + "/.qe-namespace-root"));
  }
  EXPECT_EQ(file_with_prefix(root_ + "/C", ".qe-manifest-"), "");
  EXPECT_EQ(file_with_prefix(root_ + "/C", ".qe-accepted-"), "");
  EXPECT_TRUE(fs::exists(root_ + "/C/.qe-namespace-root"));

  // Each store is asked for ids of the other one too, so an upsert that went to the wrong
  // participant would show.
  EXPECT_EQ(present("A", {1, 100, 101, 200}), (std::vector<uint64_t>{1, 100, 101}));
  EXPECT_EQ(present("B", {100, 200}), (std::vector<uint64_t>{200}));
  EXPECT_EQ(present("C", {100, 200}), (std::vector<uint64_t>{}));
  EXPECT_EQ(list(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(NamespaceBatchRoundTripTest, EmptyBatchWritesNoFileAndReturnsTheCurrentGenerations) {
  create("A", {{1}});
  create("B", {});
  const auto before = files_under(root_);
  // generation_of opens both stores. The assertion after it makes sure that opening and closing
  // alone changes no file, as otherwise the comparison after the batch would prove nothing.
  const uint64_t generations[2] = {generation_of("A"), generation_of("B")};
  ASSERT_EQ(files_under(root_), before);
  set_participants({"A", "B"});
  // The slots are filled with a value no store here reports, so the call must have written them
  // even though it had nothing to commit.
  std::fill(generations_.begin(), generations_.end(), UINT64_MAX);
  ASSERT_EQ(qe_namespace_batch(&request_), QE_OK) << last_error(0);
  EXPECT_EQ(files_under(root_), before);
  EXPECT_EQ(generations_, (std::vector<uint64_t>{generations[0], generations[1]}));
  EXPECT_FALSE(fs::exists(root_ + "/.qe-namespaces"));
}

// A delete cascade routes every participant into a transaction directory
// and retires the old directories, whose manifests the cleanup removes: the
// listing finds each name once, through its route.
TEST_F(NamespaceBatchRoundTripTest, ListingFollowsTheRoutesOfADeleteCascade) {
  create("A", {{1}, {2}});
  create("B", {{11, 1}});
  create("C", {});
  set_participants({"A", "B", "C"});
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  // C is not part of the cascade. It keeps its plain directory, and the listing has to merge it
  // with the two stores that are found through their routes.
  set_participants({"A", "B"}, {{1}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  ASSERT_TRUE(fs::exists(root_ + "/A/.qe-retired"));
  ASSERT_FALSE(fs::exists(root_ + "/A/manifest.qe"));

  EXPECT_EQ(list(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(present("B", {11}), (std::vector<uint64_t>{}));

  // A route table that cannot be read fails the listing with its own error.
  std::ofstream(root_ + "/.qe-namespaces", std::ios::trunc) << "damaged";
  qe_namespace_list_request request{sizeof(qe_namespace_list_request), 0, root_.c_str(), root_.size()};
  qe_namespace_list_result result{};
  result.abi_size = sizeof result;
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_IO);
  // The message names the route table itself and begins with "store I/O", unlike the "namespace
  // I/O" error for a root that cannot be read.
  EXPECT_EQ(last_error(0).rfind("store I/O " + root_ + "/.qe-namespaces: ", 0), 0u) << last_error(0);
  EXPECT_EQ(result.entry_count, 0u);
}

// A stale revision in the second participant (by name) fails the batch with
// an I/O error naming that store; the first one, whose staging rewrote its
// sealed segment, is left with exactly its old files.
TEST_F(NamespaceBatchRoundTripTest, StaleRevisionInTheSecondParticipantLeavesEveryStoreAsItWas) {
  create("A", {{1}});
  create("B", {{5}});
  set_participants({"A", "B"});
  // This first batch raises A's document 1 to revision 2 and B's document 5 to revision 3, the
  // values the second batch is measured against.
  set_upserts(0, {1}, 2);
  set_upserts(1, {5}, 3);
  ASSERT_EQ(qe_namespace_batch(&request_), QE_OK) << last_error(0);
  {
    // The writable open cleans the settled batch's leftovers.
    const uint64_t handle = open("A");
    // The seal puts A's document into a sealed segment, which the failing batch will have to
    // rewrite while staging. All of this must be over before the files are recorded.
    qe_seal_request seal{sizeof(qe_seal_request), 0, 0};
    qe_seal_result sealed{};
    sealed.abi_size = sizeof sealed;
    EXPECT_EQ(qe_seal(handle, &seal, &sealed), QE_OK) << last_error(handle);
    EXPECT_EQ(qe_close(handle), QE_OK);
  }
  const auto before = files_under(root_);

  // B comes first in the request, but A comes first by name. A's upsert is valid, 4 over 2, so its
  // staging gets done before B's revision 2 fails against 3.
  set_participants({"B", "A"});
  set_upserts(0, {5}, 2);  // B holds revision 3
  set_upserts(1, {1}, 4);
  std::fill(generations_.begin(), generations_.end(), UINT64_MAX);
  EXPECT_EQ(qe_namespace_batch(&request_), QE_ERR_IO);
  const std::string message = last_error(0);
  EXPECT_EQ(message.rfind("store I/O " + root_ + "/B: ", 0), 0u) << message;
  EXPECT_NE(message.find("stale"), std::string::npos) << message;
  EXPECT_EQ(files_under(root_), before);
  // The untouched fill value shows that a failed batch reports no generation, not even for the
  // store that was staged without error.
  EXPECT_EQ(generations_, (std::vector<uint64_t>{UINT64_MAX, UINT64_MAX}));
}

// A predicate delete removes the matching documents of its store, and only
// those, in the same commit as the other participant's upsert.
TEST_F(NamespaceBatchRoundTripTest, PredicateDeleteRemovesTheMatchingDocuments) {
  // With the filter ref_a = 7, documents 1 and 4 match. Document 2 has another value and 3 has
  // none, and a null reference must not match.
  create("A", {{1, 7}, {2, 8}, {3}, {4, 7}});
  create("B", {});
  set_participants({"A", "B"});
  qe_attribute_value seven{};
  seven.column_id = kRefA;
  seven.value_type = 6;
  seven.u64_value = 7;
  qe_filter_node node{};
  node.op = QE_FILTER_EQ;
  node.column = kRefA;
  node.values = &seven;
  node.value_count = 1;
  // The participant stores just a pointer to this filter's record, so the filter, the node and the
  // value must all live until the batch returns.
  const test::OneNodeFilter filter(node);
  participants_[0].delete_filter = &filter.record;
  set_upserts(1, {9});
  ASSERT_EQ(qe_namespace_batch(&request_), QE_OK) << last_error(0);
  EXPECT_EQ(present("A", {1, 2, 3, 4}), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(present("B", {9}), (std::vector<uint64_t>{9}));
}

// A store with an open frozen view refuses a live batch that deletes from
// it, and the batch writes nothing; closing the view lets the same batch
// through.
TEST_F(NamespaceBatchRoundTripTest, DeletesWaitForOpenSnapshotViewsToClose) {
  create("A", {{1}, {2}});
  create("B", {});
  uint64_t handles[2] = {open("A"), open("B")};
  // The snapshot is taken from A's handle, the store the batch deletes from; B only receives an
  // upsert.
  uint64_t frozen = 0;
  ASSERT_EQ(qe_open_snapshot(handles[0], &frozen), QE_OK) << last_error(handles[0]);
  set_participants({"A", "B"}, {{1}});
  set_upserts(1, {5});
  qe_namespace_batch_live_request live = live_request(handles);
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_ERR_STORE_BUSY);
  EXPECT_EQ(last_error(0), "close open snapshots before physical removal");
  // B's side is harmless on its own, so finding document 5 there would mean the batch was applied
  // in part. The lookup goes through the open handle and sees the state that handle serves.
  alignas(8) const uint64_t five[2] = {0, 5};
  qe_get_result result{};
  ASSERT_EQ(get_ids(handles[1], five, 1, result), QE_OK) << last_error(handles[1]);
  EXPECT_EQ(result.missing_count, 1u);
  EXPECT_EQ(qe_get_result_free(&result), QE_OK);

  ASSERT_EQ(qe_close(frozen), QE_OK);
  // The same record is used again unchanged: the refused call must not have consumed or altered
  // anything it points to.
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_OK) << last_error(0);
  for (uint64_t handle : handles) EXPECT_EQ(qe_close(handle), QE_OK);
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(present("B", {5}), (std::vector<uint64_t>{5}));
}

// Refuses the name's copy or its place in the list.
class RefusingNameList final : public NamespaceNameList {
 public:
  // Exactly one of the two steps is refused. With true, copy_name throws and append is not reached
  // for that name; with false, the copy succeeds and append throws.
  explicit RefusingNameList(bool refuse_copy) : refuse_copy_(refuse_copy) {}
  std::string copy_name(std::string_view name) override {
    if (refuse_copy_) throw std::bad_alloc();
    return NamespaceNameList::copy_name(name);
  }
  void append(std::string name) override {
    if (!refuse_copy_) throw std::bad_alloc();
    NamespaceNameList::append(std::move(name));
  }

 private:
  bool refuse_copy_;
};

TEST_F(NamespaceBatchRoundTripTest, ListingAllocationFailuresAreOutOfMemoryWithTheirOwnMessages) {
  // At least one store must exist, because without a name to collect neither hook would be called.
  create("A", {});
  const struct {
    bool refuse_copy;
    const char* message;
  } cases[] = {{true, "namespace name allocation failed"}, {false, "namespace list allocation failed"}};
  for (const auto& c : cases) {
    RefusingNameList names(c.refuse_copy);
    auto listed = collect_namespace_names(root_, names);
    ASSERT_FALSE(listed.ok()) << c.message;
    // Both failures are the same std::bad_alloc, so the different texts show that the collector
    // reports which step failed.
    const FfiError failure = namespace_listing_status(listed.error());
    EXPECT_EQ(failure.status(), QE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(failure.text(), c.message);
  }
  auto missing = list_namespace_names(root_ + "/none");
  ASSERT_FALSE(missing.ok());
  // The same conversion keeps an unreadable root an I/O error, so not every listing failure is
  // turned into out of memory.
  EXPECT_EQ(namespace_listing_status(missing.error()).status(), QE_ERR_IO);
}

TEST_F(NamespaceBatchRoundTripTest, BusyLiveHandleLeavesEveryOtherHandleUnlocked) {
  create("A", {});
  create("B", {});
  uint64_t handles[2] = {open("A"), open("B")};
  set_participants({"A", "B"});
  set_upserts(0, {1});
  qe_namespace_batch_live_request live = live_request(handles);
  // The writer mutexes are taken in ascending handle order: the lower one
  // is taken before the busy one is met.
  const uint64_t busy = std::max(handles[0], handles[1]);
  const uint64_t other = std::min(handles[0], handles[1]);
  {
    auto resolved = resolve_handle(busy);
    ASSERT_TRUE(resolved.ok());
    // Holding the writer mutex here plays the part of another writer call that is still running on
    // this handle.
    PoisonGuard held(*resolved.value().writer_mutex, std::try_to_lock);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(qe_namespace_batch_live(&live), QE_ERR_BUSY);
    EXPECT_EQ(last_error(0), "another FFI writer call is active");
    auto other_resolved = resolve_handle(other);
    ASSERT_TRUE(other_resolved.ok());
    // The lower handle's mutex can be taken at once, so the refused batch gave back what it had
    // already locked.
    PoisonGuard free_again(*other_resolved.value().writer_mutex, std::try_to_lock);
    EXPECT_TRUE(free_again.owns_lock());
  }
  // The block above has ended and released both guards, so the same request now goes through.
  EXPECT_EQ(qe_namespace_batch_live(&live), QE_OK) << last_error(0);
  for (uint64_t handle : handles) EXPECT_EQ(qe_close(handle), QE_OK);
  EXPECT_EQ(present("A", {1}), (std::vector<uint64_t>{1}));
}

// It throws instead of returning a StoreError, so the test takes the path of an unexpected
// exception, which the export must turn into QE_ERR_PANIC.
Result<uint64_t, StoreError> faulting_purge(Store&) { throw std::runtime_error("injected purge fault"); }

// The fault lands after the commit point: the handles are poisoned, and a
// reopen adopts the committed batch and finishes its purge.
TEST_F(NamespaceBatchRoundTripTest, FaultInsideALiveBatchPoisonsEveryParticipantHandle) {
  create("A", {{1}, {2}});
  create("B", {});
  uint64_t handles[2] = {open("A"), open("B")};
  set_participants({"A", "B"}, {{1}});
  // B has no delete, yet its handle must be poisoned along with A's, since both took part in the
  // same commit.
  set_upserts(1, {5});
  qe_namespace_batch_live_request live = live_request(handles);
  // The runner is replaced for just this one call. It is put back before any check, so a failed
  // check cannot leave it in place for other tests, and the reopen below can run the real purge.
  install_batch_purge_runner(&faulting_purge);
  const qe_status status = qe_namespace_batch_live(&live);
  install_namespace_open_support();
  EXPECT_EQ(status, QE_ERR_PANIC);
  EXPECT_EQ(last_error(0), "injected purge fault");
  for (uint64_t handle : handles) {
    // The message is stored under each handle as well as under 0, so a caller holding one handle
    // can still learn the cause.
    EXPECT_EQ(last_error(handle), "injected purge fault");
    alignas(8) uint64_t words[2] = {0, 2};
    qe_get_result result{};
    EXPECT_EQ(get_ids(handle, words, 1, result), QE_ERR_POISONED);
    // A poisoned handle reports its state even on close; the stores are nevertheless opened again
    // right below.
    EXPECT_EQ(qe_close(handle), QE_ERR_POISONED);
  }
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(present("B", {5}), (std::vector<uint64_t>{5}));
  // Once the reopened store has finished the removal, no purge file may be left behind for a later
  // open to work through.
  EXPECT_FALSE(fs::exists(root_ + "/A/purge.qe"));
}

}  // namespace
}  // namespace qe
