// Query records from a host that are wrong or at the edge of what the
// interface accepts: deadlines at the edge of the clock's range on every
// search tier and on the text and hybrid drivers, and a seeded stream of
// random records for the query, search, count and scan exports. None may
// hang or come back as an internal, panic or corruption status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

#include "read_store_fixture.h"

namespace qe::test {
namespace {

// Sends edge-case and random request records to the query exports over a store with both sealed
// and active rows. One test walks fixed deadlines around 2^63 and the top of the u64 range through
// each search tier and both query drivers, and expects exact statuses. The other draws 600 records
// from a seeded generator: the fuzzer picks single values, the record holder builds filters,
// vectors and texts from them and keeps their storage alive, and the test passes the result to one
// of five calls. There any status is accepted except internal, panic and corrupt.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

class MalformedQueryRecords : public ReadStoreFixture {
 protected:
  // Sealed rows 1-40 and active rows 41-60, every one with a vector, a text
  // and attributes of every type on most rows.
  void SetUp() override {
    ReadStoreFixture::SetUp();
    std::vector<WriteDocument> sealed, active;
    const char* words[] = {"apple", "pear", "plum", "fig"};
    for (uint64_t low = 1; low <= 60; ++low) {
      std::vector<AttributeValue> attributes;
      // Rows whose number is a multiple of 5 get no attributes here, so filters also meet rows
      // with missing values.
      if (low % 5 != 0) {
        // Row 7 gets 7, -23, 1.75, false, "fig" and "apple". The signed column runs from -29
        // upwards, so it has values on both sides of zero.
        attributes = {{kU64, TypedValue(uint64_t{low})},
                      {kI64, TypedValue(int64_t(low) - 30)},
                      {kF64, TypedValue(double(low) / 4)},
                      {kBool, TypedValue(low % 2 == 0)},
                      {kDict, TypedValue(std::string(words[low % 4]))},
                      {kRaw, TypedValue(std::string(words[(low + 1) % 4]))}};
      }
      WriteDocument d = doc(low, int64_t(low), std::move(attributes));
      // Row 7 becomes "fig pear tart". The word "tart" is in every row, so a query for it always
      // has more matches than the small k values below.
      const std::string text = std::string(words[low % 4]) + " " + words[(low / 4) % 4] + " tart";
      d.record.text = std::vector<uint8_t>(text.begin(), text.end());
      (low <= 40 ? sealed : active).push_back(std::move(d));
    }
    // The order matters: only rows written before the seal become sealed, and the last 20 stay
    // active. Sealing after both writes would leave no active rows to search.
    write(std::move(sealed));
    seal();
    write(std::move(active));
  }
};

// A status a malformed record may never produce.
bool internal_status(qe_status status) {
  return status == QE_ERR_INTERNAL || status == QE_ERR_PANIC || status == QE_ERR_CORRUPT;
}

// Zeroing the record first leaves tier, filter options, token and deadline unset, so a caller
// changes only the fields it tests.
qe_search_request search_request(const float* vector, uint64_t dimension, uint64_t k) {
  qe_search_request r{};
  r.abi_size = sizeof r;
  r.vector = vector;
  r.vector_len = r.dimension = dimension;
  r.k = k;
  return r;
}

TEST_F(MalformedQueryRecords, DeadlinesAtTheEdgeOfTheClockRangeOnEveryTierAndDriver) {
  const float vector[kReadDims] = {20.0f, 1.0f, -2.0f, 0.25f};
  const std::string text = "apple tart";
  // Every u64 deadline lies within the clock's range, the ones past 2^63 ns
  // (which overflow a condition variable's own clock) included.
  const struct {
    uint64_t deadline_ns;
    qe_status expected;
  } deadlines[] = {{kTwo63 - 2, QE_OK}, {kTwo63 - 1, QE_OK}, {kTwo63, QE_OK}, {UINT64_MAX - 1, QE_OK},
                   {UINT64_MAX, QE_OK}};
  for (const auto& d : deadlines) {
    SCOPED_TRACE(d.deadline_ns);
    // No tier preference, then tiers 1 to 3 (this store has no graph).
    for (uint32_t tier = 0; tier <= 3; ++tier) {
      SCOPED_TRACE(tier);
      qe_search_request r = search_request(vector, kReadDims, 3);
      // Tier 0 leaves has_tier at 0, which makes the first pass the one without a preference.
      r.has_tier = tier != 0;
      r.tier = tier;
      r.deadline_ns = d.deadline_ns;
      qe_search_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_search(handle_, &r, &result);
      // Tier 3 needs a graph, which this store lacks, so it must answer unsupported where the
      // other tiers succeed. A deadline wrongly taken as already past would show up here as a
      // different status.
      EXPECT_EQ(status, tier == 3 && d.expected == QE_OK ? QE_ERR_UNSUPPORTED : d.expected) << error();
      // Only a successful call hands over hits to count and free; with 60 rows, k = 3 must be
      // filled completely.
      if (status == QE_OK) {
        EXPECT_EQ(result.hit_count, 3u);
        EXPECT_EQ(qe_search_result_free(&result), QE_OK);
      }
    }
    // The text driver, then the hybrid one.
    for (bool hybrid : {false, true}) {
      SCOPED_TRACE(hybrid);
      qe_query_request r = text_request(text, 4);
      // The same text request turns into a hybrid one once a vector is attached.
      if (hybrid) {
        r.vector = vector;
        r.vector_len = r.dimension = kReadDims;
      }
      r.deadline_ns = d.deadline_ns;
      qe_query_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_query(handle_, &r, &result);
      EXPECT_EQ(status, d.expected) << error();
      if (status == QE_OK) {
        EXPECT_EQ(result.hit_count, 4u);
        EXPECT_EQ(qe_query_result_free(&result), QE_OK);
      }
    }
  }
}

// Random values that favour the edges of each field's range.
class RecordFuzzer {
 public:
  // The seed fixes the whole sequence, so a failing round comes back on the next run.
  explicit RecordFuzzer(uint64_t seed) : rng_(seed) {}

