/*
 * Checks the in-memory active segment column by column, below the level of a store. Helpers build
 * small segments either by pushing straight into the columns, which lets damaged rows in, or
 * through the reserve and append calls that make a working copy. The tests then read rows back,
 * mark deletions, build alive bitmaps and compare the cached largest log sequence with a full
 * scan. Room has to be obtained before a row is pushed, and the columns of a segment must grow
 * together, because a row is just the same index in each of them.
 */
#include "store/active_segment.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "store/active_segment_append.h"
#include "wal/wal_attributes.h"

namespace qe {
namespace {

// Encodes the list with the log's own encoder. An empty list still encodes to some bytes, which is
// why a test below can tell it apart from a row with no bytes at all. EXPECT is used because
// ASSERT cannot appear in a function that returns a value.
Bytes attribute_list(std::vector<AttributeValue> values) {
  Bytes bytes;
  EXPECT_TRUE(append_wal_attribute_list(values, bytes).ok());
  return bytes;
}

// The span borrows the characters, so the string behind it must outlive the call that reads it.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Rows written column by column, as the write path would (the geometry the
// write path never produces, such as presence 2 or undecodable lists,
// included).
std::shared_ptr<ActiveSegment> rows_of(const std::shared_ptr<MemoryAccountant>& a, std::vector<uint8_t> presence,
                                       std::vector<std::string> texts, std::vector<Bytes> attributes) {
  auto s = new_empty_active_segment();
  // Attached before the first push: the pushes below allocate as they go, while a push on a fresh
  // segment without this step fails with AllocationFailed.
  s->use_accountant(a);
  s->dims = 2;
  s->set_dims(2);
  // The row count comes from presence alone, so texts and attributes must have at least as many
  // entries. Each pass adds one entry to every column to keep the row indexes aligned.
  for (uint64_t r = 0; r < presence.size(); ++r) {
    EXPECT_TRUE(s->ids.append(DocId{uint8_t(r + 1)}).ok());
    EXPECT_TRUE(s->revisions.push(1).ok());
    // Row r carries sequence 4 + r. Row 1 therefore has 5, the number expected in the decode error
    // message further down.
    EXPECT_TRUE(s->log_seqs.push(4 + r).ok());
    EXPECT_TRUE(s->timestamps.push(0).ok());
    EXPECT_TRUE(s->metadata.append_row({}).ok());
    // The flag is stored as given, with no check here, so a value such as 2 is first noticed when
    // the row is read.
    EXPECT_TRUE(s->text_present.push(presence[r]).ok());
    EXPECT_TRUE(s->text.append_row(bytes_of(texts[r])).ok());
    EXPECT_TRUE(s->attributes.append_row(attributes[r]).ok());
    const float v[2] = {1, 0};
    EXPECT_TRUE(s->vectors.append_row(v).ok());
    const uint8_t c[1] = {0};
    EXPECT_TRUE(s->codes.append_row(c).ok());
    EXPECT_TRUE(s->factors.push(Bit4Factors{}).ok());
    EXPECT_TRUE(s->deleted_rows.append_row().ok());
  }
  return s;
}

// Three rows; only row 1 has text and row 2 attributes.
std::shared_ptr<ActiveSegment> three_rows(const std::shared_ptr<MemoryAccountant>& a) {
  return rows_of(a, {0, 1, 0}, {"", "hello", ""},
                 {attribute_list({}), attribute_list({}), attribute_list({AttributeValue{7, uint64_t{42}}})});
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
  // Row 0 is already out of range when there are no rows, and that comes back as an error instead
  // of an empty list.
  EXPECT_EQ(read_active_row_attributes(*s, 0).error().variant(), StoreError::Variant::ActiveRowOverflow);
  EXPECT_EQ(read_active_row_text(*s, 0).error().message(), "active segment row or byte geometry overflow");
  // A push into a column that was never given room fails.
  auto pushed = s->revisions.push(1);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().variant(), StoreError::Variant::AllocationFailed);
}

TEST(ActiveSegment, TextAndAttributesOfRows) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  // The stored text is an empty string, but the presence flag is 0, so the answer is no text
  // rather than empty text.
  EXPECT_EQ(read_active_row_text(*s, 0).value(), std::nullopt);
  EXPECT_EQ(read_active_row_text(*s, 1).value(), std::optional<std::string_view>("hello"));
  EXPECT_EQ(read_active_row_text(*s, 2).value(), std::nullopt);
  EXPECT_TRUE(read_active_row_attributes(*s, 0).value().empty());
  EXPECT_EQ(read_active_row_attributes(*s, 2).value(), (std::vector<AttributeValue>{{7, uint64_t{42}}}));
  // Row 3 is one past the last of the three rows.
  EXPECT_FALSE(read_active_row_text(*s, 3).ok());

  // Segments that never had text or attributes read as none for every row.
  auto bare = three_rows(a);
  // The bytes of "hello" are still in the text column. With no presence flags at all the reader
  // reports no text, even for row 1.
  bare->text_present = ActiveColumn<uint8_t>();
  bare->attributes = ActiveBytesColumn();
  EXPECT_EQ(read_active_row_text(*bare, 1).value(), std::nullopt);
  EXPECT_TRUE(read_active_row_attributes(*bare, 2).value().empty());
}

