// qe_state, qe_stats and qe_schema_column.
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "handle_registry.h"
#include "qe.h"
#include "segment/schema.h"
#include "store/store.h"

namespace qe {
namespace {

TEST(StatsRecord, FieldOffsetsFollowTheTable) {
  struct Field {
    size_t offset, expected;
  };
  const Field fields[] = {
      {offsetof(qe_stats_result, accounted_bytes), 8},      {offsetof(qe_stats_result, mapped_bytes), 16},
      {offsetof(qe_stats_result, resident_bytes), 24},      {offsetof(qe_stats_result, snapshot_mapped_bytes), 32},
      {offsetof(qe_stats_result, active_segment_bytes), 40}, {offsetof(qe_stats_result, active_rows), 48},
      {offsetof(qe_stats_result, active_deleted_rows), 56}, {offsetof(qe_stats_result, deleted_rows_bytes), 64},
      {offsetof(qe_stats_result, wal_bytes), 72},           {offsetof(qe_stats_result, cache_bytes), 80},
      {offsetof(qe_stats_result, temporary_bytes), 88},     {offsetof(qe_stats_result, query_pool_bytes), 96},
      {offsetof(qe_stats_result, writer_resources), 104},   {offsetof(qe_stats_result, pinned_read_views), 112},
      {offsetof(qe_stats_result, snapshot_references), 120}, {offsetof(qe_stats_result, phys_footprint), 128},
      {offsetof(qe_stats_result, phys_footprint_valid), 136}, {offsetof(qe_stats_result, reserved), 140},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected);
  EXPECT_EQ(sizeof(qe_stats_result), 144u);
  EXPECT_EQ(offsetof(qe_state_result, state), 8u);
  EXPECT_EQ(offsetof(qe_schema_column_result, attribute_count), 8u);
  EXPECT_EQ(offsetof(qe_schema_column_result, name_len), 16u);
  EXPECT_EQ(offsetof(qe_schema_column_result, attribute_type), 28u);
  EXPECT_EQ(offsetof(qe_schema_column_result, nullable), 32u);
}

TEST(StateExports, BadOutputIsReportedBeforeTheHandle) {
  EXPECT_EQ(qe_state(0, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is null");
  EXPECT_EQ(qe_stats(0, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is null");
  EXPECT_EQ(qe_schema_column(0, 0, nullptr, 0, nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is null");
  alignas(8) unsigned char raw[160] = {};
  EXPECT_EQ(qe_stats(0, reinterpret_cast<qe_stats_result*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(0), "output pointer is misaligned");
  qe_state_result small{8, 0, 0, 0};
  EXPECT_EQ(qe_state(0, &small), QE_ERR_INVALID_ARGUMENT);
  qe_state_result state{16, 0, 7, 7};
  EXPECT_EQ(qe_state(0, &state), QE_ERR_INVALID_HANDLE);
  EXPECT_EQ(state.state, 7u);  // nothing written on failure
}

class StateExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qe-state-ffi-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/store";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  uint64_t open_c(uint32_t access_mode) { return test::open_c_store(path_, access_mode); }
  qe_status upsert(uint64_t handle, uint64_t id) { return test::upsert_unit_document(handle, 0, id, 1); }
  std::string root_, path_;
};

TEST_F(StateExportsTest, StatsOfWritableAndReadOnlyStores) {
  uint64_t writer = open_c(0);
  ASSERT_EQ(upsert(writer, 1), QE_OK);
  ASSERT_EQ(upsert(writer, 2), QE_OK);
  qe_stats_result stats{};
  stats.abi_size = 200;  // a larger record is accepted and its size kept
  stats.reserved = 9;
  ASSERT_EQ(qe_stats(writer, &stats), QE_OK) << test::last_error(writer);
  EXPECT_EQ(stats.abi_size, 200u);
  EXPECT_EQ(stats.writer_resources, 2u);
  EXPECT_EQ(stats.active_rows, 2u);
  EXPECT_EQ(stats.active_deleted_rows, 0u);
  EXPECT_GT(stats.active_segment_bytes, 0u);
  EXPECT_GE(stats.accounted_bytes, stats.active_segment_bytes);
  EXPECT_EQ(stats.pinned_read_views, 0u);
  EXPECT_EQ(stats.snapshot_references, 0u);
  EXPECT_EQ(stats.reserved, 0u);
  EXPECT_EQ(stats.phys_footprint_valid, stats.phys_footprint != 0 ? 1u : 0u);

  qe_seal_request seal{16, 0, 0};
  qe_seal_result sealed{16, 0, 0};
  ASSERT_EQ(qe_seal(writer, &seal, &sealed), QE_OK);
  ASSERT_EQ(qe_stats(writer, &stats), QE_OK);
  EXPECT_EQ(stats.active_rows, 0u);
  EXPECT_GT(stats.snapshot_mapped_bytes, 0u);
  EXPECT_LE(stats.resident_bytes, stats.snapshot_mapped_bytes);
  ASSERT_EQ(qe_close(writer), QE_OK);

  uint64_t reader = open_c(1);
  stats = qe_stats_result{};
  stats.abi_size = sizeof stats;
  ASSERT_EQ(qe_stats(reader, &stats), QE_OK) << test::last_error(reader);
  EXPECT_EQ(stats.writer_resources, 0u);
  qe_state_result state{16, 0, 9, 9};
  ASSERT_EQ(qe_state(reader, &state), QE_OK);
  EXPECT_EQ(state.state, 0u);
  EXPECT_EQ(state.reserved, 0u);
  ASSERT_EQ(qe_close(reader), QE_OK);
}

TEST_F(StateExportsTest, ClosedStoreIsReportedByStateAndRefusedByStats) {
  auto opened = open_store(path_, OpenOptions{}, shared_os_file_system(), create_system_clock());
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Store> store = std::move(opened).value();
  auto handle = register_handle(store, std::nullopt);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(store->close_store().ok());
  qe_state_result state{16, 0, 0, 0};
  ASSERT_EQ(qe_state(handle.value(), &state), QE_OK);
  EXPECT_EQ(state.state, 2u);
  qe_stats_result stats{};
  stats.abi_size = sizeof stats;
  EXPECT_EQ(qe_stats(handle.value(), &stats), QE_ERR_CLOSED);
  qe_close(handle.value());
}

TEST_F(StateExportsTest, SchemaColumnsByIndex) {
  ColumnDefinition color{"color", 4, ColumnType::DictionaryString, true};
  ColumnDefinition size{"size", 2, ColumnType::U64, false};
  auto schema = validate_column_definitions({color, size});
  ASSERT_TRUE(schema.ok());
  OpenOptions options;
  options.requested_schema = schema.value();
  auto opened = open_store(path_, std::move(options), shared_os_file_system(), create_system_clock());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto handle = register_handle(std::shared_ptr<Store>(std::move(opened).value()), std::nullopt);
  ASSERT_TRUE(handle.ok());
  const uint64_t h = handle.value();

  struct Case {
    uint64_t index;
    qe_status status;
    uint64_t name_len;
    uint32_t id, type, nullable;
    std::string name;
  };
  const Case cases[] = {
      {0, QE_OK, 5, 4, 5, 1, "color"},
      {1, QE_OK, 4, 2, 1, 0, "size"},
      {2, QE_OK, 0, 0, 0, 0, ""},
      {3, QE_ERR_INVALID_ARGUMENT, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    char name[16] = {};
    qe_schema_column_result r{40, 0, 77, 77, 77, 77, 77, 77};
    EXPECT_EQ(qe_schema_column(h, c.index, reinterpret_cast<uint8_t*>(name), sizeof name, &r), c.status);
    if (c.status != QE_OK) {
      EXPECT_EQ(test::last_error(h), "schema index out of range");
      EXPECT_EQ(r.attribute_count, 77u);
      continue;
    }
    EXPECT_EQ(r.attribute_count, 2u) << c.index;
    EXPECT_EQ(r.name_len, c.name_len);
    EXPECT_EQ(r.attribute_id, c.id);
    EXPECT_EQ(r.attribute_type, c.type);
    EXPECT_EQ(r.nullable, c.nullable);
    EXPECT_EQ(std::string(name, r.name_len), c.name);
  }
  // Capacity 0 asks for the length only; one byte short fails.
  qe_schema_column_result r{40, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qe_schema_column(h, 0, nullptr, 0, &r), QE_OK);
  EXPECT_EQ(r.name_len, 5u);
  uint8_t short_buffer[4];
  EXPECT_EQ(qe_schema_column(h, 0, short_buffer, 4, &r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test::last_error(h), "schema name buffer is null or too small");
  EXPECT_EQ(qe_schema_column(h, 0, nullptr, 8, &r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qe_close(h), QE_OK);
}

}  // namespace
}  // namespace qe