  // n must not be zero, because it is the divisor. A plain remainder of the engine's output also
  // gives the same values with each standard library, which the library's distributions do not
  // promise.
  uint64_t below(uint64_t n) { return rng_() % n; }
  bool one_in(uint64_t n) { return below(n) == 0; }
  // One draw in four is fully random; the rest pick one of 16 edges, such as the largest k and the
  // value after it, or the neighbours of 2^63.
  uint64_t word() {
    static constexpr uint64_t kEdges[] = {0, 1, 2, 3, 7, 64, QE_MAX_K, QE_MAX_K + 1, uint64_t{1} << 31,
                                          uint64_t{1} << 32, kTwo63 - 2, kTwo63 - 1, kTwo63, kTwo63 + 1,
                                          UINT64_MAX - 1, UINT64_MAX};
    return one_in(4) ? rng_() : kEdges[below(std::size(kEdges))];
  }
  // Mostly 0 to n - 1, sometimes any word.
  uint32_t small(uint32_t n) { return one_in(8) ? static_cast<uint32_t>(word()) : static_cast<uint32_t>(below(n)); }
  // 30 is the signed attribute of row 60's formula, 60 - 30, and the two extremes catch arithmetic
  // such as negating INT64_MIN, which does not fit.
  int64_t signed_word() {
    static constexpr int64_t kEdges[] = {0, 1, -1, 30, INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX};
    return one_in(4) ? static_cast<int64_t>(rng_()) : kEdges[below(std::size(kEdges))];
  }
  // Always an edge value. 9.2233720368547758e18 is 2^63, the first double too large for an
  // int64_t, and 7.25 equals the value stored for row 29, 29 / 4, so a bound can also match
  // exactly.
  double number() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.0, -1.0, 7.25, 1e308, -1e308, 9.2233720368547758e18,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::denorm_min()};
    return kEdges[below(std::size(kEdges))];
  }
  uint64_t deadline() {
    static constexpr uint64_t kDeadlines[] = {0, 1, kTwo63 - 2, kTwo63 - 1, kTwo63, kTwo63 + 1, UINT64_MAX - 1,
                                              UINT64_MAX};
    return one_in(4) ? word() : kDeadlines[below(std::size(kDeadlines))];
  }
  // A pointer into `count` readable elements at `base` with a length that
  // stays inside them, or no pointer with any length.
  template <class T>
  std::pair<const T*, uint64_t> buffer(const T* base, uint64_t count) {
    // A null pointer may come with a huge length; the export has to reject or ignore it without
    // reading.
    if (one_in(8)) return {nullptr, word()};
    // Adding 1 makes the full length reachable: with a count of 3 the length is 0 to 3. Reads
    // within the stated length thus stay inside the test's own memory.
    return {base, below(count + 1)};
  }

