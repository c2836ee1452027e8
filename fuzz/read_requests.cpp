// Fuzzes the read calls through the C interface with requests made from the
// input: queries (qe_query, qe_query_filtered with options and snippets,
// qe_query_with_snippets), searches (qe_search, qe_search_filtered), counts
// (plain and grouped) and scans (plain and ordered, following the cursor a
// few pages). One small store is made for the process: sealed and unsealed
// rows, replaced and deleted ones, text, metadata and six attribute columns.
//
// The input fills every scalar field of a request, the abi sizes included,
// mostly from a short list of telling values and now and then with raw bits;
// it also gives the query text, the query vector (any f32 bits) and a filter
// tree whose child links, operators, columns and values come from the input.
// Pointers always point at buffers as long as the counts say: a host that
// lies about a buffer's length is past what any call can check.
//
// Every call must return a status the header names and no fault status; a
// refusal must leave a message; a success's results must be consistent (no
// more hits than asked, highlights inside their snippets, pages no longer
// than their limit) and must release cleanly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "c_interface_support.h"

namespace {

using namespace qe_fuzz;

// ---- The store -------------------------------------------------------------

const char* const kWords[] = {"apple", "river", "stone", "cloud", "maple", "tiger", "piano",
                              "orbit", "rivers", "twenty", "ÉCOLE", "naïve", "x-ray", "42"};

// One instance lives for the whole process. A handle or token of 0 means that it was not made,
// which is what remove_store tests before releasing it.
struct Store {
  std::string root;
  uint64_t handle = 0;
  uint64_t token = 0;  // a live cancel token, never cancelled
};

// Writes rows first to first + count - 1, with every field worked out from the id, so each run
// builds the same rows and a replacement differs from the row it replaces in its revision alone.
// The outer vectors get their full size up front, because the records point into them until
// qe_upsert returns.
void upsert(uint64_t handle, uint64_t first, uint64_t count, uint64_t revision) {
  std::vector<qe_upsert_document> docs(count);
  std::vector<std::vector<qe_attribute_value>> values(count);
  std::vector<std::string> texts(count);
  std::vector<float> vectors(count * kDims);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = first + i;
    // Id 7 gets 1 + 7 % 5 = 3 words, at indices 49 % 14 = 7, 52 % 14 = 10 and 55 % 14 = 13: "orbit
    // ÉCOLE 42 ".
    for (uint64_t w = 0; w < 1 + id % 5; ++w) texts[i] += std::string(kWords[(id * 7 + w * 3) % 14]) + " ";
    // Components are whole numbers from -5 to 5. Id 7 gives 21, 28, 35 and 42, each modulo 11 and
    // less 5: (5, 1, -3, 4).
    for (uint32_t d = 0; d < kDims; ++d) vectors[i * kDims + d] = static_cast<float>((id * (d + 3)) % 11) - 5.0f;
    // The reference returned points into values[i] and is good until the next add for that row,
    // which may reallocate; each use below finishes with it first.
    auto add = [&](uint32_t column, uint32_t type) -> qe_attribute_value& {
      qe_attribute_value v{};
      v.column_id = column;
      v.value_type = type;
      return values[i].emplace_back(v);
    };
    // Each column is left out by a rule of its own, so rows lack different columns. Odd ids have
    // column 1 and even ids have column 5, so no row is without attributes.
    if (id % 4 != 0) add(1, 2).i64_value = static_cast<int64_t>(id % 9) - 4;
    // Multiples of 5 that are not multiples of 3 carry negative zero, to meet filters that compare
    // with either zero; id 7 carries 1.75.
    if (id % 3 != 0) add(2, 3).f64_value = id % 5 == 0 ? -0.0 : static_cast<double>(id) / 4;
    for (uint32_t column : {3u, 4u}) {
      // Id 7 has no column 3, since 10 % 5 is 0, but gets "green" in column 4, since 11 % 5 is 1.
      // The skip also means that index 0 of kStrings is not used by stored rows.
      if ((id + column) % 5 == 0) continue;
      qe_attribute_value& v = add(column, 5);
      v.string_bytes = kStrings[(id + column) % 5];
      v.string_length = std::strlen(v.string_bytes);
    }
    if (id % 2 == 0) add(5, 4).bool_value = id % 4 == 0;
    if (id % 6 != 0) add(6, 1).u64_value = id % 7 == 0 ? UINT64_MAX : id;
    qe_upsert_document& r = docs[i];
    r.abi_size = sizeof r;
    r.document.abi_size = sizeof r.document;
    // The high half cycles through 0, 1 and 2, so the order of full ids differs from that of the
    // low halves. make_store must build the same pair to delete a row.
    r.document.doc_id_high = id % 3;
    r.document.doc_id_low = id;
    r.document.revision = revision;
    // Ids 1 to 150 give times from -290 to 1200, with id 30 at 0, so the range bounds picked for
    // requests fall before, among and after the rows.
    r.document.timestamp = static_cast<int64_t>(id * 10) - 300;
    r.document.vector = vectors.data() + i * kDims;
    r.document.vector_len = kDims;
    r.document.text = texts[i].data();
    // Ids ending in 9 state length 0 beside a valid pointer, which makes them rows without text.
    r.document.text_len = id % 10 == 9 ? 0 : texts[i].size();
    // Taken after the last add for the row, because growing values[i] can move its storage.
    r.attributes = values[i].data();
    r.attribute_count = values[i].size();
  }
  qe_upsert_request request{};
  request.abi_size = sizeof request;
  request.documents = docs.data();
  request.document_count = count;
  request.dimension = kDims;
  qe_write_result result{};
  result.abi_size = sizeof result;
  if (const qe_status s = qe_upsert(handle, &request, &result); s != QE_OK) fail("store set-up: upsert", s, handle);
}