TEST(ActiveSegment, BrokenGeometryAndUndecodableListsAreErrors) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  Bytes trailing_list = attribute_list({});
  trailing_list.push_back(0);
  trailing_list.push_back(0);
  const std::vector<Bytes> lists{Bytes{}, trailing_list, attribute_list({})};
  // Row 1 has good text but a presence flag that is neither 0 nor 1, so the flag alone causes the
  // error.
  auto s = rows_of(a, {0, 2, 0}, {"", "hello", ""}, lists);
  EXPECT_EQ(read_active_row_text(*s, 1).error().variant(), StoreError::Variant::ActiveRowOverflow);
  // The bytes ff and fe cannot occur in UTF-8. Presence is valid this time, so the text itself is
  // what gets refused, with the same variant as bad geometry.
  s = rows_of(a, {0, 1, 0}, {"", "he\xff\xfeo", ""}, lists);
  EXPECT_EQ(read_active_row_text(*s, 1).error().variant(), StoreError::Variant::ActiveRowOverflow);

  // Two bytes left after row 1's list.
  auto trailing = read_active_row_attributes(*s, 1);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().variant(), StoreError::Variant::WalMutation);
  EXPECT_EQ(trailing.error().message(), "WAL sequence 5 operation 7 payload: WAL mutation payload has 2 trailing bytes");
  // Row 0's empty range is not a list at all.
  EXPECT_EQ(read_active_row_attributes(*s, 0).error().variant(), StoreError::Variant::WalMutation);
}

TEST(ActiveSegment, DeletedRowsAndTheAliveBitmap) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  // The result of mark says whether the row was newly marked, which is why the second mark of row
  // 0 gives false and adds no entry.
  EXPECT_TRUE(s->deleted_rows.mark(0).value());
  EXPECT_TRUE(s->deleted_rows.mark(2).value());
  EXPECT_FALSE(s->deleted_rows.mark(0).value());  // listed once
  EXPECT_TRUE(is_active_row_deleted(*s, 0));
  EXPECT_FALSE(is_active_row_deleted(*s, 1));
  // Cut down to 32 bits, this row number would become 0, which is deleted. The answer false shows
  // that the full 64-bit number is compared.
  EXPECT_FALSE(is_active_row_deleted(*s, uint64_t{1} << 32));
  EXPECT_EQ(std::vector<uint32_t>(s->deleted_rows.begin(), s->deleted_rows.end()), (std::vector<uint32_t>{0, 2}));
  auto rows = build_active_alive_bitmap(*s);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().row_count, 3u);
  EXPECT_EQ(rows.value().alive.cardinality(), 1u);
  EXPECT_TRUE(rows.value().alive.contains(1));
  EXPECT_EQ(rows.value().deleted.cardinality(), 2u);

  // A row the segment does not hold cannot be marked.
  EXPECT_EQ(s->deleted_rows.mark(3).error().variant(), StoreError::Variant::ActiveRowOverflow);
  // Like mark, unmark reports whether it changed anything. The size then drops from 2 to 1,
  // leaving row 0.
  EXPECT_TRUE(s->deleted_rows.unmark(2).value());
  EXPECT_FALSE(s->deleted_rows.unmark(2).value());
  EXPECT_EQ(s->deleted_rows.size(), 1u);
}

TEST(ActiveSegment, CancellableBuildStopsAtAPassedDeadline) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto s = three_rows(a);
  ASSERT_TRUE(s->deleted_rows.mark(1).ok());
  // A deadline at time zero has passed before the build begins.
  auto deadline = create_deadline_token(0, 0, create_system_clock());
  ASSERT_TRUE(deadline.has_value());
  uint8_t steps = 64;
  ActiveInterruption control{&*deadline, nullptr, &steps};
  auto stopped = build_active_alive_bitmap_cancellable(*s, &control);
  // Being interrupted is not an error: the result is ok, names the reason and carries no rows.
  // Callers must look at the reason before using the rows.
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().interrupt, InterruptReason::DeadlineExpired);
  EXPECT_FALSE(stopped.value().rows.has_value());

  // This context has no deadline, so it is the closing flag that ends the second build.
  auto live = make_undeadlined_context(deadline->cancel_state);
  std::atomic<bool> closing{true};
  ActiveInterruption closing_control{&live, &closing, &steps};
  EXPECT_EQ(build_active_alive_bitmap_cancellable(*s, &closing_control).value().interrupt,
            InterruptReason::StoreClosing);
  // A null control means there is nothing to stop for, and the build runs to its end.
  auto done = build_active_alive_bitmap_cancellable(*s, nullptr);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().rows->deleted.cardinality(), 1u);
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

// The key goes into the low half of the id, and value becomes the first of three floats, so a row
// that lands in the wrong place shows in both the id and the vector.
WriteDocument written(uint64_t key, float value, std::string text) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, key);
  d.record.revision = 1;
  d.record.vector = {value, 0.5f, 0.25f};
  d.record.text = Bytes(text.begin(), text.end());
  return d;
}

