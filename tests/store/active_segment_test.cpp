#include "store/active_segment.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "wal/wal_attributes.h"

namespace qe {
namespace {

template <class T>
AccountedVec<T> column(const std::shared_ptr<MemoryAccountant>& accountant, std::vector<T> values) {
  auto v = copy_into_accounted_vec<T>(accountant, std::span<const T>(values));
  EXPECT_TRUE(v.ok());
  return std::move(v).value();
}

AccountedVec<uint8_t> bytes_column(const std::shared_ptr<MemoryAccountant>& accountant, std::string_view s) {
  return column<uint8_t>(accountant, std::vector<uint8_t>(s.begin(), s.end()));
}

// Three rows; only row 1 has text and row 2 attributes.
std::shared_ptr<ActiveSegment> three_rows(const std::shared_ptr<MemoryAccountant>& a) {
  auto s = new_empty_active_segment();
  s->dims = 2;
  s->ids = column<DocId>(a, {DocId{1}, DocId{2}, DocId{3}});
  s->revisions = column<uint64_t>(a, {1, 1, 1});
  s->log_seqs = column<uint64_t>(a, {4, 5, 6});
  s->timestamps = column<int64_t>(a, {0, 0, 0});
  s->metadata_ends = column<uint64_t>(a, {0, 0, 0});
  s->text_present = column<uint8_t>(a, {0, 1, 0});
  s->text_ends = column<uint64_t>(a, {0, 5, 5});
  s->text_bytes = bytes_column(a, "hello");
  Bytes attributes;
  EXPECT_TRUE(append_wal_attribute_list({}, attributes).ok());
  EXPECT_TRUE(append_wal_attribute_list({}, attributes).ok());
  EXPECT_TRUE(append_wal_attribute_list({AttributeValue{7, uint64_t{42}}}, attributes).ok());
  s->attribute_ends = column<uint64_t>(a, {4, 8, attributes.size()});
  s->attribute_bytes = column<uint8_t>(a, std::vector<uint8_t>(attributes.begin(), attributes.end()));
  return s;
}

TEST(ActiveSegment, EmptySegmentHasNothingAndChargesNothing) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = new_empty_active_segment();
  EXPECT_FALSE(s->dims.has_value());
  EXPECT_EQ(s->row_count(), 0u);
  auto alive = build_active_alive_bitmap(*s);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive.value().row_count, 0u);
  EXPECT_TRUE(alive.value().alive.isEmpty());
  EXPECT_EQ(accountant->read_counters().value().total_bytes, 0u);
  EXPECT_EQ(read_active_row_attributes(*s, 0).error().variant, StoreError::Variant::ActiveRowOverflow);
  EXPECT_EQ(read_active_row_text(*s, 0).error().message(), "active segment row or byte geometry overflow");
  // A push into a column without capacity fails.
  auto pushed = s->revisions.push(1);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().variant, StoreError::Variant::AllocationFailed);
}

TEST(ActiveSegment, TextAndAttributesOfRows) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  EXPECT_EQ(read_active_row_text(*s, 0).value(), std::nullopt);
  EXPECT_EQ(read_active_row_text(*s, 1).value(), std::optional<std::string_view>("hello"));
  EXPECT_EQ(read_active_row_text(*s, 2).value(), std::nullopt);
  EXPECT_TRUE(read_active_row_attributes(*s, 0).value().empty());
  EXPECT_EQ(read_active_row_attributes(*s, 2).value(), (std::vector<AttributeValue>{{7, uint64_t{42}}}));
  EXPECT_FALSE(read_active_row_text(*s, 3).ok());

  // Segments that never had text or attributes read as none for every row.
  auto bare = three_rows(a);
  bare->text_present = {};
  bare->attribute_ends = {};
  EXPECT_EQ(read_active_row_text(*bare, 1).value(), std::nullopt);
  EXPECT_TRUE(read_active_row_attributes(*bare, 2).value().empty());
}

TEST(ActiveSegment, BrokenGeometryAndUndecodableListsAreErrors) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  s->text_present = column<uint8_t>(a, {0, 2, 0});
  EXPECT_EQ(read_active_row_text(*s, 1).error().variant, StoreError::Variant::ActiveRowOverflow);
  s->text_present = column<uint8_t>(a, {0, 1, 0});
  s->text_bytes = bytes_column(a, "he\xff\xfeo");
  EXPECT_EQ(read_active_row_text(*s, 1).error().variant, StoreError::Variant::ActiveRowOverflow);
  s->text_ends = column<uint64_t>(a, {0, 9, 9});
  EXPECT_EQ(read_active_row_text(*s, 1).error().variant, StoreError::Variant::ActiveRowOverflow);

  // Two bytes left after row 1's list.
  Bytes attributes;
  ASSERT_TRUE(append_wal_attribute_list({}, attributes).ok());
  attributes.push_back(0);
  attributes.push_back(0);
  s->attribute_ends = column<uint64_t>(a, {0, attributes.size(), attributes.size()});
  s->attribute_bytes = column<uint8_t>(a, std::vector<uint8_t>(attributes.begin(), attributes.end()));
  auto trailing = read_active_row_attributes(*s, 1);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().variant, StoreError::Variant::WalMutation);
  EXPECT_EQ(trailing.error().message(), "WAL sequence 5 operation 7 payload: WAL mutation payload has 2 trailing bytes");
  // Row 0's empty range is not a list at all.
  EXPECT_EQ(read_active_row_attributes(*s, 0).error().variant, StoreError::Variant::WalMutation);
}

TEST(ActiveSegment, DeletedRowsAndTheAliveBitmap) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  s->deleted_rows = column<uint32_t>(a, {0, 2, 0});
  EXPECT_TRUE(is_active_row_deleted(*s, 0));
  EXPECT_FALSE(is_active_row_deleted(*s, 1));
  EXPECT_FALSE(is_active_row_deleted(*s, uint64_t{1} << 32));
  auto rows = build_active_alive_bitmap(*s);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().row_count, 3u);
  EXPECT_EQ(rows.value().alive.cardinality(), 1u);
  EXPECT_TRUE(rows.value().alive.contains(1));
  EXPECT_EQ(rows.value().deleted.cardinality(), 2u);

  s->deleted_rows = column<uint32_t>(a, {3});
  EXPECT_EQ(build_active_alive_bitmap(*s).error().variant, StoreError::Variant::ActiveRowOverflow);
}

TEST(ActiveSegment, CancellableBuildStopsAtAPassedDeadline) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  s->deleted_rows = column<uint32_t>(a, {1});
  auto deadline = create_deadline_token(0, 0, create_system_clock());
  ASSERT_TRUE(deadline.has_value());
  uint8_t steps = 64;
  ActiveInterruption control{&*deadline, nullptr, &steps};
  auto stopped = build_active_alive_bitmap_cancellable(*s, &control);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().interrupt, InterruptReason::DeadlineExpired);
  EXPECT_FALSE(stopped.value().rows.has_value());

  auto live = make_undeadlined_context(deadline->cancel_state);
  std::atomic<bool> closing{true};
  ActiveInterruption closing_control{&live, &closing, &steps};
  EXPECT_EQ(build_active_alive_bitmap_cancellable(*s, &closing_control).value().interrupt,
            InterruptReason::StoreClosing);
  auto done = build_active_alive_bitmap_cancellable(*s, nullptr);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().rows->deleted.cardinality(), 1u);
}

}  // namespace
}  // namespace qe