void remove_store(Store& store) {
  // The store is closed before its directory is removed. The error_code form of remove_all reports
  // a failure without throwing, which matters because this runs from an exit handler.
  if (store.handle != 0) qe_close(store.handle);
  if (store.token != 0) qe_cancel_token_free(store.token);
  std::error_code ignored;
  std::filesystem::remove_all(store.root, ignored);
}

Store* make_store() {
  auto* store = new Store;
  store->root = make_scratch_root("qe-fuzz-read");
  store->handle = open_fuzz_store(store->root);
  // Two sealed segments, then replacements and new rows left unsealed.
  upsert(store->handle, 1, 60, 1);
  seal_fuzz_store(store->handle);
  upsert(store->handle, 61, 60, 1);
  seal_fuzz_store(store->handle);
  // Ids 50 to 79 reach into both sealed segments, 50 to 60 in the first and 61 to 79 in the
  // second. With 121 to 150 added there are 150 distinct ids.
  upsert(store->handle, 50, 30, 2);
  upsert(store->handle, 121, 30, 1);
  std::vector<uint64_t> deleted;
  // Ten ids, 5, 20, 35 and so on to 140, as a flat list of high and low halves, hence the division
  // by 2 for id_count. They hit sealed rows, replaced ones (50 and 65) and unsealed new ones (125
  // and 140), leaving 140 rows.
  for (uint64_t id = 5; id <= 140; id += 15) deleted.insert(deleted.end(), {id % 3, id});
  qe_delete_request erase{};
  erase.abi_size = sizeof erase;
  erase.ids = deleted.data();
  erase.id_count = deleted.size() / 2;
  qe_write_result result{};
  result.abi_size = sizeof result;
  if (const qe_status s = qe_delete(store->handle, &erase, &result); s != QE_OK) fail("store set-up: delete", s);
  if (const qe_status s = qe_cancel_token_create(&store->token); s != QE_OK) fail("store set-up: token", s);
  return store;
}

// The static is initialised once, at the first call. The exit handler can call back here because
// it runs long after that, and the static is a plain pointer that no destructor touches. An abort
// skips exit handlers, so a failing run leaves its directory behind.
Store& the_store() {
  static Store* store = [] {
    Store* made = make_store();
    std::atexit([] { remove_store(the_store()); });
    return made;
  }();
  return *store;
}

// ---- Request parts -------------------------------------------------------------

struct FilterParts {
  // The filter record points into these vectors, so a FilterParts has to outlive the call that
  // takes the filter. Callers therefore declare it beside the request.
  std::vector<qe_filter_node> nodes;
  std::vector<qe_attribute_value> values;
  Record<qe_filter> record;
};