 private:
  // The state carries on from round to round, so a late round can be repeated only by running the
  // earlier ones too.
  std::mt19937_64 rng_;
};

// The records of one call and everything they point to.
class MalformedRecords {
 public:
  // Returned pointers lead into this object's members or static data, so it must outlive the
  // export call. Calling the same builder again overwrites what it returned before.
  explicit MalformedRecords(RecordFuzzer& fuzz) : fuzz_(fuzz) {}

  // A filter of up to kNodes nodes (ops, columns, values, bounds and child
  // links all drawn at random), or none.
  const qe_filter* filter() {
    if (fuzz_.one_in(3)) return nullptr;
    for (qe_filter_node& node : nodes_) {
      node = {};
      node.op = fuzz_.small(12);
      // Five in six draws stay within 0 to kRequired; the others can name a column the store does
      // not have.
      node.column = fuzz_.one_in(6) ? fuzz_.small(100) : static_cast<uint32_t>(fuzz_.below(kRequired + 1));
      // The pointer difference is the node's index, which selects that node's own row of values,
      // so nodes do not overwrite each other's operands.
      for (qe_attribute_value& v : values_[&node - nodes_]) v = value(node.column);
      auto [values, count] = fuzz_.buffer(values_[&node - nodes_], kValues);
      node.values = values;
      node.value_count = count;
      node.has_lower = fuzz_.small(3);
      node.lower = value(node.column);
      node.lower_inclusive = fuzz_.small(3);
      node.has_upper = fuzz_.small(3);
      node.upper = value(node.column);
      node.upper_inclusive = fuzz_.small(3);
      // The links are not kept consistent. A node can point to itself, form a cycle, or reach past
      // the end: first_child 3 with child_count 2 would need a node 4, while the indexes stop at
      // 3.
      node.first_child = fuzz_.small(kNodes);
      node.child_count = fuzz_.small(kNodes);
      if (fuzz_.one_in(16)) node.reserved1 = 1;
    }
    filter_ = {};
    filter_.abi_size = fuzz_.one_in(16) ? fuzz_.small(64) : sizeof filter_;
    filter_.abi_reserved = fuzz_.one_in(16) ? 1 : 0;
    auto [nodes, count] = fuzz_.buffer(nodes_, kNodes);
    filter_.nodes = nodes;
    filter_.node_count = count;
    // The root is drawn apart from node_count, so it can lie outside the nodes passed, for example
    // root 2 with a count of 1.
    filter_.root = fuzz_.small(kNodes);
    return &filter_;
  }

