// Purge compaction of the active segment: purged rows leave every column,
// the lexical map and the deleted rows; kept rows keep every value in their
// old order; memory is charged once for the new columns and given back.
#include "store/active_purge_compaction.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts/lexical_region.h"
#include "fts/lexical_region_support.h"
#include "store/active_lexical_map.h"
#include "store/active_segment_append.h"
#include "store/active_segment_copy.h"

namespace qe {
namespace {

// document() builds vectors of this length and segment_of reserves for it, so the two must change
// together.
constexpr uint64_t kDims = 3;

// Puts n in one half of the id and 0 in the other, so distinct numbers give distinct ids.
DocId id_of(uint64_t n) { return doc_id_from_halves(0, n); }

// Document n: metadata "m<n>", text "word<n> shared" on odd n, an attribute on
// n divisible by 3, vector (n, 1, -n).
WriteDocument document(uint64_t n, bool with_text = true) {
  // Revision 10 + n, timestamp 100 + n and log sequence 1000 + row use different bases, so a
  // column copied into the wrong place or from the wrong row shows up as a wrong value.
  WriteDocument d;
  d.record.id = id_of(n);
  d.record.revision = 10 + n;
  d.record.vector = {float(n), 1.0f, -float(n)};
  d.record.metadata = "m" + std::to_string(n);
  d.record.timestamp = int64_t(100 + n);
  if (with_text && n % 2 == 1) {
    const std::string text = "word" + std::to_string(n) + " shared";
    d.record.text = Bytes(text.begin(), text.end());
  }
  // Zero is divisible by 3, so document 0 has an attribute too, with the value 0.
  if (n % 3 == 0) {
    d.record.attributes = {AttributeValue{5, uint64_t{n}}};
    d.record.attributes_given = true;
  }
  return d;
}

// Reads the bytes charged to the active segment alone, leaving out the accountant's other
// components.
uint64_t active_bytes(const MemoryAccountant& accountant) {
  return accountant.read_counters().value().component_bytes[size_t(MemoryComponent::ActiveSegment)];
}

// Documents 0 .. count - 1 written through the write path, then the rows of
// `deleted` marked deleted as a delete by id does.
std::shared_ptr<ActiveSegment> segment_of(const std::shared_ptr<MemoryAccountant>& accountant, uint64_t count,
                                          std::vector<uint64_t> deleted = {}, bool with_text = true) {
  std::vector<WriteDocument> docs;
  for (uint64_t n = 0; n < count; ++n) docs.push_back(document(n, with_text));
  auto empty = new_empty_active_segment();
  // The working copy is reserved for the whole batch before the first append, so docs has to be
  // complete by now.
  auto copy = reserve_active_working_copy(*empty, kDims, docs, accountant);
  EXPECT_TRUE(copy.ok());
  for (const WriteDocument& d : docs) {
    auto row = append_active_document(*copy.value(), d, accountant, nullptr);
    EXPECT_TRUE(row.ok()) << row.error().message();
    // Documents go into an empty segment in order, so row n holds document n. The tests rely on
    // this when they treat row and document numbers as the same.
    EXPECT_TRUE(copy.value()->log_seqs.set(row.value(), 1000 + row.value()).ok());
  }
  std::vector<DocId> ids;
  for (uint64_t n : deleted) ids.push_back(id_of(n));
  // Deleting marks the rows in a further copy and leaves their data in place, so the purge still
  // finds the values of a deleted row. The clone is made even when the list is empty.
  auto marked = clone_active_segment_accounted(*copy.value(), ids, accountant);
  EXPECT_TRUE(marked.ok());
  return marked.value().copy;
}

// The result holds views and not copies of the texts, so the segment has to outlive it.
std::vector<std::optional<std::string_view>> texts_of(const ActiveSegment& segment) {
  std::vector<std::optional<std::string_view>> texts;
  for (uint64_t r = 0; r < segment.row_count(); ++r) texts.push_back(read_active_row_text(segment, r).value());
  return texts;
}

// Copies the set into a vector so that a test can compare it with a list of row numbers and print
// both.
std::vector<uint32_t> deleted_of(const ActiveSegment& segment) {
  return std::vector<uint32_t>(segment.deleted_rows.begin(), segment.deleted_rows.end());
}

// Row `to` of `b` holds every value of row `from` of `a`.
void expect_same_row(const ActiveSegment& a, uint64_t from, const ActiveSegment& b, uint64_t to) {
  SCOPED_TRACE("old row " + std::to_string(from) + " as new row " + std::to_string(to));
  EXPECT_EQ(a.ids[from], b.ids[to]);
  EXPECT_EQ(a.revisions[from], b.revisions[to]);
  EXPECT_EQ(a.log_seqs[from], b.log_seqs[to]);
  EXPECT_EQ(a.timestamps[from], b.timestamps[to]);
  auto ma = a.metadata.row(from).value();
  auto mb = b.metadata.row(to).value();
  EXPECT_EQ(std::vector<uint8_t>(ma.begin(), ma.end()), std::vector<uint8_t>(mb.begin(), mb.end()));
  // Compares optionals, so a row without text does not equal a row with empty text.
  EXPECT_EQ(read_active_row_text(a, from).value(), read_active_row_text(b, to).value());
  EXPECT_EQ(read_active_row_attributes(a, from).value(), read_active_row_attributes(b, to).value());
  auto va = a.vectors.row(from);
  auto vb = b.vectors.row(to);
  EXPECT_EQ(std::vector<float>(va.begin(), va.end()), std::vector<float>(vb.begin(), vb.end()));
  auto ca = a.codes.row(from);
  auto cb = b.codes.row(to);
  EXPECT_EQ(std::vector<uint8_t>(ca.begin(), ca.end()), std::vector<uint8_t>(cb.begin(), cb.end()));
  // Compares the raw bytes, which is stricter than comparing floats: 0.0 and -0.0 would differ,
  // and a NaN with the same bits matches.
  EXPECT_EQ(std::memcmp(&a.factors[from], &b.factors[to], sizeof(Bit4Factors)), 0);
  EXPECT_EQ(is_active_row_deleted(a, from), is_active_row_deleted(b, to));
}

// The rows the map lists for `term` under field 0.
std::vector<uint32_t> rows_with(const ActiveSegment& segment, std::string_view term) {
  std::vector<uint32_t> rows;
  // A term with no list yields an empty result and not a failure, which is what the tests for
  // purged words look for.
  if (auto list = segment.lexical_map.find_list(term, 0))
    for (const LexicalPosting& p : segment.lexical_map.list_postings(*list)) rows.push_back(p.row);
  return rows;
}

TEST(ActivePurgeCompaction, RemovesPurgedRowsAndRenumbersInOldOrder) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // Rows 0 .. 5; row 3 deleted (kept), row 5 deleted and purged (a deleted
  // row that still holds its data), row 1 purged, id 1 named twice.
  auto old = segment_of(accountant, 6, {3, 5});
  // The repeated id must not be counted twice and id 99 matches no row, so the four entries remove
  // two rows, 1 and 5.
  const std::vector<DocId> purge = {id_of(1), id_of(5), id_of(1), id_of(99)};
  auto compacted = compact_active_segment_for_purge(*old, purge, accountant, nullptr);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  const ActiveSegment& fresh = *compacted.value().segment;
  EXPECT_EQ(compacted.value().removed_rows, 2u);
  ASSERT_EQ(fresh.row_count(), 4u);
  EXPECT_EQ(fresh.dims, std::optional<uint64_t>(kDims));
  // The index is the new row and the value the old one: old row 4 becomes new row 3, because one
  // purged row stood before it.
  const uint64_t kept[] = {0, 2, 3, 4};
  for (uint64_t to = 0; to < 4; ++to) expect_same_row(*old, kept[to], fresh, to);
  // Old row 3 moves to row 2, since row 1 before it is gone, and takes its deleted mark along. The
  // mark of row 5 disappears with the row.
  EXPECT_EQ(deleted_of(fresh), (std::vector<uint32_t>{2}));
  // No purged id is found any more, every kept one at its new row.
  EXPECT_FALSE(fresh.ids.find(id_of(1)));
  EXPECT_FALSE(fresh.ids.find(id_of(5)));
  EXPECT_EQ(fresh.ids.find(id_of(4)), std::optional<uint64_t>(3));
  // The purged rows' bytes are gone from the variable-length columns.
  EXPECT_EQ(fresh.metadata.total_bytes(), 8u);  // m0 m2 m3 m4
  const std::vector<uint8_t> text = fresh.text.gather_bytes();
  // Text exists on odd documents; of 1, 3 and 5 only 3 survives, so its text is the whole column.
  EXPECT_EQ(std::string(text.begin(), text.end()), "word3 shared");
  // The presence column has an entry for each of the four rows, although just one of them has
  // text.
  EXPECT_EQ(fresh.row_count(), fresh.text_present.rows());
}

TEST(ActivePurgeCompaction, RebuildsTheLexicalMapFromSurvivingText) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto old = segment_of(accountant, 6, {5});
  // Row 5 is deleted but still listed in the map before the purge. Without this check, its absence
  // afterwards could not be credited to the compaction.
  ASSERT_EQ(rows_with(*old, "word5"), (std::vector<uint32_t>{5}));
  auto compacted = compact_active_segment_for_purge(*old, std::vector<DocId>{id_of(1), id_of(5)}, accountant, nullptr);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  const ActiveSegment& fresh = *compacted.value().segment;
  // Rows 0, 2, 3, 4 are kept; only old row 3 ("word3 shared") has text.
  EXPECT_TRUE(rows_with(fresh, "word1").empty());
  EXPECT_TRUE(rows_with(fresh, "word5").empty());
  EXPECT_EQ(rows_with(fresh, "word3"), (std::vector<uint32_t>{2}));
  // The text says "shared" but the map holds the tokenizer's form, "share", so lookups have to use
  // that form.
  EXPECT_EQ(rows_with(fresh, "share"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(fresh.lexical_map.row_count(), 4u);
  // The map is the one the surviving texts give, byte for byte.
  const auto texts = texts_of(fresh);
  // Encodes the surviving texts directly, without going through the old map. The tokenizer is
  // chosen with the same nullptr that was given to the compaction; a different choice could give
  // different terms and so different bytes.
  const Bytes expected = encode_lexical_region_of_texts(active_tokenizer(nullptr), texts).value();
  EXPECT_EQ(encode_lexical_region(build_lexical_region(fresh.lexical_map).value()).value(), expected);
  ASSERT_TRUE(fresh.lexical_reservation);
  // The charge must follow the rebuilt map, not the larger old one, or the accountant would keep
  // counting terms that are gone.
  EXPECT_EQ(fresh.lexical_reservation->bytes(), fresh.lexical_map.estimated_bytes());
}

TEST(ActivePurgeCompaction, NothingPurgedGivesAnExactChargedCopy) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto old = segment_of(accountant, 5, {2});
  const uint64_t before = active_bytes(*accountant);
  // An empty purge list and a list of unknown ids have to behave alike: nothing is removed, yet a
  // complete new segment is returned.
  for (const std::vector<DocId>& purge : {std::vector<DocId>{}, std::vector<DocId>{id_of(42), id_of(43)}}) {
    auto compacted = compact_active_segment_for_purge(*old, purge, accountant, nullptr);
    ASSERT_TRUE(compacted.ok()) << compacted.error().message();
    const ActiveSegment& copy = *compacted.value().segment;
    EXPECT_EQ(compacted.value().removed_rows, 0u);
    ASSERT_EQ(copy.row_count(), 5u);
    for (uint64_t r = 0; r < 5; ++r) expect_same_row(*old, r, copy, r);
    EXPECT_EQ(deleted_of(copy), deleted_of(*old));
    EXPECT_EQ(copy.dims, old->dims);
    EXPECT_EQ(rows_with(copy, "shared"), rows_with(*old, "shared"));
    ASSERT_TRUE(copy.lexical_reservation);
    EXPECT_EQ(copy.lexical_reservation->bytes(), copy.lexical_map.estimated_bytes());
    EXPECT_EQ(copy.lexical_contribution(), nullptr);
    // The copy owns freshly charged columns: stamping its log sequences
    // (what the purge does after rewriting the log) leaves the old segment
    // alone and charges nothing more.
    EXPECT_GT(active_bytes(*accountant), before);
    // Taken after the copy exists and before the write below, so a difference would mean that
    // set() had to allocate again.
    const uint64_t charged = active_bytes(*accountant);
    auto& writable = *compacted.value().segment;
    ASSERT_TRUE(writable.log_seqs.set(0, 7).ok());
    EXPECT_EQ(active_bytes(*accountant), charged);
    // Row 0 was stamped 1000 + 0 when the segment was built. If both segments shared the column,
    // the 7 written to the copy would show here.
    EXPECT_EQ(old->log_seqs[0], 1000u);
  }
  // Each copy dies at the end of its turn in the loop, so after both turns the counter must be
  // back where it started.
  EXPECT_EQ(active_bytes(*accountant), before);
}

TEST(ActivePurgeCompaction, PurgingEveryRowLeavesAnEmptySegment) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto old = segment_of(accountant, 3, {1});
  const uint64_t before = active_bytes(*accountant);
  // The ids are given out of row order and include the deleted row 1, which counts as removed like
  // the others.
  auto compacted =
      compact_active_segment_for_purge(*old, std::vector<DocId>{id_of(2), id_of(0), id_of(1)}, accountant, nullptr);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  const ActiveSegment& fresh = *compacted.value().segment;
  EXPECT_EQ(compacted.value().removed_rows, 3u);
  EXPECT_EQ(fresh.row_count(), 0u);
  // With no rows left there is no vector length either, so the segment goes back to having no
  // dimension instead of keeping 3.
  EXPECT_FALSE(fresh.dims.has_value());
  EXPECT_FALSE(fresh.lexical_reservation);
  EXPECT_EQ(fresh.lexical_map.row_count(), 0u);
  EXPECT_TRUE(fresh.deleted_rows.empty());
  // The compacted segment is still alive here, so an equal count means that the empty result
  // itself holds no charge.
  EXPECT_EQ(active_bytes(*accountant), before);
}