// Fills every value field whatever the type says, so a type often comes with fields that belong to
// another. Column 7 is not declared in the store and type 7 is one past the last the decoder
// takes.
qe_attribute_value attribute_value(Input& in) {
  qe_attribute_value v{};
  v.column_id = in.pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7});
  v.value_type = in.pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7});
  v.u64_value = in.pick<uint64_t>({0, 1, 7, 60, UINT64_MAX});
  v.i64_value = in.pick<int64_t>({0, -1, 3, -4, INT64_MIN, INT64_MAX});
  v.f64_value = in.pick<double>({0.0, -0.0, 0.25, 15.0, -1e308, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()});
  v.bool_value = in.pick<uint32_t>({0, 1});
  // Half the time one of the stored strings, a quarter of the time a piece of kInner, otherwise
  // null with length 0.
  if (in.chance()) {
    const char* s = kStrings[in.below(std::size(kStrings))];
    v.string_bytes = s;
    v.string_length = std::strlen(s);
  } else if (in.chance()) {
    static const char kInner[] = {'r', 'e', 'd', '\0', 'x', '\xff'};
    // Lengths run from 0 to 6. From 4 on the string contains a zero byte, and at 6 it ends in a
    // byte that is not valid UTF-8. The pointer can be null at length 0 alone, so the length stays
    // true.
    v.string_length = in.below(sizeof kInner + 1);
    v.string_bytes = v.string_length == 0 && in.chance() ? nullptr : kInner;
  }
  return v;
}

// A filter tree of up to eight nodes, null one time in four.
const qe_filter* make_filter(Input& in, FilterParts& parts) {
  if (in.below(4) == 0) return nullptr;
  const size_t node_count = 1 + in.below(8);
  // Nodes keep raw pointers into values, so it must not reallocate while they are being filled. A
  // node takes at most 3 values, since below(4) gives 0 to 3, and 3 per node is therefore enough.
  parts.values.reserve(node_count * 3);
  parts.nodes.resize(node_count);
  for (qe_filter_node& n : parts.nodes) {
    n = qe_filter_node{};
    n.op = in.pick<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11});
    n.column = in.pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7});
    const size_t value_count = in.below(4);
    const size_t first = parts.values.size();
    for (size_t i = 0; i < value_count; ++i) parts.values.push_back(attribute_value(in));
    // Each node's values are a slice of the shared vector: if node 0 took 2, node 1 starts at
    // index 2.
    n.values = value_count == 0 && in.chance() ? nullptr : parts.values.data() + first;
    n.value_count = value_count;
    n.has_lower = in.pick<uint32_t>({0, 1, 2});
    n.lower = attribute_value(in);
    n.lower_inclusive = in.pick<uint32_t>({0, 1, 2});
    n.has_upper = in.pick<uint32_t>({0, 1, 2});
    n.upper = attribute_value(in);
    n.upper_inclusive = in.pick<uint32_t>({0, 1, 2});
    // Links may lead forward, back, to the node itself or past the end, so cycles and shared
    // children occur. With 3 nodes the pick is 0 to 4, of which 3 and 4 name no node.
    n.first_child = static_cast<uint32_t>(in.below(node_count + 2));
    n.child_count = static_cast<uint32_t>(in.below(4));
    // With a single usual value, pick gives it unless the selector is 250 or more; then raw bits
    // test the check of a reserved field.
    n.reserved0 = in.pick<uint32_t>({0});
    n.reserved1 = in.pick<uint32_t>({0});
  }
  qe_filter& f = parts.record.get();
  f.abi_size = abi_size<qe_filter>(in);
  f.nodes = parts.nodes.data();
  f.node_count = in.pick<uint64_t>({node_count, node_count, node_count, 0, node_count - 1});
  // Raw bits may claim more nodes than exist, and that claim would make the library read past the
  // vector. Claiming fewer is harmless and stays.
  if (f.node_count > node_count) f.node_count = node_count;
  f.root = static_cast<uint32_t>(in.below(node_count + 1));
  f.reserved = in.pick<uint32_t>({0});
  return &f;
}

// Owns what a request's vector and text pointers refer to, so it must live until the call returns.
// The fillers take those pointers after the contents are final, since growth can move them.
struct QueryParts {
  std::vector<float> vector;
  std::string text;
};

// Of 256 selector values, 200 give no token, 40 the live one and 16 raw bits that need not name a
// token.
uint64_t cancel_token(Input& in) {
  const uint8_t s = in.raw<uint8_t>();
  if (s < 200) return 0;
  if (s < 240) return the_store().token;
  return in.raw<uint64_t>();
}

