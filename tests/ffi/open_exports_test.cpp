/*
 * Drives the C open calls and the decoders beneath them, from raw request records to locks and the
 * epoch kept on disk. The table-driven tests start from a valid record, spoil it and compare the
 * exact message; where two things are wrong at once, the message also pins down the order of the
 * checks. The other tests open real stores under a temporary directory and count lock holders by
 * path. Since a store admits one writer at a time, those tests must close a writable handle before
 * opening the next.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epoch_request.h"
#include "ffi_test_support.h"
#include "open_requests.h"
#include "qe.h"
#include "store/store_locks.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
using test::last_error;

// path_ is named here but not created, so a test can tell from its existence whether a refused
// open touched the disk. request_ points into path_, which must stay unchanged for as long as the
// request uses it.
class OpenExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-open-exports-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    request_.abi_size = sizeof(qe_open_request);
    request_.path = path_.c_str();
    request_.path_length = path_.size();
    request_.memory_budget = UINT64_MAX;
    request_.temporary_memory_budget = UINT64_MAX;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The status and process-wide message of qe_open on the current request.
  std::pair<uint32_t, std::string> open_failure() {
    // A nonzero start value matters: with 0, a call that cleared the output before failing would
    // go unnoticed.
    alignas(8) uint64_t handle = 77;
    const uint32_t status = qe_open(&request_, &handle);
    EXPECT_EQ(handle, 77u);  // never written on failure
    return {status, last_error(0)};
  }

  std::string root_;
  std::string path_;
  qe_open_request request_{};
};

TEST_F(OpenExportsTest, OpenRequestChecksInOrder) {
  alignas(8) uint64_t handle = 0;
  EXPECT_EQ(qe_open(nullptr, &handle), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is null");

  // The sizes sit just outside the limits: 63 is one below the 64 accepted in
  // OpenOptionsFromRequest, and 65537 is one above 64 KiB. For a null path the length decides the
  // message, 0 being an empty path and 3 a missing buffer. The NUL inside "ab\0c" is seen because
  // the length says 4; a C string would end after two bytes. A length of 2^63 is one more than the
  // largest signed 64-bit value.
  struct Case {
    std::function<void(qe_open_request&)> edit;
    const char* message;
  } cases[] = {
      {[](qe_open_request& r) { r.abi_size = 63; }, "abi_size is smaller than the ABI v1 prefix"},
      {[](qe_open_request& r) { r.abi_size = 65537; }, "abi_size exceeds the 64 KiB ABI limit"},
      {[](qe_open_request& r) { r.abi_reserved = 1; }, "abi_reserved must be zero"},
      {[](qe_open_request& r) { r.path = nullptr, r.path_length = 0; }, "store path must not be empty"},
      {[](qe_open_request& r) { r.path = nullptr, r.path_length = 3; }, "nonempty input buffer pointer is null"},
      {[](qe_open_request& r) { r.path = "ab\0c", r.path_length = 4; }, "path contains an interior NUL byte"},
      {[](qe_open_request& r) { r.path = "a\xff", r.path_length = 2; }, "path is not valid UTF-8"},
      {[](qe_open_request& r) { r.path_length = uint64_t{1} << 63; },
       "input buffer exceeds the largest slice that memory can hold"},
      {[](qe_open_request& r) { r.access_mode = 2; }, "access_mode discriminant is out of range"},
      {[](qe_open_request& r) { r.durability_mode = 3; }, "durability_mode discriminant is out of range"},
      {[](qe_open_request& r) { r.commit_tier = 3; }, "commit_tier discriminant is out of range"},
      // The path is checked before the modes.
      {[](qe_open_request& r) { r.path_length = 0, r.access_mode = 9; }, "store path must not be empty"},
  };
  for (const Case& c : cases) {
    // Restoring the copy after each round keeps edits from piling up, and it leaves request_ valid
    // again for the checks that follow the loop.
    const qe_open_request saved = request_;
    c.edit(request_);
    auto [status, message] = open_failure();
    EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(message, c.message);
    request_ = saved;
  }
  // The output pointer is checked after the request head, before the path.
  request_.path_length = 0;
  EXPECT_EQ(qe_open(&request_, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  alignas(8) uint8_t raw[16] = {};
  // raw is aligned to 8, so raw + 4 is certain to be misaligned for a uint64_t. The 16 bytes still
  // leave room for an 8-byte write there, should the check ever fail to stop it.
  EXPECT_EQ(qe_open(&request_, reinterpret_cast<uint64_t*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is misaligned");
  // None of the refusals above got as far as creating the store directory.
  EXPECT_FALSE(fs::exists(path_));
}

TEST(OpenOptionsFromRequest, NumbersAndModes) {
  qe_open_request r{};
  r.abi_size = 64;
  r.access_mode = 1;
  r.durability_mode = 2;
  r.commit_tier = 1;
  r.close_timeout_ms = 1500;
  r.memory_budget = 1024;
  r.temporary_memory_budget = UINT64_MAX;
  auto o = build_open_options(r);
  ASSERT_TRUE(o.ok());
  // 1500 ms splits into 1 whole second and a rest of 500 ms, held as 500000000 nanoseconds.
  EXPECT_EQ(o.value().close_timeout, (CloseTimeout{1, 500000000}));
  EXPECT_EQ(o.value().access_mode, AccessMode::ReadOnly);
  EXPECT_EQ(o.value().durability_mode, 2);  // refused later by the open itself
  EXPECT_EQ(o.value().commit_tier, 1);
  EXPECT_EQ(o.value().memory_budget, 1024u);
  EXPECT_EQ(o.value().temporary_memory_budget, UINT64_MAX);
  EXPECT_EQ(o.value().adopt_stored_epoch, 0);
  // A plain open request leaves epoch, schema and tokenizer unset. The calls that take an epoch or
  // a schema have separate records for them, decoded by decode_epoch_request and
  // decode_namespace_schema.
  EXPECT_FALSE(o.value().declared_epoch || o.value().requested_schema || o.value().tokenizer);

  const OpenOptions inspection = make_inspection_open_options();
  EXPECT_EQ(inspection.close_timeout, (CloseTimeout{0, 250000000}));
  // This flag is 0 for the plain request above. The difference shows in
  // DeclaredEpochOpensAndTheInspectionStampsIt, where a plain open without a declaration is
  // refused and an inspection of the same store succeeds.
  EXPECT_EQ(inspection.adopt_stored_epoch, 1);
  EXPECT_TRUE(inspection.read_only());
  EXPECT_EQ(inspection.commit_tier, 1);
}

qe_epoch_request valid_epoch() { return test::epoch_record("model"); }

// Both records are broken at first: the epoch has a nonzero reserved field and the open request an
// abi_size of 1. The epoch's message comes back, so that record is checked first.
TEST_F(OpenExportsTest, EpochRecordIsCheckedBeforeTheOpenRequest) {
  qe_epoch_request epoch = valid_epoch();
  epoch.reserved = 1;
  request_.abi_size = 1;
  alignas(8) uint64_t handle = 0;
  EXPECT_EQ(qe_open_with_epoch(&request_, &epoch, &handle), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "epoch request reserved field must be zero");

  // The edits are spread over document_model and query_model, which shows that both are decoded,
  // though a given field is tried on just one of them. Supplying an os_build length without its
  // flag is an error rather than being ignored.
  struct Case {
    std::function<void(qe_epoch_request&)> edit;
    const char* message;
  } cases[] = {
      {[](qe_epoch_request& e) { e.tokenizer_profile = 3; }, "tokenizer_profile discriminant is out of range"},
      {[](qe_epoch_request& e) { e.document_model.has_os_build = 2; }, "has_os_build must be zero or one"},
      {[](qe_epoch_request& e) { e.query_model.os_build_length = 1; }, "os_build bytes were supplied without has_os_build"},
      {[](qe_epoch_request& e) { e.document_model.model_id = "\xff"; }, "model_id is not valid UTF-8"},
      {[](qe_epoch_request& e) { e.document_model.normalization = 2; }, "normalization discriminant is out of range"},
      {[](qe_epoch_request& e) { e.query_model.runtime = 4; }, "runtime discriminant is out of range"},
      {[](qe_epoch_request& e) { e.query_model.compute_units = 0; }, "compute_units discriminant is out of range"},
      {[](qe_epoch_request& e) { e.epoch_bytes_length = 2; }, "nonempty input buffer pointer is null"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps the edits apart. The decoder is called directly, so no
    // store is opened and the message comes from the returned error instead of last_error.
    qe_epoch_request e = valid_epoch();
    c.edit(e);
    auto decoded = decode_epoch_request(&e);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().text(), c.message);
  }
  qe_epoch_request e = valid_epoch();
  e.tokenizer_profile = 1;
  auto decoded = decode_epoch_request(&e);
  ASSERT_TRUE(decoded.ok());
  // The profile number is not kept as the identity: it selects a built-in tokenizer configuration,
  // and the fingerprint of that configuration is what must match.
  EXPECT_EQ(decoded.value().tokenizer_identity, compute_tokenizer_fingerprint(builtin_tokenizer_config(1)));
  EXPECT_EQ(decoded.value().declaration.first.dimensions, 4u);
}

TEST(NamespaceSchemaRecord, AttributeTypesFlagsAndEpochs) {
  // The last two numbers of each entry are the type and the nullable flag. Type 7 becomes Id128
  // and type 5 DictionaryString, and the closing 1 makes column b nullable.
  qe_attribute_declaration attributes[2] = {};
  attributes[0] = {1, 0, "a", 1, 7, 0};
  attributes[1] = {2, 0, "b", 1, 5, 1};
  qe_namespace_schema schema{};
  schema.abi_size = sizeof(schema);
  schema.attributes = attributes;
  schema.attribute_count = 2;
  schema.dimensions = 1;
  auto decoded = decode_namespace_schema(&schema);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  const auto& columns = decoded.value().requested_schema.columns();
  // Two attributes give three columns, because the schema puts one of its own at index 0. That is
  // why attribute id 0 is refused below as reserved for ts, and why the checks start at index 1.
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[1], (ColumnDefinition{"a", 1, ColumnType::Id128, false}));
  EXPECT_EQ(columns[2], (ColumnDefinition{"b", 2, ColumnType::DictionaryString, true}));
  EXPECT_EQ(decoded.value().declaration, make_fixed_epoch_identity("quorvane.record-only", 1, 0));

  // Types 0 and 8 are both refused, so a zero-filled declaration does not pass. A dimension count
  // of 0 is allowed without a vector space and refused with one. The count of 2^59 has to be
  // turned down before the array is read, since just two elements exist.
  struct Case {
    std::function<void(qe_namespace_schema&, qe_attribute_declaration*)> edit;
    const char* message;
  } cases[] = {
      {[](auto& s, auto*) { s.abi_size = 47; }, "abi_size is smaller than the ABI v1 prefix"},
      {[](auto&, auto* a) { a[1].attribute_type = 8; }, "attribute_type discriminant is out of range"},
      {[](auto&, auto* a) { a[1].attribute_type = 0; }, "attribute_type discriminant is out of range"},
      {[](auto&, auto* a) { a[0].attribute_id = 0; }, "attribute_id zero is reserved for ts"},
      {[](auto&, auto* a) { a[0].nullable = 2; }, "nullable must be zero or one"},
      {[](auto&, auto* a) { a[0].name = "\xff"; }, "attribute name is not valid UTF-8"},
      {[](auto&, auto* a) { a[1].attribute_id = 1; }, "duplicate column id 1"},
      {[](auto& s, auto*) { s.has_vector_space = 2; }, "has_vector_space must be zero or one"},
      {[](auto& s, auto*) { s.normalization = 2; }, "normalization discriminant is out of range"},
      {[](auto& s, auto*) { s.dimensions = 2; }, "record-only namespace dimensions must be zero or one"},
      {[](auto& s, auto*) { s.has_vector_space = 1, s.dimensions = 0; }, "vector namespace dimensions must be nonzero"},
      {[](auto& s, auto*) { s.attribute_count = uint64_t{1} << 59; }, "element count overflows address space"},
      {[](auto& s, auto*) { s.attributes = nullptr; }, "nonempty input buffer pointer is null"},
  };
  for (const Case& c : cases) {
    // Some edits reach into the array, so it is copied along with the schema, and the schema is
    // pointed at the copy. Otherwise a changed type or id would leak into the next case.
    qe_attribute_declaration a[2] = {attributes[0], attributes[1]};
    qe_namespace_schema s = schema;
    s.attributes = s.attributes ? a : nullptr;
    c.edit(s, a);
    // A pointer that the edit set to null must stay null, or the missing-buffer case would not
    // reach the decoder.
    if (s.attributes != nullptr) s.attributes = a;
    auto r = decode_namespace_schema(&s);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }

  // A vector namespace whose epoch declares other dimensions: dimensions are
  // compared before normalization.
  qe_epoch_request epoch = valid_epoch();
  // The epoch record has 4 dimensions and now normalization 1, while the schema has 8 and 0. Both
  // differ, and the dimensions are reported; with the schema set to 4, the normalization is the
  // one mismatch left.
  epoch.document_model.normalization = 1;
  schema.has_vector_space = 1;
  schema.dimensions = 8;
  schema.epoch = &epoch;
  EXPECT_EQ(decode_namespace_schema(&schema).error().text(),
            "declared epoch dimensions do not match the namespace dimensions");
  schema.dimensions = 4;
  EXPECT_EQ(decode_namespace_schema(&schema).error().text(),
            "declared epoch normalization does not match the namespace normalization");
}

// The longest accepted name is 255 bytes, and 256 is refused. A dot or a hyphen may stand inside a
// name but not at its start; a slash or a space is refused even in the middle.
TEST(NamespaceNames, Table) {
  const std::string long_ok(255, 'a');
  const std::string too_long(256, 'a');
  for (const std::string& ok : {std::string("a"), std::string("7.x_y-z"), long_ok})
    EXPECT_TRUE(validate_namespace_name(ok.data(), ok.size()).ok()) << ok;
  for (const std::string& bad : {std::string(""), std::string(".a"), std::string("-a"), std::string("a/b"),
                                 std::string("a b"), too_long})
    EXPECT_EQ(validate_namespace_name(bad.data(), bad.size()).error().text(), "namespace name is invalid") << bad;
}

TEST_F(OpenExportsTest, OpenCloseReopenAndMigrations) {
  alignas(8) uint64_t writer = 0;
  ASSERT_EQ(qe_open(&request_, &writer), QE_OK) << last_error(0);
  EXPECT_NE(writer, 0u);

  // A second writer in the same process is busy, naming the lock file.
  auto [status, message] = open_failure();
  EXPECT_EQ(status, QE_ERR_STORE_BUSY);
  EXPECT_EQ(message, "store already has a writer: " + path_ + "/writer.lock");

  alignas(8) qe_open_migrations_result migrations{};
  // The call is made on a live handle, so its error is read from the writer and not from handle 0.
  // The result's abi_size is input as well as output, and the caller must set it before the call.
  migrations.abi_size = 23;
  EXPECT_EQ(qe_open_migrations(writer, &migrations), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(writer), "abi_size is smaller than the ABI v1 prefix");
  migrations.abi_size = sizeof(migrations);
  // Filled with ones beforehand, so that the 0 expected below proves the call wrote the field.
  migrations.flags = 0xff;
  ASSERT_EQ(qe_open_migrations(writer, &migrations), QE_OK);
  EXPECT_EQ(migrations.abi_size, sizeof(migrations));
  EXPECT_EQ(migrations.generation, 0u);
  EXPECT_EQ(migrations.flags, 0u);
  EXPECT_EQ(migrations.constant, 0x00010002u);

  alignas(8) uint64_t inspection = 0;
  ASSERT_EQ(qe_open_inspection(path_.data(), path_.size(), &inspection), QE_OK) << last_error(0);
  // The writer holds the readers lock too, so with the inspection open beside it the count is 2.
  // It must reach 0 once both are closed.
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 2u);
  EXPECT_EQ(qe_close(inspection), QE_OK);
  EXPECT_EQ(qe_close(writer), QE_OK);
  EXPECT_EQ(qe_open_migrations(writer, &migrations), QE_ERR_CLOSED);
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Readers), 0u);
  EXPECT_EQ(store_lock_holder_count(path_, StoreLockKind::Writer), 0u);

  // Reopen read-only, then writable again.
  request_.access_mode = 1;
  alignas(8) uint64_t reader = 0;
  // The read-only handle stays open while the writer opens, so a reader does not keep a writer
  // out. A second writer, as seen above, would be busy.
  ASSERT_EQ(qe_open(&request_, &reader), QE_OK) << last_error(0);
  request_.access_mode = 0;
  ASSERT_EQ(qe_open(&request_, &writer), QE_OK) << last_error(0);
  EXPECT_EQ(qe_close(reader), QE_OK);
  EXPECT_EQ(qe_close(writer), QE_OK);
}

TEST_F(OpenExportsTest, DeclaredEpochOpensAndTheInspectionStampsIt) {
  qe_epoch_request epoch = valid_epoch();
  alignas(8) uint64_t handle = 0;
  // This open creates the store and persists the declared epoch; the steps after the close depend
  // on finding it there.
  ASSERT_EQ(qe_open_with_epoch(&request_, &epoch, &handle), QE_OK) << last_error(0);
  EXPECT_EQ(qe_close(handle), QE_OK);
  // Without the declaration the store refuses; inspection adopts it.
  auto [status, message] = open_failure();
  EXPECT_EQ(status, QE_ERR_EPOCH_UNDECLARED);
  EXPECT_EQ(message, "store epoch is persisted but the caller declared none");
  ASSERT_EQ(qe_open_inspection(path_.data(), path_.size(), &handle), QE_OK) << last_error(0);
  auto resolved = resolve_handle(handle);
  ASSERT_TRUE(resolved.ok());
  // The inspection call takes no epoch, so an identity present here can only have come from the
  // store. It is read from the resolved handle, as this test has no C call that reports it.
  EXPECT_TRUE(resolved.value().declared_identity.has_value());
  EXPECT_EQ(qe_close(handle), QE_OK);

  // An epoch whose tokenizer half is another profile's: inspection carries
  // the default analyzer and so refuses it with the tokenizer-half message.
  const std::string other = root_ + "/other";
  request_.path = other.c_str();
  request_.path_length = other.size();
  epoch.tokenizer_profile = 2;
  // A separate path is needed because the first store already has an epoch with another tokenizer
  // half. With the declaration supplied, this open succeeds; the inspection after it is the one
  // refused.
  ASSERT_EQ(qe_open_with_epoch(&request_, &epoch, &handle), QE_OK) << last_error(0);
  EXPECT_EQ(qe_close(handle), QE_OK);
  EXPECT_EQ(qe_open_inspection(other.data(), other.size(), &handle), QE_ERR_EPOCH_MISMATCH);
  // rfind with position 0 tests for a prefix. The values that follow it are left out of the
  // comparison.
  EXPECT_EQ(last_error(0).rfind("tokenizer epoch differs: expected ", 0), 0u) << last_error(0);
  // The refused inspection must not leave its readers lock behind.
  EXPECT_EQ(store_lock_holder_count(other, StoreLockKind::Readers), 0u);
}

TEST_F(OpenExportsTest, InspectionPathChecks) {
  alignas(8) uint64_t handle = 0;
  EXPECT_EQ(qe_open_inspection(path_.data(), path_.size(), nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  EXPECT_EQ(qe_open_inspection(nullptr, 0, &handle), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "store path must not be empty");
  // The path is well formed, but no store was ever opened there. Inspection reports an I/O error
  // and, unlike a writable open, does not create the directory.
  EXPECT_EQ(qe_open_inspection(path_.data(), path_.size(), &handle), QE_ERR_IO);
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace qe
