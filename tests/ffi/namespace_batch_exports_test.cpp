// The namespace batch, cascade and listing exports: their record checks,
// cascade declarations with cycle refusal, cascaded deletes along chains of
// rules, and the listing's byte order.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "qe.h"
#include "store/write_document.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
using test::last_error;

constexpr uint32_t kRefA = 3;  // Id128 columns every test store declares
constexpr uint32_t kRefB = 5;
constexpr uint32_t kCount = 7;  // an I64 column

struct TestDocument {
  TestDocument(uint64_t document, std::optional<uint64_t> a = std::nullopt, std::optional<uint64_t> b = std::nullopt)
      : id(document), ref_a(a), ref_b(b) {}
  uint64_t id;
  std::optional<uint64_t> ref_a;
  std::optional<uint64_t> ref_b;
};

class NamespaceBatchExportsTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/qe-namespace-batch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern).string();
    attributes_[0] = {kRefA, 0, "ref_a", 5, 7, 1};
    attributes_[1] = {kRefB, 0, "ref_b", 5, 7, 1};
    attributes_[2] = {kCount, 0, "count", 5, 2, 1};
    schema_.abi_size = sizeof(qe_namespace_schema);
    schema_.attributes = attributes_;
    schema_.attribute_count = 3;
  }
  void TearDown() override { fs::remove_all(root_); }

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
    std::vector<std::vector<qe_attribute_value>> values(documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
      auto add_ref = [&](uint32_t column, std::optional<uint64_t> ref) {
        if (!ref) return;
        qe_attribute_value value{};
        value.column_id = column;
        value.value_type = 6;
        value.u64_value = *ref;  // low half first; high half 0
        values[i].push_back(value);
      };
      add_ref(kRefA, documents[i].ref_a);
      add_ref(kRefB, documents[i].ref_b);
      qe_upsert_document& record = records[i];
      record.abi_size = sizeof record;
      record.document.abi_size = sizeof record.document;
      record.document.doc_id_low = documents[i].id;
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
    if (!records.empty()) {
      EXPECT_EQ(qe_upsert(handle, &request, &result), QE_OK) << last_error(handle);
    }
    EXPECT_EQ(qe_close(handle), QE_OK);
  }

  // Which of `ids` the store holds, in the order given.
  std::vector<uint64_t> present(const std::string& name, const std::vector<uint64_t>& ids) {
    const uint64_t handle = open(name);
    std::vector<uint64_t> words;
    for (uint64_t id : ids) {
      words.push_back(0);
      words.push_back(id);
    }
    qe_get_request request{};
    request.abi_size = sizeof request;
    request.ids = words.data();
    request.id_count = ids.size();
    qe_get_result result{};
    result.abi_size = sizeof result;
    std::vector<uint64_t> found;
    EXPECT_EQ(qe_get(handle, &request, &result), QE_OK) << last_error(handle);
    for (uint64_t i = 0; i < result.document_count; ++i)
      if (result.documents[i].found) found.push_back(ids[i]);
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
    EXPECT_EQ(qe_close(handle), QE_OK);
    return found;
  }

  // One participant record per name; `deletes` gives ids to delete.
  void set_participants(const std::vector<std::string>& names,
                        const std::vector<std::vector<uint64_t>>& deletes = {}) {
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
      if (i < deletes.size()) {
        for (uint64_t id : deletes[i]) {
          const DocId bytes = doc_id_from_halves(0, id);
          delete_ids_[i].insert(delete_ids_[i].end(), bytes.begin(), bytes.end());
        }
        p.delete_ids = delete_ids_[i].data();
        p.delete_count = deletes[i].size();
      }
    }
    generations_.assign(names.size(), 0);
    request_ = qe_namespace_batch_request{};
    request_.abi_size = sizeof request_;
    request_.root = root_.c_str();
    request_.root_length = root_.size();
    request_.participants = participants_.data();
    request_.participant_count = participants_.size();
    request_.generations = generations_.data();
  }

  qe_status declare(uint32_t parent, uint32_t child, uint32_t attribute) {
    qe_cascade_rule rule{sizeof(qe_cascade_rule), 0, parent, child, attribute};
    return qe_namespace_declare_cascade(&request_, &rule);
  }

  std::string root_;
  qe_attribute_declaration attributes_[3]{};
  qe_namespace_schema schema_{};
  std::vector<std::string> names_;
  std::vector<qe_namespace_participant> participants_;
  std::vector<std::vector<uint8_t>> delete_ids_;
  std::vector<uint64_t> generations_;
  qe_namespace_batch_request request_{};
};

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
  EXPECT_EQ(rules.substr(8, rules.size() - 16), "QECASCADE1\nA\tB\t3\nB\tC\t5\n");

  // The same rule again writes nothing.
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  EXPECT_EQ(read_file(root_ + "/.qe-cascades"), rules);

  EXPECT_EQ(declare(2, 0, kRefA), QE_ERR_CASCADE_CYCLE);
  EXPECT_EQ(last_error(0), "cascade cycle: C -> A -> B -> C");
  EXPECT_EQ(declare(0, 0, kRefA), QE_ERR_CASCADE_CYCLE);
  EXPECT_EQ(last_error(0), "cascade cycle: A -> A");
  for (uint32_t column : {kCount, 0u, 99u}) {
    EXPECT_EQ(declare(0, 2, column), QE_ERR_IO) << column;
    EXPECT_EQ(last_error(0), "store I/O " + root_ + ": cascade attribute must be a declared id128 column");
  }
  EXPECT_EQ(read_file(root_ + "/.qe-cascades"), rules);
  EXPECT_FALSE(fs::exists(root_ + "/.qe-cascades.tmp"));

  // A declaration's participants may not carry deletes.
  set_participants({"A", "B"}, {{1}});
  EXPECT_EQ(declare(0, 1, kRefA), QE_ERR_IO);
  EXPECT_EQ(last_error(0),
            "store I/O " + root_ + ": cascade operations reject upserts/filters; declarations reject deletes");
}