void fill_vector(Input& in, QueryParts& parts, uint64_t& vector_len, uint64_t& dimension) {
  const uint64_t length = in.pick<uint64_t>({kDims, kDims, kDims, 0, kDims - 1, kDims + 1});
  // The buffer is capped at 16 floats even when the length came from raw bits, and vector_len is
  // then taken from the buffer. The dimension describes no memory of ours, so it is free to
  // disagree.
  parts.vector.assign(std::min<uint64_t>(length, 16), 0.0f);
  // Half the components are whole numbers from -5 to 5, as in the stored rows, so that distances
  // can tie; the rest are raw bits, NaN and infinities included.
  for (float& v : parts.vector) v = in.chance() ? static_cast<float>(in.below(11)) - 5.0f : in.raw<float>();
  vector_len = parts.vector.size();
  dimension = in.pick<uint64_t>({vector_len, vector_len, 0, kDims, UINT64_MAX});
}

void fill_text(Input& in, QueryParts& parts) {
  parts.text.clear();
  for (size_t i = in.below(5); i > 0; --i) {
    if (!parts.text.empty()) parts.text += in.pick<char>({' ', ' ', ' ', '"', '-', '*', ':'});
    parts.text += kWords[in.below(std::size(kWords))];
    // Cuts 0 to 3 bytes off the end, which leaves prefixes and sometimes half a character: "naïve"
    // less 3 bytes ends in the first byte of "ï". The min covers a text shorter than the cut, such
    // as "42" alone.
    if (in.below(4) == 0) parts.text.resize(parts.text.size() - std::min<size_t>(parts.text.size(), in.below(4)));
  }
  if (in.below(4) == 0) parts.text += in.bytes(48);
}

void fill_query(Input& in, qe_query_request& q, QueryParts& parts) {
  q.abi_size = abi_size<qe_query_request>(in);
  // Vector and text are each left out about one time in three, independently, so queries with
  // both, one or neither are made. A skipped vector keeps length 0 from the zeroed record.
  if (in.below(3) != 0) fill_vector(in, parts, q.vector_len, q.dimension);
  q.vector = parts.vector.empty() && in.chance() ? nullptr : parts.vector.data();
  if (in.below(3) != 0) fill_text(in, parts);
  q.text = parts.text.empty() && in.chance() ? nullptr : parts.text.data();
  q.text_len = parts.text.size();
  q.k = in.pick<uint64_t>({1, 3, 10, 200, 0, QE_MAX_K, QE_MAX_K + 1});
  // A value repeated in a pick list gets a larger share of the selectors from 200 to 249, which
  // choose by position; the first entry already has those below 200.
  q.max_scan_workers = in.pick<uint64_t>({0, 0, 1, 2, 64, UINT64_MAX});
  // Flags and their values are picked apart, so a value without its flag occurs, as does the flag
  // value 2, which is neither off nor on.
  q.has_tier = in.pick<uint32_t>({0, 0, 1, 2});
  q.tier = in.pick<uint32_t>({0, 1, 2, 3, 4});
  q.graph_profile = in.pick<uint32_t>({0, 1, 2});
  q.lexical_flags = in.pick<uint32_t>({0, QE_QUERY_LAST_AS_PREFIX, 2});
  q.graph_width = in.pick<uint64_t>({0, 1, 16, UINT64_MAX});
  q.graph_extra = in.pick<uint64_t>({0, 7});
  q.has_alpha = in.pick<uint32_t>({0, 0, 1, 2});
  q.rules_enabled = in.pick<uint32_t>({0, 0, 1, 2});
  q.alpha = in.pick<double>({0.5, 0.0, 1.0, -0.5, 2.0, std::numeric_limits<double>::quiet_NaN()});
  q.has_max_rounds = in.pick<uint32_t>({0, 0, 1, 2});
  q.quoted_phrase = in.pick<uint32_t>({0, 0, 1, 2});
  q.max_rounds = in.pick<uint64_t>({0, 1, 3, 64, UINT64_MAX});
  q.identifier_token = in.pick<uint32_t>({0, 0, 1, 2});
  q.has_rarest_exact_document_frequency = in.pick<uint32_t>({0, 0, 1, 2});
  q.rarest_exact_document_frequency = in.pick<uint64_t>({0, 1, 5, UINT64_MAX});
  q.cancel_token = cancel_token(in);
  q.deadline_ns = in.pick<uint64_t>({0, 0, 0, 0, 1, 1000000000, UINT64_MAX});
}

