// A real store opened through the C interface in a fresh temporary
// directory, for the tests of the exports that write, seal, maintain, copy
// and purge it: documents of dimension 2 are written with qe_upsert.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "qe.h"

namespace qe::test {

// One document (high, low) with the vector (1, 0), `timestamp` and `text`
// (none when empty), written through `handle`.
inline qe_status upsert_unit_document(uint64_t handle, uint64_t high, uint64_t low, uint64_t revision,
                                      int64_t timestamp = 0, std::string_view text = {}) {
  static const float vector[2] = {1.0f, 0.0f};
  qe_upsert_document document{};
  document.abi_size = sizeof document;
  document.document.abi_size = sizeof document.document;
  document.document.doc_id_high = high;
  document.document.doc_id_low = low;
  document.document.revision = revision;
  document.document.timestamp = timestamp;
  document.document.vector = vector;
  document.document.vector_len = 2;
  document.document.text = text.data();
  document.document.text_len = text.size();
  qe_upsert_request request{};
  request.abi_size = sizeof request;
  request.documents = &document;
  request.document_count = 1;
  request.dimension = 2;
  qe_write_result result{};
  result.abi_size = sizeof result;
  return qe_upsert(handle, &request, &result);
}

// The C record of document (high, low): no text when `text` has no data,
// no metadata when `metadata` is empty. What the views name must outlive it.
inline qe_upsert_document c_upsert_record(uint64_t high, uint64_t low, uint64_t revision, int64_t timestamp,
                                          std::span<const float> vector, std::string_view text,
                                          std::string_view metadata,
                                          std::span<const qe_attribute_value> attributes) {
  qe_upsert_document r{};
  r.abi_size = sizeof r;
  r.document.abi_size = sizeof r.document;
  r.document.doc_id_high = high;
  r.document.doc_id_low = low;
  r.document.revision = revision;
  r.document.timestamp = timestamp;
  r.document.vector = vector.data();
  r.document.vector_len = vector.size();
  r.document.metadata = reinterpret_cast<const uint8_t*>(metadata.data());
  r.document.metadata_len = metadata.size();
  r.document.text = text.data();
  r.document.text_len = text.size();
  r.attributes = attributes.data();
  r.attribute_count = attributes.size();
  return r;
}

// The open request of the store at `path` (which must outlive it) with
// `access_mode` (0 read-write, 1 read-only) and no memory limits.
inline qe_open_request c_open_request(const std::string& path, uint32_t access_mode) {
  qe_open_request request{};
  request.abi_size = sizeof request;
  request.path = path.c_str();
  request.path_length = path.size();
  request.access_mode = access_mode;
  request.memory_budget = UINT64_MAX;
  request.temporary_memory_budget = UINT64_MAX;
  return request;
}

// The request opening store `name` of the namespace at `root` with `schema`
// (all three must outlive it), through c_open_request(root, access_mode).
inline qe_namespace_open_request c_namespace_open_request(const std::string& root, std::string_view name,
                                                          const qe_namespace_schema* schema,
                                                          uint32_t access_mode = 0) {
  qe_namespace_open_request request{};
  request.abi_size = sizeof request;
  request.namespace_root = root.c_str();
  request.namespace_root_length = root.size();
  request.namespace_name = name.data();
  request.namespace_name_length = name.size();
  request.open = c_open_request(root, access_mode);
  request.schema = schema;
  return request;
}

// qe_open (qe_open_with_epoch when `epoch` is given) of c_open_request(path,
// access_mode), expecting `expected`; the handle as the open left it (0 on a
// failure).
inline uint64_t open_c_store(const std::string& path, uint32_t access_mode, qe_status expected = QE_OK,
                             const qe_epoch_request* epoch = nullptr) {
  const qe_open_request request = c_open_request(path, access_mode);
  uint64_t handle = 0;
  EXPECT_EQ(epoch ? qe_open_with_epoch(&request, epoch, &handle) : qe_open(&request, &handle), expected)
      << last_error(0);
  return handle;
}

inline qe_status seal_c_store(uint64_t handle) {
  qe_seal_request request{16, 0, 0};
  qe_seal_result result{16, 0, 0};
  return qe_seal(handle, &request, &result);
}

// qe_get of the ids in `words` (high and low word of each) with every part
// of each document: vector, text, metadata and attributes.
inline qe_status get_whole_documents(uint64_t handle, const std::vector<uint64_t>& words, qe_get_result& result) {
  qe_get_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = words.size() / 2;
  request.include_vector = request.include_text = request.include_metadata = request.include_attributes = 1;
  result = qe_get_result{};
  result.abi_size = sizeof result;
  return qe_get(handle, &request, &result);
}

// A positive count from the environment variable `name`, else `fallback`:
// how the randomized tests take their rounds and steps.
inline int env_or(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : fallback;
}

// A failing randomized round's steps, one a line, for its failure message.
inline std::string step_history(const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& line : steps) text += line + "\n";
  return text;
}

// The randomized tests' seed from `name`, else `fallback`.
inline uint32_t env_seed(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

// qe_delete of the ids in `words`, as (high, low) word pairs.
inline qe_status delete_c_ids(uint64_t handle, const std::vector<uint64_t>& words) {
  qe_delete_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = words.size() / 2;
  qe_write_result result{};
  result.abi_size = sizeof result;
  return qe_delete(handle, &request, &result);
}

// qe_delete of the documents (0, low) of `lows`.
inline qe_status delete_c_documents(uint64_t handle, std::initializer_list<uint64_t> lows) {
  std::vector<uint64_t> words;
  for (uint64_t low : lows) words.insert(words.end(), {0, low});
  return delete_c_ids(handle, words);
}

class CStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-ffi-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
    handle_ = open_c(0);
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    if (handle_ != 0) qe_close(handle_);
    std::filesystem::remove_all(root_);
  }

  uint64_t open_c(uint32_t access_mode, qe_status expected = QE_OK) {
    return open_c_store(path_, access_mode, expected);
  }
  // Closes the fixture's handle and opens the store again.
  void reopen(uint32_t access_mode = 0) {
    qe_close(handle_);
    handle_ = open_c(access_mode);
  }

  static qe_status upsert_id(uint64_t handle, uint64_t high, uint64_t low, uint64_t revision) {
    return upsert_unit_document(handle, high, low, revision);
  }
  // Document (0, low) through the fixture's handle.
  qe_status upsert(uint64_t low, uint64_t revision = 1) { return upsert_id(handle_, 0, low, revision); }

  static qe_status seal(uint64_t handle) { return seal_c_store(handle); }

  std::string root_, path_;
  uint64_t handle_ = 0;
};

}  // namespace qe::test