  // A vector of `kFloats` floats of any value; its pointer may be null or
  // misaligned.
  std::pair<const float*, uint64_t> vector() {
    static constexpr float kFloats[] = {20.0f, 1.0f, -2.0f, 0.25f, 0.0f, -0.0f, 3e38f, -3e38f, 1e-45f,
                                        std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN()};
    // Two in three elements repeat the first four table entries by position, so index 5 takes
    // entry 1, which is 1.0. The others can be infinite, NaN or extreme.
    for (float& f : floats_) f = fuzz_.one_in(3) ? kFloats[fuzz_.below(std::size(kFloats))] : kFloats[(&f - floats_) % 4];
    if (fuzz_.one_in(16)) {
      // Starting one byte into an 8-aligned array gives an address that is not a multiple of 4.
      // The array has room for one more float, so the shifted copy fits.
      std::memcpy(misaligned_ + 1, floats_, sizeof floats_);
      return {reinterpret_cast<const float*>(misaligned_ + 1), fuzz_.below(kFloatCount + 1)};
    }
    return fuzz_.buffer<float>(floats_, kFloatCount);
  }

  std::pair<const char*, uint64_t> text() {
    // The table is static because its bytes are handed out by pointer. The explicit length 3 keeps
    // the text after the embedded zero, where the plain constructor would stop at "a".
    static const std::string kTexts[] = {"apple", "apple tart", "ap", "\"apple tart\"", "pear -plum", "\xff\xfe",
                                         std::string("a\0b", 3), " ", "fig OR", std::string(300, 'x')};
    const std::string& text = kTexts[fuzz_.below(std::size(kTexts))];
    // The length may cut a text short: the quoted phrase cut to 5 bytes is a quote followed by
    // "appl", with no closing quote.
    auto [pointer, length] = fuzz_.buffer(text.data(), text.size());
    return {pointer, length};
  }

  // The record placed at the start of a zeroed buffer, its size stamp drawn
  // (mostly right) and its reserved word sometimes set; the export may read
  // the buffer up to its end.
  template <class T>
  const T* place(const T& record) {
    // Clearing the buffer first means that an export told of a larger record reads zeros after it,
    // and nothing left from an earlier one.
    std::memset(head_, 0, sizeof head_);
    std::memcpy(head_, &record, sizeof record);
    static constexpr uint32_t kSizes[] = {0, 8, 16, 40, sizeof(T) - 8, sizeof(T) + 8, sizeof head_};
    // This stamp replaces the abi_size that the caller had set. One in ten is taken from the
    // table, which includes sizes that are too small, slightly larger than the record, and the
    // whole buffer.
    const uint32_t size = fuzz_.one_in(10) ? kSizes[fuzz_.below(std::size(kSizes))] : sizeof(T);
    // The size occupies the first four bytes of the record, and byte 4 begins the reserved word
    // after it.
    std::memcpy(head_, &size, 4);
    if (fuzz_.one_in(16)) head_[4] = 1;
    return reinterpret_cast<const T*>(head_);
  }

 private:
  // Twice the store's dimension lets a vector be too short, exact or too long.
  static constexpr size_t kNodes = 4, kValues = 3, kFloatCount = 2 * kReadDims;

  // Fills the field of every type whatever value_type says, so a node with a mismatched type still
  // carries drawn operands.
  qe_attribute_value value(uint32_t column) {
    static const char kBytes[] = "apple\xff";
    qe_attribute_value v{};
    v.column_id = fuzz_.one_in(8) ? fuzz_.small(100) : column;
    v.value_type = fuzz_.small(8);
    v.u64_value = fuzz_.word();
    v.i64_value = fuzz_.signed_word();
    v.f64_value = fuzz_.number();
    v.bool_value = fuzz_.small(3);
    // Subtracting 1 leaves out the terminating zero. At full length the string ends in 0xff, which
    // is not valid UTF-8.
    auto [bytes, length] = fuzz_.buffer(kBytes, sizeof kBytes - 1);
    v.string_bytes = bytes;
    v.string_length = length;
    return v;
  }