void fill_search(Input& in, qe_search_request& s, QueryParts& parts) {
  s.abi_size = abi_size<qe_search_request>(in);
  // Unlike a query, a search gets its vector filled every time, for it has no text to fall back
  // on.
  fill_vector(in, parts, s.vector_len, s.dimension);
  s.vector = parts.vector.empty() && in.chance() ? nullptr : parts.vector.data();
  s.k = in.pick<uint64_t>({1, 3, 10, 200, 0, QE_MAX_K, QE_MAX_K + 1});
  s.max_scan_workers = in.pick<uint64_t>({0, 0, 1, 2, 64, UINT64_MAX});
  s.has_tier = in.pick<uint32_t>({0, 0, 1, 2});
  s.tier = in.pick<uint32_t>({0, 1, 2, 3, 4});
  s.graph_profile = in.pick<uint32_t>({0, 1, 2});
  s.reserved = in.pick<uint32_t>({0});
  s.graph_width = in.pick<uint64_t>({0, 1, 16, UINT64_MAX});
  s.graph_extra = in.pick<uint64_t>({0, 7});
  s.cancel_token = cancel_token(in);
  s.deadline_ns = in.pick<uint64_t>({0, 0, 0, 0, 1, 1000000000, UINT64_MAX});
}

void fill_count(Input& in, qe_count_request& c, FilterParts& filter) {
  c.abi_size = abi_size<qe_count_request>(in);
  c.filter = make_filter(in, filter);
  c.has_timestamp_range = in.pick<uint32_t>({0, 0, 1, 2});
  // Start and end are picked separately, so ranges that end before they start are tried as well.
  c.timestamp_start = in.pick<int64_t>({0, -300, -100, 500, INT64_MIN, INT64_MAX});
  c.timestamp_end = in.pick<int64_t>({0, -100, 400, 2000, INT64_MIN, INT64_MAX});
}

// ---- Calls and their results -----------------------------------------------------

void check_hits(const void* hits, uint64_t count, uint64_t k) {
  // Called after a success, when k is the value the library accepted. Hits come as an untyped
  // pointer because both query and search results pass through here, and each is copied out before
  // it is read.
  if (count > k) fail("more hits than asked for", QE_OK);
  if (count != 0 && hits == nullptr) fail("hits without records", QE_OK);
  for (uint64_t i = 0; i < count; ++i) {
    qe_query_hit hit;
    std::memcpy(&hit, static_cast<const uint8_t*>(hits) + i * sizeof hit, sizeof hit);
    // NaN compares false with everything, so a hit ranked by it could have no definite place in
    // the order.
    if (std::isnan(hit.rank_score)) fail("a hit ranked by NaN", QE_OK);
  }
}

void check_snippets(const qe_query_snippets& s, uint64_t hit_count) {
  if (s.snippet_count != hit_count) fail("snippets and hits differ in number", QE_OK);
  for (uint64_t i = 0; i < s.snippet_count; ++i) {
    const qe_snippet_record& r = s.snippets[i];
    if (!r.present) continue;
    for (uint64_t h = 0; h < r.highlight_range_count; ++h) {
      // Ranges lie flat as start and end pairs, the end exclusive. In a text of length 10, the
      // pair 7, 10 passes, while 7, 7 is empty and 7, 11 runs over.
      const uint64_t start = r.highlight_ranges[2 * h], end = r.highlight_ranges[2 * h + 1];
      if (start >= end || end > r.text_length) fail("a highlight outside its snippet", QE_OK);
    }
  }
}