// Two working copies of one version both append behind its rows: the
// second may not write where the first already did, or the first would
// change under its readers.
TEST(ActiveSegment, LogSequenceColumnKnowsItsLargestSequence) {
  // Appends, stamps above and below the largest (lowering the row that held
  // it), rows lowered through writable_row and copies: largest() is always
  // the rows' maximum.
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // A fixed seed makes each run repeat the same steps, so a failing step number can be reproduced.
  std::mt19937 rng(8);
  ActiveSequenceColumn column;
  column.use_accountant(accountant);
  EXPECT_EQ(column.largest(), 0u);
  std::vector<ActiveSequenceColumn> copies;
  // Stays above every value stored so far. Pushing next++ therefore raises the maximum, while
  // rng() % next gives a value at or below an earlier one.
  uint64_t next = 1;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = rng() % 6;
    if (op < 2 || column.rows() == 0) {
      ASSERT_TRUE(column.push(op == 0 ? next++ : rng() % next).ok());
    } else if (op == 2) {
      ASSERT_TRUE(column.set(rng() % column.rows(), next++).ok());
    } else if (op == 3) {
      // The maximum is read once, before any row changes. Every row holding it is then redrawn
      // from 0 to top, so with rows 3, 9, 9 both nines may fall and the maximum may drop as low as
      // 3.
      const uint64_t top = column.largest();
      for (uint64_t r = 0; r < column.rows(); ++r) {
        if (column[r] == top) {
          ASSERT_TRUE(column.set(r, rng() % (top + 1)).ok());
        }
      }
    } else if (op == 4) {
      auto row = column.writable_row(rng() % column.rows());
      ASSERT_TRUE(row.ok());
      // This write goes through the returned row and not through set, so the column is not told
      // the new value. Taking the minimum means the row can fall or stay but not rise.
      row.value()[0] = std::min<uint64_t>(row.value()[0], rng() % next);
    } else {
      // The version kept is never written again; writing goes on in a copy.
      copies.push_back(column);
      column = copies.back();
    }
    // The first step is a push whatever op says, since the column is empty, so there is a row for
    // max_element to point at.
    ASSERT_EQ(column.largest(), *std::max_element(column.begin(), column.end())) << "step " << step;
  }
  // Checked after all the writes, so a later write that leaked into rows shared with a kept copy
  // would show as a wrong maximum.
  for (const ActiveSequenceColumn& copy : copies)
    EXPECT_EQ(copy.largest(), copy.empty() ? 0u : *std::max_element(copy.begin(), copy.end()));
}

TEST(ActiveSegment, TwoCopiesOfOneVersionAppendWithoutTouchingEachOther) {
  auto a = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // Room for four rows, two written: both copies append in place.
  std::vector<WriteDocument> base{written(1, 1, "one"), written(2, 2, "two"), written(8, 0, "spare room"),
                                  written(9, 0, "spare room")};
  auto v = reserve_active_working_copy(*new_empty_active_segment(), 3, base, a).value();
  // Reserving for all four documents but appending two leaves the spare room the copies compete
  // for.
  for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(append_active_document(*v, base[i], a, nullptr).ok());

  // Both texts are five bytes long and would start at the same offset, so one overwriting the
  // other would change the text read back without upsetting any length.
  std::vector<WriteDocument> first{written(3, 3, "three")};
  std::vector<WriteDocument> second{written(4, 4, "four!")};
  auto c1 = reserve_active_working_copy(*v, 3, first, a).value();
  ASSERT_TRUE(append_active_document(*c1, first[0], a, nullptr).ok());
  // Made from v and not from c1, so its new row is also row 2.
  auto c2 = reserve_active_working_copy(*v, 3, second, a).value();
  ASSERT_TRUE(append_active_document(*c2, second[0], a, nullptr).ok());

  for (const auto& [segment, key, value, text] :
       std::vector<std::tuple<ActiveSegment*, uint64_t, float, std::string>>{{c1.get(), 3, 3.0f, "three"},
                                                                            {c2.get(), 4, 4.0f, "four!"}}) {
    ASSERT_EQ(segment->row_count(), 3u);
    EXPECT_EQ(segment->ids[2], doc_id_from_halves(0, key));
    EXPECT_EQ(segment->vectors.row(2)[0], value);
    EXPECT_EQ(read_active_row_text(*segment, 2).value(), std::optional<std::string_view>(text));
    EXPECT_EQ(find_active_row(*segment, doc_id_from_halves(0, key)), std::optional<uint64_t>(2));
    // 7 - key turns 3 into 4 and 4 into 3: neither copy may find the document added to the other.
    EXPECT_EQ(find_active_row(*segment, doc_id_from_halves(0, 7 - key)), std::nullopt);
  }
  EXPECT_EQ(v->row_count(), 2u);
  EXPECT_EQ(read_active_row_text(*v, 1).value(), std::optional<std::string_view>("two"));
}

}  // namespace
}  // namespace qe
