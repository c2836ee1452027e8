// A real store with one attribute of every type behind a handle, for the
// read exports: documents are written through the store engine (so tests can
// give attributes and seal between writes) and read through the C interface.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi_test_support.h"
#include "handle_registry.h"
#include "qe.h"
#include "segment/file_system.h"
#include "segment/schema.h"
#include "store/deletes.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "store/write_document.h"

namespace qe::test {

// Attribute ids of the fixture's schema.
enum : uint32_t { kU64 = 1, kI64 = 2, kF64 = 3, kBool = 4, kDict = 5, kRaw = 6, kId = 7, kRequired = 8 };
inline constexpr uint64_t kReadDims = 4;

class ReadStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-read-exports-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto schema = validate_column_definitions({{"u", kU64, ColumnType::U64, true},
                                               {"i", kI64, ColumnType::I64, true},
                                               {"f", kF64, ColumnType::F64, true},
                                               {"b", kBool, ColumnType::Bool, true},
                                               {"d", kDict, ColumnType::DictionaryString, true},
                                               {"r", kRaw, ColumnType::RawString, true},
                                               {"id", kId, ColumnType::Id128, true},
                                               {"req", kRequired, ColumnType::U64, false}});
    ASSERT_TRUE(schema.ok());
    OpenOptions options = set_open_requested_schema(OpenOptions{}, schema.value());
    auto opened = open_store(root_ + "/store", options, shared_os_file_system(), create_system_clock());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::shared_ptr<Store>(std::move(opened).value());
    auto h = register_handle(store_, std::nullopt);
    ASSERT_TRUE(h.ok());
    handle_ = h.value();
  }
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(qe_close(handle_), QE_OK);
    }
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  // A document with the required attribute and the given others.
  static WriteDocument doc(uint64_t low, int64_t ts, std::vector<AttributeValue> attributes = {},
                           uint64_t revision = 1) {
    WriteDocument d;
    d.record.id = doc_id_from_halves(low >> 32, low);
    d.record.revision = revision;
    d.record.timestamp = ts;
    d.record.vector = {float(low), 1.0f, -2.0f, 0.25f};
    attributes.push_back({kRequired, TypedValue(uint64_t{low})});
    d.record.attributes = std::move(attributes);
    d.record.attributes_given = true;
    return d;
  }

  // doc(low, low) with `text` as its text.
  static WriteDocument text_doc(uint64_t low, const std::string& text) {
    WriteDocument d = doc(low, static_cast<int64_t>(low));
    d.record.text = std::vector<uint8_t>(text.begin(), text.end());
    return d;
  }
  // A text query for `text` (which must outlive the request) asking k hits.
  static qe_query_request text_request(const std::string& text, uint64_t k) { return text_query_request(text, k); }

  void write(std::vector<WriteDocument> docs) {
    auto written = upsert_documents(*store_, WriteRequest{std::nullopt, std::move(docs)});
    ASSERT_TRUE(written.ok()) << written.error().message();
  }
  void remove(std::vector<uint64_t> lows) {
    std::vector<DocId> ids;
    for (uint64_t low : lows) ids.push_back(doc_id_from_halves(low >> 32, low));
    auto deleted = delete_documents(*store_, ids, {});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  }
  void seal() {
    auto sealed = seal_active_segment(*store_, create_cancel_state(), *store_->file_system);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  }
  std::string error() { return last_error(handle_); }

  std::string root_;
  std::shared_ptr<Store> store_;
  uint64_t handle_ = 0;
};

}  // namespace qe::test