void run_query(Input& in, uint64_t handle, int form) {
  Record<qe_query_request> request;
  QueryParts parts;
  fill_query(in, request.get(), parts);
  Record<qe_query_result> result;
  result.get().abi_size = abi_size<qe_query_result>(in);
  Record<qe_query_snippets> snippets;
  // Drawn for form 0 too, which does not use it, so the same input bytes build the same request in
  // all three forms.
  snippets.get().abi_size = abi_size<qe_query_snippets>(in);
  const uint64_t snippet_bytes = in.pick<uint64_t>({0, 0, 1, 24, 200, UINT64_MAX});
  qe_status s = QE_OK;
  if (form == 0) {
    s = qe_query(handle, &request.get(), &result.get());
  } else if (form == 1) {
    Record<qe_query_options> options;
    FilterParts filter;
    qe_query_options& o = options.get();
    o.abi_size = abi_size<qe_query_options>(in);
    o.filter = make_filter(in, filter);
    o.has_timestamp_range = in.pick<uint32_t>({0, 0, 1, 2});
    o.timestamp_start = in.pick<int64_t>({0, -300, -100, 500, INT64_MIN, INT64_MAX});
    o.timestamp_end = in.pick<int64_t>({0, -100, 400, 2000, INT64_MIN, INT64_MAX});
    s = qe_query_filtered(handle, &request.get(), in.below(5) == 0 ? nullptr : &o, snippet_bytes, &result.get(),
                          &snippets.get());
  } else {
    s = qe_query_with_snippets(handle, &request.get(), snippet_bytes, &result.get(), &snippets.get());
  }
  check_status("query", handle, s);
  if (s != QE_OK) return;
  check_hits(result.get().hits, result.get().hit_count, request.get().k);
  // In the filtered form a snippet_bytes of 0 asks for no snippets, so there is nothing to compare
  // with the hits. Form 2 is checked whatever the size.
  if (form == 2 || (form == 1 && snippet_bytes != 0)) {
    check_snippets(snippets.get(), result.get().hit_count);
    if (qe_query_snippets_free(&snippets.get()) != QE_OK) fail("snippets release", QE_OK);
  }
  // Freed last, because check_snippets still needs the hit count from this result.
  if (qe_query_result_free(&result.get()) != QE_OK) fail("query result release", QE_OK);
}

void run_search(Input& in, uint64_t handle, bool filtered) {
  Record<qe_search_filtered_request> request;
  QueryParts parts;
  FilterParts filter;
  qe_search_filtered_request& r = request.get();
  // The plain search request is embedded in the filtered one, so one record serves both calls; the
  // plain call is handed just the inner part.
  fill_search(in, r.search, parts);
  Record<qe_search_result> result;
  result.get().abi_size = abi_size<qe_search_result>(in);
  qe_status s = QE_OK;
  if (filtered) {
    r.abi_size = abi_size<qe_search_filtered_request>(in);
    r.filter = make_filter(in, filter);
    s = qe_search_filtered(handle, &r, &result.get());
  } else {
    s = qe_search(handle, &r.search, &result.get());
  }
  check_status("search", handle, s);
  if (s != QE_OK) return;
  check_hits(result.get().hits, result.get().hit_count, r.search.k);
  if (qe_search_result_free(&result.get()) != QE_OK) fail("search result release", QE_OK);
}

void run_count(Input& in, uint64_t handle, bool grouped) {
  FilterParts filter;
  if (!grouped) {
    Record<qe_count_request> request;
    fill_count(in, request.get(), filter);
    Record<qe_count_result> result;
    result.get().abi_size = abi_size<qe_count_result>(in);
    // A plain count has no release call to make: its result is checked by status alone.
    check_status("count", handle, qe_count(handle, &request.get(), &result.get()));
    return;
  }
  Record<qe_count_grouped_request> request;
  qe_count_grouped_request& r = request.get();
  r.abi_size = abi_size<qe_count_grouped_request>(in);
  fill_count(in, r.count, filter);
  r.group_by_attribute = in.pick<uint32_t>({1, 3, 4, 6, 0, 2, 5, 7});
  r.reserved = in.pick<uint32_t>({0});
  r.group_limit = in.pick<uint64_t>({1, 2, 100, 0, QE_MAX_COUNT_GROUPS, QE_MAX_COUNT_GROUPS + 1});
  Record<qe_count_grouped_result> result;
  result.get().abi_size = abi_size<qe_count_grouped_result>(in);
  const qe_status s = qe_count_grouped(handle, &r, &result.get());
  check_status("grouped count", handle, s);
  if (s != QE_OK) return;
  const qe_count_grouped_result& g = result.get();
  if (g.group_count > r.group_limit) fail("more groups than the limit", QE_OK);
  uint64_t total = g.null_count;
  // The groups may be cut off by group_limit, so their sum may fall short of the total but not
  // exceed it. With groups of 40 and 30, 10 nulls and a limit of 1, the sum is 40 + 10 = 50 of 80.
  for (uint64_t i = 0; i < g.group_count; ++i) total += g.groups[i].count;
  if (total > g.total_count) fail("groups count more rows than the total", QE_OK);
  if (qe_count_grouped_result_free(&result.get()) != QE_OK) fail("grouped count release", QE_OK);
}