TEST(ActivePurgeCompaction, SegmentWithoutTextKeepsItsTextColumnsAbsent) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto old = segment_of(accountant, 4, {}, /*with_text=*/false);
  ASSERT_TRUE(old->text_present.empty());
  auto compacted = compact_active_segment_for_purge(*old, std::vector<DocId>{id_of(0)}, accountant, nullptr);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  const ActiveSegment& fresh = *compacted.value().segment;
  EXPECT_EQ(fresh.row_count(), 3u);
  // The column stays empty; it is not filled with three entries saying that the text is absent.
  EXPECT_TRUE(fresh.text_present.empty());
  EXPECT_TRUE(fresh.text.empty());
  EXPECT_EQ(fresh.lexical_map.row_count(), 0u);
  EXPECT_FALSE(fresh.lexical_reservation);
  // Attributes exist (document 0 and 3 gave some) and follow their rows.
  EXPECT_EQ(fresh.attributes.rows(), 3u);
  // Purging row 0 moves document 3 from row 3 to row 2, and its attribute value 3 moves with it.
  EXPECT_EQ(read_active_row_attributes(fresh, 2).value(), (std::vector<AttributeValue>{{5, uint64_t{3}}}));
}

TEST(ActivePurgeCompaction, ChargesExactlyTheNewColumnsAndReleasesThemWithTheSegment) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // Enough rows to give the columns some size. Row 7 is deleted but odd, so it survives the purge
  // and the deleted set of the new segment is not empty.
  auto old = segment_of(accountant, 300, {7});
  const uint64_t before = active_bytes(*accountant);
  std::vector<DocId> purge;
  // Purges the even ids, leaving the 150 odd documents, each of which has text.
  for (uint64_t n = 0; n < 300; n += 2) purge.push_back(id_of(n));
  {
    auto compacted = compact_active_segment_for_purge(*old, purge, accountant, nullptr);
    ASSERT_TRUE(compacted.ok()) << compacted.error().message();
    const ActiveSegment& fresh = *compacted.value().segment;
    EXPECT_EQ(fresh.row_count(), 150u);
    // Adds up what each column says it has reserved. A column added to ActiveSegment has to be
    // added here too if it is charged, or the equality below fails.
    const uint64_t columns = fresh.ids.reserved_bytes() + fresh.revisions.reserved_bytes() +
                             fresh.log_seqs.reserved_bytes() + fresh.timestamps.reserved_bytes() +
                             fresh.metadata.reserved_bytes() + fresh.text_present.reserved_bytes() +
                             fresh.text.reserved_bytes() + fresh.attributes.reserved_bytes() +
                             fresh.vectors.reserved_bytes() + fresh.codes.reserved_bytes() +
                             fresh.factors.reserved_bytes() + fresh.deleted_rows.reserved_bytes();
    // The old segment stays charged throughout, so the difference belongs to the new one: its
    // columns plus the lexical reservation, with no temporary charge left over from the
    // compaction.
    EXPECT_EQ(active_bytes(*accountant) - before, columns + fresh.lexical_reservation->bytes());
    // Byte columns hold exactly the kept rows' bytes.
    EXPECT_EQ(fresh.text.total_bytes(), fresh.text.gather_bytes().size());
  }
  // The inner scope has destroyed the compacted segment, and its reservations must have gone with
  // it.
  EXPECT_EQ(active_bytes(*accountant), before);
}