  RecordFuzzer& fuzz_;
  qe_filter filter_{};
  qe_filter_node nodes_[kNodes]{};
  qe_attribute_value values_[kNodes][kValues]{};
  alignas(8) float floats_[kFloatCount]{};
  alignas(8) unsigned char misaligned_[sizeof(float) * (kFloatCount + 1)]{};
  alignas(8) unsigned char head_[512]{};
};

// Each round fills one request at random, sends it, frees the result if the call succeeded, and
// then checks the status. A hang shows itself as a loop that does not end.
TEST_F(MalformedQueryRecords, RandomRecordsNeverGiveInternalOrCorruptStatusesNorHang) {
  // A real first page supplies a cursor that random edits start from.
  qe_scan_request first{};
  first.abi_size = sizeof first;
  // With 60 rows a limit of 7 leaves more to read, so the page carries a position to continue
  // from.
  first.limit = 7;
  qe_scan_result page{};
  page.abi_size = sizeof page;
  ASSERT_EQ(qe_scan(handle_, &first, &page), QE_OK) << error();
  // Copied before the free so that the cursor fields stay available. Pointers inside the copy
  // refer to freed rows and must not be followed; only the plain cursor fields are used below.
  const qe_scan_result cursor = page;
  ASSERT_EQ(qe_scan_result_free(&page), QE_OK);

  RecordFuzzer fuzz(0x5eed'0f'fa'17'5ull);
  for (int round = 0; round < 600; ++round) {
    // A new object each round starts with zeroed storage and lives until the export has returned.
    MalformedRecords records(fuzz);
    const uint64_t call = fuzz.below(5);
    qe_status status = QE_OK;
    // Three of the five calls share these search fields, so they are drawn once and then copied or
    // embedded.
    if (call == 0 || call == 1 || call == 2) {
      qe_search_request s{};
      std::tie(s.vector, s.vector_len) = records.vector();
      // The dimension usually agrees with the length, so that many records get past this check and
      // reach the later ones.
      s.dimension = fuzz.one_in(6) ? fuzz.word() : s.vector_len;
      // Two in three draws give k from 0 to 69, which covers zero and more than the 60 rows.
      s.k = fuzz.one_in(3) ? fuzz.word() : fuzz.below(70);
      s.max_scan_workers = fuzz.one_in(4) ? fuzz.word() : 0;
      s.has_tier = fuzz.small(3);
      s.tier = fuzz.small(5);
      s.graph_profile = fuzz.small(3);
      s.reserved = fuzz.one_in(16) ? 1 : 0;
      s.graph_width = fuzz.one_in(2) ? 0 : fuzz.word();
      s.graph_extra = fuzz.word();
      s.cancel_token = fuzz.one_in(8) ? fuzz.word() : 0;
      s.deadline_ns = fuzz.deadline();
      if (call == 0) {
        s.abi_size = sizeof s;
        qe_search_result result{};
        // The result record is well formed, so a refusal can come only from the request or the
        // state of the store.
        result.abi_size = sizeof result;
        status = qe_search(handle_, records.place(s), &result);
        if (status == QE_OK) {
          EXPECT_EQ(qe_search_result_free(&result), QE_OK);
        }
      } else if (call == 1) {
        qe_search_filtered_request f{};
        s.abi_size = sizeof s;
        f.search = s;
        f.filter = records.filter();
        qe_search_result result{};
        result.abi_size = sizeof result;
        status = qe_search_filtered(handle_, records.place(f), &result);
        if (status == QE_OK) {
          EXPECT_EQ(qe_search_result_free(&result), QE_OK);
        }
      } else {
        qe_query_request q{};
        q.vector = s.vector;
        // A length of 0 in one of three draws gives text-only queries, even when the vector
        // pointer is set.
        q.vector_len = fuzz.one_in(3) ? 0 : s.vector_len;
        q.dimension = fuzz.one_in(6) ? fuzz.word() : q.vector_len;
        std::tie(q.text, q.text_len) = records.text();
        q.k = s.k;
        q.max_scan_workers = s.max_scan_workers;
        q.has_tier = s.has_tier;
        q.tier = s.tier;
        q.graph_profile = s.graph_profile;
        q.lexical_flags = fuzz.small(3);
        q.graph_width = s.graph_width;
        q.graph_extra = s.graph_extra;
        // Flags come from small(3), so 2 and sometimes far larger words appear where 0 or 1 is
        // usual.
        q.has_alpha = fuzz.small(3);
        q.rules_enabled = fuzz.small(3);
        q.alpha = fuzz.number();
        q.has_max_rounds = fuzz.small(3);
        q.quoted_phrase = fuzz.small(3);
        q.max_rounds = fuzz.word();
        q.identifier_token = fuzz.small(3);
        q.has_rarest_exact_document_frequency = fuzz.small(3);
        q.rarest_exact_document_frequency = fuzz.word();
        q.cancel_token = s.cancel_token;
        q.deadline_ns = s.deadline_ns;
        q.abi_size = sizeof q;
        qe_query_result result{};
        result.abi_size = sizeof result;
        status = qe_query(handle_, records.place(q), &result);
        if (status == QE_OK) {
          EXPECT_EQ(qe_query_result_free(&result), QE_OK);
        }
      }
    } else if (call == 3) {
      qe_count_request c{};
      c.abi_size = sizeof c;
      c.filter = records.filter();
      c.has_timestamp_range = fuzz.small(3);
      c.unused = fuzz.one_in(16) ? 1 : 0;
      // Start and end are drawn independently, so the range can be empty or reversed.
      c.timestamp_start = fuzz.signed_word();
      c.timestamp_end = fuzz.signed_word();
      qe_count_result result{};
      result.abi_size = sizeof result;
      status = qe_count(handle_, records.place(c), &result);
    } else {
      qe_scan_request r{};
      r.abi_size = sizeof r;
      // One in three scans keeps the zeroed cursor and starts like the first page did; the others
      // continue from the saved one.
      if (!fuzz.one_in(3)) {
        r.cursor_generation = fuzz.one_in(4) ? fuzz.word() : cursor.generation;
        std::memcpy(r.cursor_segment_id, cursor.next_cursor_segment_id, 16);
        // Flipping one bit in one of the 16 bytes always changes the id, giving a cursor that
        // looks real but names a different segment.
        if (fuzz.one_in(4)) r.cursor_segment_id[fuzz.below(16)] ^= 1;
        // Half of the start positions are drawn at random, so a correct segment id can be paired
        // with a row number far outside it.
        r.cursor_start = fuzz.one_in(2) ? static_cast<uint32_t>(fuzz.word()) : cursor.next_cursor_start;
        r.cursor_phase = fuzz.one_in(4) ? fuzz.small(3) : cursor.next_cursor_phase;
      }
      r.limit = fuzz.one_in(3) ? fuzz.word() : fuzz.below(70);
      r.order = fuzz.small(6);
      r.include_vector = fuzz.small(3);
      r.include_text = fuzz.small(3);
      r.include_metadata = fuzz.small(3);
      r.include_attributes = fuzz.small(3);
      r.has_timestamp_range = fuzz.small(3);
      r.timestamp_start = fuzz.signed_word();
      r.timestamp_end = fuzz.signed_word();
      r.filter = records.filter();
      r.cancel_token = fuzz.one_in(8) ? fuzz.word() : 0;
      r.deadline_ns = fuzz.deadline();
      qe_scan_result result{};
      result.abi_size = sizeof result;
      status = qe_scan(handle_, records.place(r), &result);
      if (status == QE_OK) {
        EXPECT_EQ(qe_scan_result_free(&result), QE_OK);
      }
    }
    // Ordinary refusals such as an invalid argument pass. The round and call numbers in the
    // message tell which record to look at.
    EXPECT_FALSE(internal_status(status)) << "round " << round << " call " << call << ": " << error();
  }
}

}  // namespace
}  // namespace qe::test