// A scan and up to three pages after it, each with the cursor the page
// before gave.
void run_scan(Input& in, uint64_t handle, bool ordered) {
  Record<qe_scan_ordered_request> request;
  FilterParts filter;
  qe_scan_ordered_request& r = request.get();
  // An alias into the ordered request, so the cursor written after each page serves whichever of
  // the two calls is being made. The record starts zeroed, so the first page is asked for without
  // a cursor.
  qe_scan_request& scan = r.scan;
  scan.abi_size = abi_size<qe_scan_request>(in);
  scan.limit = in.pick<uint64_t>({1, 7, 50, 0, QE_MAX_DOCUMENT_SCAN_LIMIT, QE_MAX_DOCUMENT_SCAN_LIMIT + 1});
  scan.order = in.pick<uint32_t>({0, 1, 2, 3, 4, 5});
  scan.include_vector = in.pick<uint32_t>({0, 1, 2});
  scan.include_text = in.pick<uint32_t>({0, 1, 2});
  scan.include_metadata = in.pick<uint32_t>({0, 1});
  scan.include_attributes = in.pick<uint32_t>({0, 1});
  scan.has_timestamp_range = in.pick<uint32_t>({0, 0, 1, 2});
  scan.timestamp_start = in.pick<int64_t>({0, -300, -100, 500, INT64_MIN, INT64_MAX});
  scan.timestamp_end = in.pick<int64_t>({0, -100, 400, 2000, INT64_MIN, INT64_MAX});
  scan.filter = make_filter(in, filter);
  scan.cancel_token = cancel_token(in);
  scan.deadline_ns = in.pick<uint64_t>({0, 0, 0, 0, 1, UINT64_MAX});
  r.abi_size = abi_size<qe_scan_ordered_request>(in);
  r.order_attribute_id = in.pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7});
  for (int page = 0; page < 4; ++page) {
    Record<qe_scan_result> result;
    result.get().abi_size = abi_size<qe_scan_result>(in);
    const qe_status s = ordered ? qe_scan_ordered(handle, &r, &result.get()) : qe_scan(handle, &scan, &result.get());
    check_status("scan", handle, s);
    if (s != QE_OK) return;
    const qe_scan_result& got = result.get();
    if (got.row_count > scan.limit) fail("a page longer than its limit", QE_OK);
    // This and the cursor fields are read before the result is released, and the release comes
    // before the return, so the last page is freed too.
    const bool more = got.has_next_cursor != 0;
    // The cursor is mostly handed back as given and now and then altered: a generation of 0 or one
    // too high, a start one further, a phase swapped between 0 and 1. A refusal of such a cursor
    // is fine and ends the scan.
    scan.cursor_generation = in.pick<uint64_t>({got.generation, got.generation, got.generation, 0, got.generation + 1});
    std::memcpy(scan.cursor_segment_id, got.next_cursor_segment_id, sizeof scan.cursor_segment_id);
    scan.cursor_start = in.pick<uint32_t>({got.next_cursor_start, got.next_cursor_start, got.next_cursor_start + 1});
    scan.cursor_phase = in.pick<uint32_t>({got.next_cursor_phase, got.next_cursor_phase, 1 - got.next_cursor_phase});
    r.cursor_order = in.pick<uint32_t>({scan.order, scan.order, 0, 3});
    r.cursor_order_attribute_id = in.pick<uint32_t>({r.order_attribute_id, r.order_attribute_id, 0});
    if (qe_scan_result_free(&result.get()) != QE_OK) fail("scan result release", QE_OK);
    if (!more) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first input pays for building the store. The calls made below only read it, so an input
  // meets the same rows whatever ran before it.
  const uint64_t handle = the_store().handle;
  Input in(data, size);
  // The first byte picks the call, modulo 8. An empty input reads as zeros and so becomes a plain
  // query; 7 leads to a scan, whose next byte chooses between plain and ordered.
  switch (in.below(8)) {
    case 0: run_query(in, handle, 0); break;
    case 1: run_query(in, handle, 1); break;
    case 2: run_query(in, handle, 2); break;
    case 3: run_search(in, handle, false); break;
    case 4: run_search(in, handle, true); break;
    case 5: run_count(in, handle, false); break;
    case 6: run_count(in, handle, true); break;
    default: run_scan(in, handle, in.chance()); break;
  }
  return 0;
}