TEST_F(NamespaceBatchExportsTest, DeleteCascadeFollowsChainsAndKeepsNullReferences) {
  create("A", {{1}, {2}});
  create("B", {{11, 1}, {12, 2}, {13}});
  create("C", {{21, std::nullopt, 11}, {22, std::nullopt, 12}, {23, 1}});
  set_participants({"A", "B", "C"});
  ASSERT_EQ(declare(0, 1, kRefA), QE_OK) << last_error(0);
  ASSERT_EQ(declare(1, 2, kRefB), QE_OK) << last_error(0);

  // C is reached through B: without it nothing is written.
  set_participants({"A", "B"}, {{1}});
  EXPECT_EQ(qe_namespace_delete_cascade(&request_), QE_ERR_IO);
  EXPECT_EQ(last_error(0), "store I/O " + root_ + ": missing cascade participant C");
  EXPECT_EQ(generations_, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{1, 2}));

  set_participants({"A", "B", "C"}, {{1}});
  ASSERT_EQ(qe_namespace_delete_cascade(&request_), QE_OK) << last_error(0);
  for (uint64_t generation : generations_) EXPECT_GT(generation, 0u);
  EXPECT_EQ(present("A", {1, 2}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(present("B", {11, 12, 13}), (std::vector<uint64_t>{12, 13}));
  // 23 names A's document 1 in a column no rule follows from A to C.
  EXPECT_EQ(present("C", {21, 22, 23}), (std::vector<uint64_t>{22, 23}));
}

TEST_F(NamespaceBatchExportsTest, RequestRecordChecks) {
  create("A", {});
  set_participants({"A", "B"});
  struct Case {
    const char* name;
    std::function<void(NamespaceBatchExportsTest&)> change;
    const char* message;
  };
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
    set_participants({"A", "B"});
    c.change(*this);
    EXPECT_EQ(qe_namespace_batch(&request_), QE_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(last_error(0), c.message) << c.name;
  }
  EXPECT_EQ(qe_namespace_batch(nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");

  // The cascade exports take one participant; the rule record comes first.
  set_participants({"A"});
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");
  alignas(8) uint8_t raw[32] = {};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, reinterpret_cast<const qe_cascade_rule*>(raw + 2)),
            QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is misaligned");
  qe_cascade_rule rule{19, 0, 0, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
  rule = {20, 1, 0, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_reserved must be zero");
  rule = {20, 0, 1, 0, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "parent index out of bounds");
  rule = {20, 0, 0, 1, kRefA};
  EXPECT_EQ(qe_namespace_declare_cascade(&request_, &rule), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "child index out of bounds");
  request_.participant_count = 0;
  EXPECT_EQ(qe_namespace_delete_cascade(&request_), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "root and a valid namespace participant count are required");
}

TEST_F(NamespaceBatchExportsTest, ListingIsInByteOrderAndSkipsNonStores) {
  for (const char* dir : {"a", "B", "c", "e/manifest.qe"}) fs::create_directories(root_ + "/" + dir);
  for (const char* file : {"a/manifest.qe", "B/manifest.qe", "d"}) std::ofstream(root_ + "/" + file) << "x";
  fs::create_directory_symlink(root_ + "/a", root_ + "/link");

  qe_namespace_list_request request{sizeof(qe_namespace_list_request), 0, root_.c_str(), root_.size()};
  qe_namespace_list_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_namespace_list(&request, &result), QE_OK) << last_error(0);
  ASSERT_EQ(result.entry_count, 2u);
  EXPECT_NE(result.abi_reserved, 0u);
  const auto* entries = static_cast<const qe_namespace_list_entry*>(result.entries);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].name), entries[0].name_length), "B");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].name), entries[1].name_length), "a");
  // The names follow the entries without gaps.
  EXPECT_EQ(entries[0].name, reinterpret_cast<const uint8_t*>(entries + 2));
  EXPECT_EQ(entries[1].name, entries[0].name + 1);
  EXPECT_EQ(qe_namespace_list_result_free(&result), QE_OK);

  const std::string empty = root_ + "/c";
  request.root = empty.c_str();
  request.root_length = empty.size();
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
  EXPECT_EQ(last_error(0).rfind("namespace I/O " + missing + ": ", 0), 0u) << last_error(0);

  request.root_length = 0;
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "namespace root must not be empty");
  EXPECT_EQ(qe_namespace_list(&request, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  request.abi_size = 16;
  EXPECT_EQ(qe_namespace_list(&request, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "abi_size is smaller than the ABI v1 prefix");
}

}  // namespace
}  // namespace qe
