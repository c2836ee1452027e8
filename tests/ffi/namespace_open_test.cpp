/*
 * Opens stores by namespace root and name through the C interface, checking where the store lands,
 * which lock the open holds and what makes it fail. The fixture builds one valid request over a
 * fresh temporary root, and the tests use it as it stands or spoil one part. Error text is read
 * through handle 0, because a failed open yields no handle to ask.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "qe.h"
#include "store/store_locks.h"

namespace qe {
namespace {

namespace fs = std::filesystem;
using test::last_error;

class NamespaceOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-namespace-open-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    schema_.abi_size = sizeof(qe_namespace_schema);
    request_.abi_size = sizeof(qe_namespace_open_request);
    // The request borrows raw pointers into root_, name_ and schema_. root_ therefore has to be
    // assigned first, and changing these strings later means setting pointer and length again.
    request_.namespace_root = root_.c_str();
    request_.namespace_root_length = root_.size();
    request_.namespace_name = name_.c_str();
    request_.namespace_name_length = name_.size();
    request_.open.abi_size = sizeof(qe_open_request);
    request_.open.memory_budget = UINT64_MAX;
    request_.open.temporary_memory_budget = UINT64_MAX;
    request_.schema = &schema_;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  std::string name_ = "orders";
  qe_namespace_schema schema_{};
  qe_namespace_open_request request_{};
};

TEST_F(NamespaceOpenTest, OpensTheNamedStoreUnderTheRoot) {
  alignas(8) uint64_t handle = 0;
  ASSERT_EQ(qe_namespace_open(&request_, &handle), QE_OK) << last_error(0);
  EXPECT_TRUE(fs::is_directory(root_ + "/orders"));
  EXPECT_EQ(qe_close(handle), QE_OK);
  ASSERT_EQ(qe_namespace_open_with_tokenizer(&request_, 0, &handle), QE_OK) << last_error(0);
  EXPECT_EQ(qe_close(handle), QE_OK);

  // Under a namespace root the open holds the root's readers lock.
  {
    // The two opens above ran on a root without this file, so the lock count below belongs to an
    // open that finds it in place.
    const uint8_t empty_table[16] = {'Q', 'E', 'N', 'S', '0', '0', '0', '1',
                                     0x1b, 0x96, 0x51, 0x0f, 0x9d, 0x24, 0xc4, 0xdd};
    FILE* f = std::fopen((root_ + "/.qe-namespaces").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(empty_table, 1, sizeof empty_table, f);
    std::fclose(f);
  }
  ASSERT_EQ(qe_namespace_open(&request_, &handle), QE_OK) << last_error(0);
  // Counted on root_ itself, not on root_/orders, so the store's own locks do not enter into it.
  EXPECT_EQ(store_lock_holder_count(root_, StoreLockKind::Readers), 1u);
  EXPECT_EQ(qe_close(handle), QE_OK);
  EXPECT_EQ(store_lock_holder_count(root_, StoreLockKind::Readers), 0u);
}

TEST_F(NamespaceOpenTest, RequestRefusals) {
  alignas(8) uint64_t handle = 0;
  EXPECT_EQ(qe_namespace_open_with_tokenizer(&request_, 3, &handle), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "tokenizer_profile discriminant is out of range");
  // Pointer and length travel separately and must change together. Taken as a path, this name
  // would create a nested directory, hence the check that root_/a does not exist.
  request_.namespace_name = "a/b";
  request_.namespace_name_length = 3;
  EXPECT_EQ(qe_namespace_open(&request_, &handle), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "namespace name is invalid");
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(NamespaceOpenTest, RetiredStoreIsRefused) {
  alignas(8) uint64_t handle = 0;
  ASSERT_EQ(qe_namespace_open(&request_, &handle), QE_OK) << last_error(0);
  EXPECT_EQ(qe_close(handle), QE_OK);
  // A well-formed record with an empty payload: "QENS0001" and its checksum.
  const uint8_t record[16] = {'Q', 'E', 'N', 'S', '0', '0', '0', '1', 0x1b, 0x96, 0x51, 0x0f, 0x9d, 0x24, 0xc4, 0xdd};
  // The earlier open created the orders directory; fopen would not create it.
  FILE* f = std::fopen((root_ + "/orders/.qe-retired").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(record, 1, sizeof record, f);
  std::fclose(f);
  EXPECT_EQ(qe_namespace_open(&request_, &handle), QE_ERR_IO);
  EXPECT_EQ(last_error(0), "store I/O " + root_ + "/orders: retired namespace storage");
}

}  // namespace
}  // namespace qe
