// qe_scan and qe_scan_ordered through the C interface on a real store:
// pages and cursors in every order checked against a brute-force sort,
// limit against limit + 1, stale and mismatched cursors, key order of
// -0.0, NaN and absent values, the record checks, and the reads of a store
// without a vector space.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "c_store_fixture.h"
#include "read_store_fixture.h"

namespace qe::test {
namespace {

using Id = std::pair<uint64_t, uint64_t>;  // (high, low), ordered as a 128-bit number

// The outcome of one scan call. The ids are copies and stay valid after a release, while result
// still owns the rows and has to go through free_page when the status is QE_OK, even if there are
// no rows.
struct Page {
  uint32_t status = QE_OK;
  std::vector<Id> ids;
  qe_scan_result result{};
};

// Helpers that turn a scan into plain id lists. page makes one call, free_page releases it, and
// page_through chains the two until no cursor is left. A cursor is read straight from the previous
// page's result record, so that record has to be intact when the next page is requested.
class ScanExportsTest : public ReadStoreFixture {
 protected:
  // One page of an ordered scan; `previous` (when given) supplies the cursor.
  Page page(uint32_t order, uint32_t attribute, uint64_t limit, const qe_scan_result* previous = nullptr,
            std::optional<std::pair<int64_t, int64_t>> range = std::nullopt, uint32_t cursor_order = UINT32_MAX) {
    // Zeroed on purpose: without a previous page every cursor field must be zero, or the request
    // is refused.
    qe_scan_ordered_request r{};
    r.abi_size = sizeof r;
    r.scan.abi_size = sizeof r.scan;
    r.scan.limit = limit;
    r.scan.order = order;
    r.scan.include_attributes = 1;
    // Orders 0 to 2 do not use an attribute and refuse a nonzero id, so callers may pass any
    // attribute and it is dropped here.
    r.order_attribute_id = order >= 3 ? attribute : 0;
    if (range) {
      // The range is half open: a document at exactly timestamp_end is left out, as the
      // brute-force filter in the paging test expects.
      r.scan.has_timestamp_range = 1;
      r.scan.timestamp_start = range->first;
      r.scan.timestamp_end = range->second;
    }
    if (previous != nullptr) {
      r.scan.cursor_generation = previous->generation;
      std::memcpy(r.scan.cursor_segment_id, previous->next_cursor_segment_id, 16);
      r.scan.cursor_start = previous->next_cursor_start;
      r.scan.cursor_phase = previous->next_cursor_phase;
      // The cursor does not speak for its own order; the request states it beside the cursor.
      // UINT32_MAX stands for "the same order as the scan", and only the mismatch test passes
      // something else.
      r.cursor_order = cursor_order == UINT32_MAX ? order : cursor_order;
      r.cursor_order_attribute_id = r.cursor_order >= 3 ? attribute : 0;
    }
    Page p;
    p.result.abi_size = sizeof p.result;
    p.status = qe_scan_ordered(handle_, &r, &p.result);
    if (p.status == QE_OK) {
      // Even a page without rows has an arena, so rows is never null on success.
      EXPECT_NE(p.result.rows, nullptr);
      for (uint64_t i = 0; i < p.result.row_count; ++i) {
        uint64_t w[2];
        // The 16 id bytes are read as two native 64-bit words, high half first, which matches the
        // order of id_of. memcpy makes no demand on their alignment.
        std::memcpy(w, p.result.rows[i].doc_id, 16);
        p.ids.emplace_back(w[0], w[1]);
      }
    }
    return p;
  }
  void free_page(Page& p) {
    // A refused scan holds no arena, and releasing such a record would itself be an error.
    if (p.status == QE_OK) {
      EXPECT_EQ(qe_scan_result_free(&p.result), QE_OK);
    }
  }
  // Every page until no cursor is left.
  std::vector<Id> page_through(uint32_t order, uint32_t attribute, uint64_t limit,
                               std::optional<std::pair<int64_t, int64_t>> range = std::nullopt) {
    std::vector<Id> all;
    Page p = page(order, attribute, limit, nullptr, range);
    // The bound ends the loop if a cursor should fail to advance, so that fault shows as a wrong
    // list and not as a hang.
    for (int guard = 0; guard < 100000; ++guard) {
      EXPECT_EQ(p.status, QE_OK) << error();
      // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded
      // above and the loop is left by hand.
      if (p.status != QE_OK) break;
      EXPECT_LE(p.ids.size(), limit);
      all.insert(all.end(), p.ids.begin(), p.ids.end());
      if (p.result.has_next_cursor == 0) break;
      // A further page may only be announced when this one is full; a short page with a cursor
      // would mean that rows were skipped.
      EXPECT_EQ(p.ids.size(), limit);
      // Requested before p is released, because the cursor is still read from p.result.
      Page next = page(order, attribute, limit, &p.result, range);
      free_page(p);
      p = std::move(next);
    }
    free_page(p);
    return all;
  }
  // Mirrors how the fixture's doc() builds ids: the high half is low >> 32 and the low half is the
  // whole number. For example, 0x500000007 becomes {5, 0x500000007}, and small numbers have a high
  // half of 0.
  static Id id_of(uint64_t low) { return {low >> 32, low}; }
};

// The attribute matters for order 3 alone. The page must still be released, since an empty store
// gives an arena too.
TEST_F(ScanExportsTest, EmptyStoreGivesAnEmptyArena) {
  for (uint32_t order : {0u, 1u, 2u, 3u}) {
    Page p = page(order, kU64, 10);
    ASSERT_EQ(p.status, QE_OK) << error();
    EXPECT_EQ(p.result.row_count, 0u);
    EXPECT_EQ(p.result.has_next_cursor, 0u);
    free_page(p);
  }
}

TEST_F(ScanExportsTest, LimitAgainstLimitPlusOne) {
  // Timestamps run against the ids, and the rows are split between a sealed segment and the active
  // one, so neither id order nor one segment alone gives the right answer.
  write({doc(1, 30), doc(2, 20)});
  seal();
  write({doc(3, 10)});
  for (uint32_t order : {0u, 1u, 2u}) {
    SCOPED_TRACE(order);
    // With as many rows as the limit, the page is full yet must not announce a further one.
    Page exact = page(order, 0, 3);
    ASSERT_EQ(exact.status, QE_OK) << error();
    EXPECT_EQ(exact.ids.size(), 3u);
    EXPECT_EQ(exact.result.has_next_cursor, 0u);
    free_page(exact);

    Page first = page(order, 0, 2);
    ASSERT_EQ(first.status, QE_OK) << error();
    EXPECT_EQ(first.ids.size(), 2u);
    ASSERT_EQ(first.result.has_next_cursor, 1u);
    Page last = page(order, 0, 2, &first.result);
    ASSERT_EQ(last.status, QE_OK) << error();
    EXPECT_EQ(last.ids.size(), 1u);
    EXPECT_EQ(last.result.has_next_cursor, 0u);
    // A set drops repeats, so a size of 3 proves that the two pages together hold each document
    // exactly once.
    std::set<Id> seen(first.ids.begin(), first.ids.end());
    seen.insert(last.ids.begin(), last.ids.end());
    EXPECT_EQ(seen.size(), 3u);
    // The ascending times are 10, 20, 30 for documents 3, 2, 1, so the second page holds document
    // 1; descending, it holds document 3. Storage order is not pinned down, so it is skipped.
    const std::vector<Id> expected_last{order == 1 ? id_of(1) : id_of(3)};
    if (order != 0) {
      EXPECT_EQ(last.ids, expected_last);
    }
    free_page(first);
    free_page(last);
  }
}

// A cursor may be used repeatedly as long as nothing is written. It is refused when the request
// changes the order, and it expires with the next write.
TEST_F(ScanExportsTest, CursorsGoStaleAfterAWriteAndKeepTheirOrder) {
  write({doc(1, 1), doc(2, 2), doc(3, 3)});
  for (uint32_t order : {0u, 1u}) {
    Page first = page(order, 0, 1);
    ASSERT_EQ(first.status, QE_OK);
    Page again = page(order, 0, 1, &first.result);
    Page twice = page(order, 0, 1, &first.result);
    ASSERT_EQ(again.status, QE_OK) << error();
    EXPECT_EQ(again.ids, twice.ids);  // the same cursor without a write: the same page
    free_page(again);
    free_page(twice);

    // The scan keeps its order while the cursor is declared as issued for the other one, so the
    // two fields disagree.
    Page mismatch = page(order, 0, 1, &first.result, std::nullopt, order == 0 ? 1 : 0);
    EXPECT_EQ(mismatch.status, QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), order == 0 ? "invalid document scan: scan cursor was issued for order TimestampAscending, but "
                                    "the request orders by Storage"
                                  : "invalid document scan: scan cursor was issued for order Storage, but the "
                                    "request orders by TimestampAscending");
    free_page(first);
  }
  Page first = page(0, 0, 1);
  // The write moves the store to a new generation, while the cursor keeps the one it was issued
  // at.
  write({doc(4, 4)});
  Page stale = page(0, 0, 1, &first.result);
  EXPECT_EQ(stale.status, QE_ERR_SCAN_STALE);
  EXPECT_EQ(error(), "scan cursor generation " + std::to_string(first.result.generation) +
                         " differs from current generation " + std::to_string(store_->active_generation));
  // Released only now because the expected message still reads the old generation from this
  // record.
  free_page(first);
}

// A cursor is caller input: one at the current generation that points past
// the rows of the active segment, or of the sealed segment it names, names
// no matching row, in every order.
TEST_F(ScanExportsTest, ACursorPastItsSegmentsRowsNamesNoMatchingRow) {
  write({doc(1, 1, {{kU64, TypedValue(uint64_t{1})}}), doc(2, 2), doc(3, 3)});
  seal();
  write({doc(4, 4, {{kU64, TypedValue(uint64_t{4})}}), doc(5, 5), doc(6, 6)});
  // Supplies a genuine cursor at the current generation, so the altered positions below are not
  // turned away as stale.
  Page first = page(1, 0, 1);
  ASSERT_EQ(first.status, QE_OK) << error();
  ASSERT_EQ(first.result.next_cursor_phase, 0u);  // a row of the sealed segment
  // Phase 0 points into a sealed segment and phase 1 into the active one.
  for (uint32_t phase : {0u, 1u}) {
    for (uint32_t order : {0u, 1u, 2u, 3u, 4u}) {
      // Both segments have three rows at positions 0 to 2, so 3 is the first position outside, and
      // UINT32_MAX would wrap if one were added to it in 32 bits.
      for (uint32_t start : {3u, 4u, UINT32_MAX}) {
        SCOPED_TRACE("phase " + std::to_string(phase) + " order " + std::to_string(order) + " at " +
                     std::to_string(start));
        // A shallow copy used only for its cursor fields. The rows belong to first, which alone is
        // released.
        qe_scan_result cursor = first.result;
        // A cursor into the active segment must have a zero segment id, or an earlier check would
        // answer instead of the one under test.
        if (phase == 1) std::memset(cursor.next_cursor_segment_id, 0, 16);
        cursor.next_cursor_start = start;
        cursor.next_cursor_phase = phase;
        Page p = page(order, kU64, 1, &cursor);
        EXPECT_EQ(p.status, QE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(error(), "invalid document scan: scan cursor does not name a matching row");
        // Does nothing for the expected refusal, and releases the rows if a scan succeeds against
        // expectation.
        free_page(p);
      }
    }
  }
  free_page(first);
}

// -0.0 and 0.0 are equal keys, so the id decides between documents 4 and 5 in both directions. NaN
// and an absent value come last whether the order rises or falls. A limit of 2 also puts page
// breaks at the delicate places: descending gives 1, 4, then 5, 2, then 3, which splits the two
// zeros.
TEST_F(ScanExportsTest, FloatKeysOrderNegativeZeroNanAndAbsent) {
  const double nan = std::nan("");
  write({doc(1, 0, {{kF64, TypedValue(3.0)}}), doc(2, 0, {{kF64, TypedValue(nan)}}), doc(3, 0)});
  seal();
  write({doc(4, 0, {{kF64, TypedValue(-0.0)}}), doc(5, 0, {{kF64, TypedValue(0.0)}})});
  EXPECT_EQ(page_through(3, kF64, 2), (std::vector<Id>{id_of(4), id_of(5), id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(page_through(4, kF64, 2), (std::vector<Id>{id_of(1), id_of(4), id_of(5), id_of(2), id_of(3)}));
}

TEST_F(ScanExportsTest, PagingEveryOrderVisitsEveryLiveDocumentOnceInOrder) {
  // A fixed seed makes the same documents on each run, so a failure can be repeated.
  std::mt19937_64 rng(26);
  // The test's own model of a stored document. An empty optional means that the attribute was not
  // written.
  struct Doc {
    Id id;
    int64_t ts;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    std::optional<double> f;
  };
  std::map<Id, Doc> live;
  const double floats[] = {3.0, -0.0, 0.0, std::nan(""), -1.5, 2.0};
  uint64_t next_id = 1;
  for (int round = 0; round < 3; ++round) {
    std::vector<WriteDocument> batch;
    for (int k = 0; k < 50; ++k) {
      // The counter in the low 32 bits keeps ids unique, while the random upper bits make id order
      // differ from the order of writing.
      const uint64_t low = (rng() & 0xffffffff00000000ull) | next_id++;
      // Only 20 timestamps, -10 to 9, for up to 150 documents, so ties are certain to be common
      // and the tie-break by id is exercised.
      Doc d{id_of(low), static_cast<int64_t>(rng() % 20) - 10, {}, {}, {}};
      std::vector<AttributeValue> attributes;
      // About one document in four goes without the attribute. emplace returns the value it has
      // just stored, so the model and the written attribute cannot drift apart. UINT64_MAX is
      // mixed in to show that large keys are compared as unsigned.
      if (rng() % 4) attributes.push_back({kU64, TypedValue(d.u.emplace(rng() % 7 == 0 ? UINT64_MAX : rng() % 50))});
      if (rng() % 4) attributes.push_back({kI64, TypedValue(d.i.emplace(static_cast<int64_t>(rng() % 11) - 5))});
      if (rng() % 4) attributes.push_back({kF64, TypedValue(d.f.emplace(floats[rng() % 6]))});
      batch.push_back(doc(low, d.ts, attributes));
      live[d.id] = d;
    }
    write(batch);
    std::vector<uint64_t> gone;
    // Removes about one document in nine from all that are alive, so later rounds also delete from
    // segments sealed earlier. erase returns the next position, which is why the loop header does
    // not advance.
    for (auto it = live.begin(); it != live.end();)
      if (rng() % 9 == 0) {
        // The low half holds the whole number, from which remove works out the high half again.
        gone.push_back(it->first.second);
        it = live.erase(it);
      } else {
        ++it;
      }
    remove(gone);
    // The third round stays unsealed, so the scans have to merge two sealed segments with the
    // active one.
    if (round < 2) seal();
  }

  auto key_of = [](const Doc& d, uint32_t column) -> std::optional<double> {
    if (column == kU64 && d.u) return static_cast<double>(*d.u);  // exact enough for these values' order
    if (column == kI64 && d.i) return static_cast<double>(*d.i);
    // NaN is treated as having no key, which places it with the absent values and leaves the id to
    // order them.
    if (column == kF64 && d.f && !std::isnan(*d.f)) return *d.f;
    return std::nullopt;
  };
  struct OrderCase {
    uint32_t order;
    uint32_t column;
  };
  const OrderCase orders[] = {{0, 0},    {1, 0},    {2, 0},    {3, kU64}, {4, kU64},
                              {3, kI64}, {4, kI64}, {3, kF64}, {4, kF64}};
  // The range takes timestamps -3 to 3; a document at 4 is outside.
  const std::optional<std::pair<int64_t, int64_t>> ranges[] = {std::nullopt, std::make_pair<int64_t, int64_t>(-3, 4)};
  for (const auto& range : ranges) {
    std::vector<Doc> expected_docs;
    for (const auto& [id, d] : live)
      if (!range || (d.ts >= range->first && d.ts < range->second)) expected_docs.push_back(d);
    for (const OrderCase& o : orders) {
      std::vector<Doc> sorted = expected_docs;
      // The reference order. Documents with a key come before those without in both directions, so
      // the sign of the order must not flip that test. Equal keys fall through to the id, and
      // since ids are unique just one sequence is right.
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Doc& a, const Doc& b) {
        if (o.order == 1 && a.ts != b.ts) return a.ts < b.ts;
        if (o.order == 2 && a.ts != b.ts) return a.ts > b.ts;
        if (o.order >= 3) {
          auto ka = key_of(a, o.column), kb = key_of(b, o.column);
          if (ka.has_value() != kb.has_value()) return ka.has_value();
          if (ka && *ka != *kb) return o.order == 3 ? *ka < *kb : *ka > *kb;
        }
        return a.id < b.id;
      });
      std::vector<Id> expected;
      for (const Doc& d : sorted) expected.push_back(d.id);
      // A limit of 2 passes through many cursors, while 1000 is more than the 150 documents ever
      // written and needs a single page. Both must give the same list.
      for (uint64_t limit : {2u, 1000u}) {
        SCOPED_TRACE("order " + std::to_string(o.order) + " column " + std::to_string(o.column) + " limit " +
                     std::to_string(limit) + (range ? " with range" : ""));
        std::vector<Id> got = page_through(o.order, o.column, limit, range);
        // No sequence is promised for storage order, so both lists are sorted and compared as
        // sets. The search for equal neighbours names a repeated document as the cause when there
        // is one.
        if (o.order == 0) {
          std::sort(got.begin(), got.end());
          EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
          std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// Rows stored in ascending time and read in descending time each arrive
// ahead of every position a page keeps. 60,000 rows (half sealed) under a
// limit of 40,000 cost a page about 10^9 position moves when each arrival
// shifted the kept ones; the page must stay a quick call and in order.
TEST_F(ScanExportsTest, ADescendingPageOverRowsStoredInAscendingTimeIsQuick) {
  constexpr uint64_t kRows = 60000, kLimit = 40000;
  for (uint64_t first = 1; first <= kRows; first += 10000) {
    std::vector<WriteDocument> docs;
    for (uint64_t low = first; low < first + 10000; ++low) docs.push_back(doc(low, static_cast<int64_t>(low)));
    write(std::move(docs));
    // Seals after the batches starting at 1, 10001 and 20001, which leaves the last 30,000 rows in
    // the active segment.
    if (first <= kRows / 2) seal();
  }
  // The required attribute holds the same number as the timestamp, so both orders must return the
  // same sequence through different keys.
  for (uint32_t order : {QE_SCAN_ORDER_TIMESTAMP_DESCENDING, QE_SCAN_ORDER_ATTRIBUTE_DESCENDING}) {
    SCOPED_TRACE(order);
    Page p = page(order, kRequired, kLimit);
    ASSERT_EQ(p.status, QE_OK) << error();
    ASSERT_EQ(p.ids.size(), kLimit);
    // The page runs from 60000 down to 20001. Stopping at the first mismatch avoids thousands of
    // repeated failures.
    for (uint64_t i = 0; i < kLimit; ++i) ASSERT_EQ(p.ids[i], id_of(kRows - i)) << i;
    // 20,000 rows remain below the page, so a cursor is due.
    EXPECT_EQ(p.result.has_next_cursor, 1u);
    free_page(p);
  }
}

TEST_F(ScanExportsTest, RequestChecks) {
  write({doc(1, 1)});
  // Each edit spoils a minimal request that would otherwise pass, so the message belongs to that
  // change alone. The edits are plain function pointers, hence their lambdas cannot capture the
  // fixture.
  struct Case {
    const char* name;
    void (*edit)(qe_scan_ordered_request&);
    uint32_t status;
    const char* message;
  };
  const Case cases[] = {
      {"order 5", [](qe_scan_ordered_request& r) { r.scan.order = 5; }, QE_ERR_INVALID_ARGUMENT,
       "scan order discriminant is out of range"},
      {"attribute with order 1", [](qe_scan_ordered_request& r) { r.scan.order = 1, r.order_attribute_id = 3; },
       QE_ERR_INVALID_ARGUMENT, "scan order_attribute_id must be zero unless the order is 3 or 4"},
      {"cursor order without cursor", [](qe_scan_ordered_request& r) { r.cursor_order = 1; }, QE_ERR_INVALID_ARGUMENT,
       "scan cursor order fields must be zero when cursor_generation is zero"},
      {"cursor fields without generation", [](qe_scan_ordered_request& r) { r.scan.cursor_start = 1; },
       QE_ERR_INVALID_ARGUMENT, "scan start cursor fields must be zero when cursor_generation is zero"},
      {"active cursor with segment", [](qe_scan_ordered_request& r) {
         r.scan.cursor_generation = 1, r.scan.cursor_phase = 1, r.scan.cursor_segment_id[3] = 1; },
       QE_ERR_INVALID_ARGUMENT, "active scan cursor segment id must be zero"},
      {"phase 2", [](qe_scan_ordered_request& r) { r.scan.cursor_generation = 1, r.scan.cursor_phase = 2; },
       QE_ERR_INVALID_ARGUMENT, "scan cursor_phase discriminant is out of range"},
      {"limit 0", [](qe_scan_ordered_request& r) { r.scan.limit = 0; }, QE_ERR_INVALID_ARGUMENT,
       "scan limit must be nonzero"},
      {"limit too big", [](qe_scan_ordered_request& r) { r.scan.limit = QE_MAX_DOCUMENT_SCAN_LIMIT + 1; },
       QE_ERR_INVALID_ARGUMENT, "scan limit exceeds MAX_DOCUMENT_SCAN_LIMIT"},
      {"flag", [](qe_scan_ordered_request& r) { r.scan.include_text = 3; }, QE_ERR_INVALID_ARGUMENT,
       "include_text must be zero or one"},
      {"bounds", [](qe_scan_ordered_request& r) { r.scan.timestamp_start = 1; }, QE_ERR_INVALID_ARGUMENT,
       "scan timestamp bounds require has_timestamp_range"},
      {"order by ts", [](qe_scan_ordered_request& r) { r.scan.order = 3; }, QE_ERR_INVALID_ARGUMENT,
       "invalid document scan: scan order attribute 0 is the document timestamp; use a timestamp order"},
      {"order by string", [](qe_scan_ordered_request& r) { r.scan.order = 4, r.order_attribute_id = kRaw; },
       QE_ERR_INVALID_ARGUMENT,
       "invalid document scan: scan order attribute 6 has type RawString; only u64, i64 and f64 attributes are "
       "orderable"},
      {"undeclared", [](qe_scan_ordered_request& r) { r.scan.order = 3, r.order_attribute_id = 77; },
       QE_ERR_INVALID_ARGUMENT, "invalid document scan: scan order attribute 77 is not a declared attribute"},
      {"absent segment", [](qe_scan_ordered_request& r) {
         // The cursor order matches the scan order, so the lookup of the segment is reached. The
         // first id byte 9 appears as the leading 09 in the message.
         r.scan.order = 1, r.cursor_order = 1, r.scan.cursor_phase = 0, r.scan.cursor_segment_id[0] = 9; },
       QE_ERR_INVALID_ARGUMENT, "invalid document scan: scan cursor names absent segment "
                                "09000000000000000000000000000000"},
      {"deadline", [](qe_scan_ordered_request& r) { r.scan.deadline_ns = 1; }, QE_ERR_TIMEOUT,
       "query deadline expired (partial=false)"},
  };
  for (const Case& c : cases) {
    qe_scan_ordered_request r{};
    r.abi_size = sizeof r;
    r.scan.abi_size = sizeof r.scan;
    r.scan.limit = 1;
    c.edit(r);
    // The generation is known only at run time and the edit cannot read the store. With any other
    // value the cursor would be refused as stale before its segment was looked up.
    if (std::string(c.name) == "absent segment") r.scan.cursor_generation = store_->active_generation;
    qe_scan_result result{};
    result.abi_size = sizeof result;
    // A leftover count, to show that a refused call still clears the output record.
    result.row_count = 5;
    EXPECT_EQ(qe_scan_ordered(handle_, &r, &result), c.status) << c.name;
    EXPECT_EQ(error(), c.message) << c.name;
    EXPECT_EQ(result.row_count, 0u) << c.name;
  }
  qe_scan_request plain{};
  plain.abi_size = sizeof plain;
  plain.limit = 1;
  plain.order = 3;
  qe_scan_result result{};
  result.abi_size = sizeof result;
  // The plain entry point refuses the attribute orders itself and points to the ordered one.
  EXPECT_EQ(qe_scan(handle_, &plain, &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "attribute scan orders 3 and 4 require qe_scan_ordered");
  plain.order = 0;
  // The same request and result records work once the order is valid, so the refusal left nothing
  // behind in them.
  ASSERT_EQ(qe_scan(handle_, &plain, &result), QE_OK) << error();
  EXPECT_EQ(result.row_count, 1u);
  EXPECT_EQ(qe_scan_result_free(&result), QE_OK);
}

// A record-only store has no vectors to hand out: asking for them is not an
// error, the documents simply come without one, from the active segment and
// from a sealed one alike. Text queries work; a vector leg is refused.
TEST(RecordOnlyStoreReads, ComeWithoutVectorsAndRefuseOnlyAVectorLeg) {
  // mkdtemp replaces the X characters in place, so root holds the real directory name afterwards.
  std::string root = (std::filesystem::temp_directory_path() / "qe-record-only-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  // Only abi_size is set. The schema names no vector dimension, which is what makes the store
  // record-only.
  qe_namespace_schema schema{};
  schema.abi_size = sizeof schema;
  const qe_namespace_open_request open = c_namespace_open_request(root, "records", &schema);
  uint64_t handle = 0;
  ASSERT_EQ(qe_namespace_open(&open, &handle), QE_OK) << last_error(0);
  // A named variable, because the C document takes its text from here and must find it in place
  // during the upsert.
  const std::string text = "hello world";
  const qe_upsert_document document = c_upsert_record(0, 1, 1, 5, {}, text, {}, {});
  qe_upsert_request upsert{};
  upsert.abi_size = sizeof upsert;
  upsert.documents = &document;
  upsert.document_count = 1;
  qe_write_result written{};
  written.abi_size = sizeof written;
  ASSERT_EQ(qe_upsert(handle, &upsert, &written), QE_OK) << last_error(handle);

  // The same document is read twice, first from the active segment and then after sealing, and
  // both passes must agree.
  for (const char* place : {"active", "sealed"}) {
    SCOPED_TRACE(place);
    if (std::string_view(place) == "sealed") {
      ASSERT_EQ(seal_c_store(handle), QE_OK) << last_error(handle);
    }
    qe_scan_request scan{};
    scan.abi_size = sizeof scan;
    scan.limit = 5;
    // Asking for vectors is the point of the test: the row comes back with its text and with a
    // null vector of length 0.
    scan.include_vector = scan.include_text = 1;
    qe_scan_result page{};
    page.abi_size = sizeof page;
    ASSERT_EQ(qe_scan(handle, &scan, &page), QE_OK) << last_error(handle);
    ASSERT_EQ(page.row_count, 1u);
    EXPECT_EQ(page.rows[0].vector, nullptr);
    EXPECT_EQ(page.rows[0].vector_length, 0u);
    EXPECT_EQ(std::string(page.rows[0].text, page.rows[0].text_length), text);
    EXPECT_EQ(qe_scan_result_free(&page), QE_OK);

    qe_get_result got;
    ASSERT_EQ(get_whole_documents(handle, {0, 1}, got), QE_OK) << last_error(handle);
    ASSERT_EQ(got.document_count, 1u);
    EXPECT_EQ(got.documents[0].found, 1u);
    EXPECT_EQ(got.documents[0].vector, nullptr);
    EXPECT_EQ(qe_get_result_free(&got), QE_OK);

    qe_query_request query{};
    query.abi_size = sizeof query;
    query.text = "hello";
    query.text_len = 5;
    query.k = 3;
    qe_query_result hits{};
    hits.abi_size = sizeof hits;
    ASSERT_EQ(qe_query(handle, &query, &hits), QE_OK) << last_error(handle);
    EXPECT_EQ(hits.hit_count, 1u);
    EXPECT_EQ(qe_query_result_free(&hits), QE_OK);
    const float vector[1] = {1.0f};
    // Adds a vector to the text query that has just worked. The whole query is refused and does
    // not fall back to its text part.
    query.vector = vector;
    query.vector_len = query.dimension = 1;
    // hits can be passed again because its release kept abi_size and zeroed the rest.
    EXPECT_EQ(qe_query(handle, &query, &hits), QE_ERR_NO_VECTOR_SPACE);
    EXPECT_EQ(last_error(handle), "record-only namespace has no vector space");
  }
  EXPECT_EQ(qe_close(handle), QE_OK);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qe::test