TEST(ActivePurgeCompaction, BudgetRefusalLeavesTheAccountantAsItWas) {
  // The old segment is built on its own unlimited accountant, so the refusal can come from the
  // compaction alone.
  auto unlimited = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto old = segment_of(unlimited, 50, {});
  // A budget of 64 bytes is far too small for the 49 rows that remain; their vectors alone take 49
  // * 3 * 4 = 588 bytes.
  auto tight = MemoryAccountant::create(64, kUnlimitedBudget);
  auto compacted = compact_active_segment_for_purge(*old, std::vector<DocId>{id_of(3)}, tight, nullptr);
  ASSERT_FALSE(compacted.ok());
  EXPECT_EQ(compacted.error().variant(), StoreError::Variant::BudgetExceeded);
  // This accountant has charged nothing else, so a total of 0 shows that anything reserved before
  // the refusal was given back.
  EXPECT_EQ(tight->read_counters().value().total_bytes, 0u);
  EXPECT_EQ(old->row_count(), 50u);
}

// Rows 0 .. 3 with ids 1 .. 4; a table of end-offset columns, well formed and
// not, with the purge set {2} (row 1) or nothing.
TEST(ActivePurgeCompaction, SumKeptVariableBytesTable) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  auto segment = new_empty_active_segment();
  segment->use_accountant(accountant);
  // The ids column is filled and no other, because the function under test takes the end offsets
  // and the byte total as arguments and needs the segment for its rows and ids.
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(segment->ids.append(id_of(n)).ok());
  const PurgeIdSet none;
  const PurgeIdSet row_one{id_of(2)};
  const PurgeIdSet last_row{id_of(4)};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<uint64_t> ends;
    uint64_t total;
    const PurgeIdSet* purge;
    std::optional<uint64_t> expected;  // none: ActiveRowOverflow
  };
  // Row r spans from the end before it, or 0, to its own end. With {5, 8, 8, 12}, purging row 1
  // leaves 5 + 0 + 4 = 9. In the 2^64 case, row 1 falls back to 0 but is purged and so not
  // examined; rows 0 and 2 then each span 2^64 - 1 bytes, and their sum does not fit.
  const Case cases[] = {
      {"every row kept", {5, 8, 8, 12}, 12, &none, 12},
      {"purged row's bytes left out", {5, 8, 8, 12}, 12, &row_one, 9},
      {"an empty row", {0, 0, 0, 0}, 0, &none, 0},
      {"kept row beyond the end offsets", {5, 8, 8}, 8, &none, std::nullopt},
      {"end past the byte length", {5, 8, 8, 13}, 12, &none, std::nullopt},
      {"start past the end", {5, 3, 8, 12}, 12, &none, std::nullopt},
      {"a purged row's end past the bytes is not examined", {5, 8, 8, 999}, 12, &last_row, 8},
      {"purged row hides a restart: sum past 2^64 - 1", {kMax, 0, kMax, kMax}, kMax, &row_one, std::nullopt},
      {"no end offsets at all", {}, 0, &none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sum = sum_kept_variable_bytes(*segment, *c.purge, c.ends, c.total);
    if (c.expected) {
      ASSERT_TRUE(sum.ok()) << sum.error().message();
      EXPECT_EQ(sum.value(), *c.expected);
    } else {
      ASSERT_FALSE(sum.ok());
      // All malformed cases share one error, whether an end is missing, out of range, out of order
      // or too large to add up.
      EXPECT_EQ(sum.error().variant(), StoreError::Variant::ActiveRowOverflow);
      EXPECT_EQ(sum.error().message(), "active segment row or byte geometry overflow");
    }
  }
  // An empty segment occupies nothing, whatever the offsets say.
  auto empty = new_empty_active_segment();
  // The offsets descend and run past the total of 0, but with no rows none of them is looked at.
  EXPECT_EQ(sum_kept_variable_bytes(*empty, none, std::vector<uint64_t>{1, 0}, 0).value(), 0u);
}

}  // namespace
}  // namespace qe
