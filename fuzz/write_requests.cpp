// Fuzzes the write calls through the C interface: upserts and deletes, plain
// and conditional, with seals, maintenance cycles and reopens between them,
// against one store per process (made afresh every few hundred inputs).
// Each input is one call. Its documents' ids come from a set of eight; every
// other field (revisions, timestamps, vectors of any f32 bits, texts and
// metadata of any bytes, attribute values of any column and type, conditions,
// abi sizes) comes from the input.
//
// Every id is read before and after the call. A refusal must change nothing;
// a success must leave each id of the call either as it was or as one of the
// call's documents for it, read back exactly (vector bits, text, metadata,
// revision, timestamp and attribute values), and every other id as it was.
// A delete that succeeds leaves its ids without a live document.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "c_interface_support.h"

namespace {

using namespace qe_fuzz;

constexpr uint64_t kIds = 8;
constexpr int kInputsPerStore = 400;

struct Store {
  std::string root;
  uint64_t handle = 0;
  int inputs = 0;
};

void close_store(Store& store) {
  if (store.handle != 0) qe_close(store.handle);
  store.handle = 0;
  std::error_code ignored;
  if (!store.root.empty()) std::filesystem::remove_all(store.root, ignored);
}

Store& the_store() {
  static Store* store = [] {
    auto* made = new Store;
    std::atexit([] { close_store(the_store()); });
    return made;
  }();
  if (store->handle == 0 || store->inputs == kInputsPerStore) {
    close_store(*store);
    store->root = make_scratch_root("qe-fuzz-write");
    store->handle = open_fuzz_store(store->root);
    store->inputs = 0;
  }
  ++store->inputs;
  return *store;
}

uint64_t id_high(uint64_t i) { return i % 2; }
uint64_t id_low(uint64_t i) { return i / 2 + 1; }

// ---- What a document reads back as ------------------------------------------

// An attribute value in a comparable form: its type and payload bytes.
std::string value_key(const qe_attribute_value& v) {
  std::string out(1, static_cast<char>(v.value_type));
  auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  switch (v.value_type) {
    case 1: put(&v.u64_value, 8); break;
    case 2: put(&v.i64_value, 8); break;
    case 3: put(&v.f64_value, 8); break;
    case 4: out += v.bool_value != 0 ? '1' : '0'; break;
    case 5: if (v.string_length != 0) put(v.string_bytes, v.string_length); break;
    case 6: put(&v.u64_value, 8); put(&v.i64_value, 8); break;
    default: break;
  }
  return out;
}

// A live document as the store gives it back, or as a write asked for it.
struct Doc {
  uint64_t revision = 0;
  int64_t timestamp = 0;
  std::string vector, text, metadata;
  std::map<uint32_t, std::string> attributes;  // column to value_key; nulls left out
  bool operator==(const Doc&) const = default;
};
using State = std::vector<std::optional<Doc>>;  // per id, none without a live document

State read_state(uint64_t handle) {
  std::vector<uint64_t> words;
  for (uint64_t i = 0; i < kIds; ++i) words.insert(words.end(), {id_high(i), id_low(i)});
  qe_get_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = kIds;
  request.include_vector = request.include_text = request.include_metadata = request.include_attributes = 1;
  qe_get_result result{};
  result.abi_size = sizeof result;
  if (const qe_status s = qe_get(handle, &request, &result); s != QE_OK) fail("get", s, handle);
  State state(kIds);
  for (uint64_t i = 0; i < kIds; ++i) {
    const qe_get_document& d = result.documents[i];
    if (!d.found) continue;
    Doc doc;
    doc.revision = d.version_field_0;
    doc.timestamp = static_cast<int64_t>(d.version_field_1);
    if (d.vector_length != 0) doc.vector.assign(reinterpret_cast<const char*>(d.vector), d.vector_length * sizeof(float));
    doc.text.assign(d.text == nullptr ? "" : d.text, d.text_length);
    doc.metadata.assign(d.metadata == nullptr ? "" : d.metadata, d.metadata_length);
    for (uint64_t a = 0; a < d.attribute_count; ++a)
      if (d.attributes[a].value_type != 0) doc.attributes[d.attributes[a].column_id] = value_key(d.attributes[a]);
    state[i] = std::move(doc);
  }
  qe_get_result_free(&result);
  return state;
}

// ---- Requests made from the input ------------------------------------------

const char* const kWords[] = {"apple", "river", "stone", "cloud", "maple", "tiger", "ÉCOLE", "naïve", "42"};

struct Batch {
  std::vector<uint64_t> ids;  // indexes into the id set
  std::vector<float> vectors;
  std::vector<std::string> texts, metadata;
  std::vector<std::vector<qe_attribute_value>> values;
  std::vector<qe_upsert_document> documents;
  std::vector<qe_revision_condition> conditions;
  std::vector<uint64_t> words;
};

// A value for `column` mostly, so that a document's values name distinct
// columns.
qe_attribute_value attribute_value(Input& in, uint32_t column) {
  qe_attribute_value v{};
  v.column_id = in.pick<uint32_t>({column, 1, 2, 3, 4, 5, 6, 0, 7});
  // Mostly the column's own type, so that documents with values get written.
  static const uint32_t kColumnTypes[] = {0, 2, 3, 5, 5, 4, 1, 0};
  v.value_type = in.pick<uint32_t>({kColumnTypes[v.column_id % 8], 0, 1, 2, 3, 4, 5, 6, 7});
  v.u64_value = in.pick<uint64_t>({in.below(9), 0, UINT64_MAX});
  v.i64_value = in.pick<int64_t>({static_cast<int64_t>(in.below(9)) - 4, INT64_MIN, INT64_MAX});
  v.f64_value = in.pick<double>({static_cast<double>(in.below(9)) / 4, -0.0, 1e308,
                                 std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()});
  v.bool_value = in.pick<uint32_t>({0, 1, 2});
  if (v.value_type == 5 || in.below(8) == 0) {
    static const char kOdd[] = {'r', 'e', 'd', '\0', '\xff', 'x'};
    if (in.below(4) != 0) {
      v.string_bytes = kStrings[in.below(std::size(kStrings))];
      v.string_length = std::strlen(v.string_bytes);
    } else {
      v.string_length = in.below(sizeof kOdd + 1);
      v.string_bytes = v.string_length == 0 && in.chance() ? nullptr : kOdd;
    }
  }
  return v;
}

std::string text_of(Input& in) {
  if (in.below(8) == 0) return std::string(in.bytes(64));
  std::string text;
  for (uint64_t n = in.below(5); n > 0; --n) text += std::string(kWords[in.below(std::size(kWords))]) + " ";
  return text;
}

// One to four documents of ids from the set.
void make_documents(Input& in, Batch& b) {
  const size_t count = 1 + in.below(4);
  b.ids.resize(count);
  b.texts.resize(count);
  b.metadata.resize(count);
  b.values.resize(count);
  b.vectors.assign(count * 8, 0.0f);
  b.documents.resize(count);
  for (size_t i = 0; i < count; ++i) {
    b.ids[i] = in.below(kIds);
    b.texts[i] = text_of(in);
    b.metadata[i] = in.pick<uint8_t>({0, 1, 2}) == 0 ? "" : in.chance() ? "{\"k\":1}" : std::string(in.bytes(16));
    const auto first_column = static_cast<uint32_t>(in.below(6));
    for (uint32_t n = static_cast<uint32_t>(in.below(4)); n > 0; --n)
      b.values[i].push_back(attribute_value(in, 1 + (first_column + n) % 6));
    const uint64_t length = std::min<uint64_t>(in.pick<uint64_t>({kDims, 0, kDims - 1, kDims + 1}), 8);
    for (uint64_t d = 0; d < length; ++d)
      b.vectors[i * 8 + d] = in.below(4) != 0 ? static_cast<float>(in.below(9)) - 4.0f : in.raw<float>();
    qe_upsert_document& r = b.documents[i];
    r = qe_upsert_document{};
    r.abi_size = in.pick<uint32_t>({sizeof r, 0, sizeof r - 8});
    r.document.abi_size = in.pick<uint32_t>({sizeof r.document, 0, sizeof r.document - 8, sizeof r.document + 8});
    r.document.doc_id_high = id_high(b.ids[i]);
    r.document.doc_id_low = id_low(b.ids[i]);
    r.document.revision = in.pick<uint64_t>({1 + in.below(6), 0, UINT64_MAX, UINT64_MAX - 1});
    r.document.timestamp = in.pick<int64_t>({static_cast<int64_t>(in.below(100)), -7, INT64_MIN, INT64_MAX});
    r.document.vector = length == 0 && in.chance() ? nullptr : b.vectors.data() + i * 8;
    r.document.vector_len = length;
    r.document.metadata = reinterpret_cast<const uint8_t*>(b.metadata[i].data());
    r.document.metadata_len = b.metadata[i].size();
    r.document.text = b.texts[i].empty() && in.chance() ? nullptr : b.texts[i].data();
    r.document.text_len = b.texts[i].size();
    r.attributes = b.values[i].empty() && in.chance() ? nullptr : b.values[i].data();
    r.attribute_count = b.values[i].size();
  }
}

void make_conditions(Input& in, Batch& b, size_t count) {
  b.conditions.resize(count);
  for (qe_revision_condition& c : b.conditions) {
    c.kind = in.pick<uint32_t>({0, 1, 2, 3});
    c.reserved = in.pick<uint32_t>({0});
    c.revision = c.kind == 1 ? in.pick<uint64_t>({1 + in.below(6), 0, UINT64_MAX}) : in.pick<uint64_t>({0, 1});
  }
}

// What a document of an upsert reads back as when it is stored.
Doc written(const qe_upsert_document& r) {
  Doc doc;
  doc.revision = r.document.revision;
  doc.timestamp = r.document.timestamp;
  if (r.document.vector_len != 0)
    doc.vector.assign(reinterpret_cast<const char*>(r.document.vector), r.document.vector_len * sizeof(float));
  doc.text.assign(r.document.text == nullptr ? "" : r.document.text, r.document.text_len);
  doc.metadata.assign(reinterpret_cast<const char*>(r.document.metadata), r.document.metadata_len);
  for (uint64_t a = 0; a < r.attribute_count; ++a) {
    const qe_attribute_value& v = r.attributes[a];
    if (v.value_type != 0) doc.attributes[v.column_id] = value_key(v);
  }
  return doc;
}

// ---- The calls -----------------------------------------------------------------

void check_unchanged_except(const State& before, const State& after, const std::vector<uint64_t>& touched) {
  for (uint64_t i = 0; i < kIds; ++i)
    if (std::find(touched.begin(), touched.end(), i) == touched.end() && before[i] != after[i])
      fail("a write changed a document it did not name", QE_OK);
}

void run_upsert(Input& in, uint64_t handle, bool conditional) {
  Batch b;
  make_documents(in, b);
  Record<qe_upsert_conditional_request> request;
  qe_upsert_conditional_request& c = request.get();
  qe_upsert_request& u = c.upsert;
  u.abi_size = abi_size<qe_upsert_request>(in);
  u.documents = b.documents.data();
  u.document_count = std::min<uint64_t>(in.pick<uint64_t>({b.documents.size(), 0, b.documents.size() - 1}),
                                        b.documents.size());
  u.dimension = in.pick<uint64_t>({kDims, 0, kDims + 1});
  if (conditional) {
    make_conditions(in, b, b.documents.size());
    c.abi_size = abi_size<qe_upsert_conditional_request>(in);
    c.conditions = b.conditions.data();
    c.condition_count = in.pick<uint64_t>({u.document_count, b.conditions.size() - 1});
    c.condition_count = std::min<uint64_t>(c.condition_count, b.conditions.size());
  }
  Record<qe_write_result> result;
  result.get().abi_size = abi_size<qe_write_result>(in);
  Record<qe_revision_conflict> conflict;
  conflict.get().abi_size = abi_size<qe_revision_conflict>(in);
  const State before = read_state(handle);
  const qe_status s = conditional ? qe_upsert_conditional(handle, &c, &result.get(), &conflict.get())
                                  : qe_upsert(handle, &u, &result.get());
  check_status("upsert", handle, s);
  const State after = read_state(handle);
  if (s != QE_OK) {
    if (after != before) fail("a refused upsert changed the store", s);
    return;
  }
  const std::vector<uint64_t> named(b.ids.begin(), b.ids.begin() + u.document_count);
  check_unchanged_except(before, after, named);
  for (uint64_t i : named) {
    if (after[i] == before[i]) continue;
    bool one_of_them = false;
    for (uint64_t j = 0; j < u.document_count; ++j)
      one_of_them |= b.ids[j] == i && after[i] && *after[i] == written(b.documents[j]);
    if (!one_of_them) fail("an upsert left a document that is neither the old one nor one it wrote", s);
  }
}

void run_delete(Input& in, uint64_t handle, bool conditional) {
  Batch b;
  const size_t count = 1 + in.below(4);
  for (size_t i = 0; i < count; ++i) {
    b.ids.push_back(in.below(kIds));
    b.words.insert(b.words.end(), {id_high(b.ids.back()), id_low(b.ids.back())});
  }
  Record<qe_delete_conditional_request> request;
  qe_delete_conditional_request& c = request.get();
  qe_delete_request& d = c.delete_request;
  d.abi_size = abi_size<qe_delete_request>(in);
  d.ids = b.words.data();
  d.id_count = std::min<uint64_t>(in.pick<uint64_t>({count, 0, count - 1}), count);
  if (conditional) {
    make_conditions(in, b, count);
    c.abi_size = abi_size<qe_delete_conditional_request>(in);
    c.conditions = b.conditions.data();
    c.condition_count = std::min<uint64_t>(in.pick<uint64_t>({d.id_count, count - 1}), count);
  }
  Record<qe_write_result> result;
  result.get().abi_size = abi_size<qe_write_result>(in);
  Record<qe_revision_conflict> conflict;
  conflict.get().abi_size = abi_size<qe_revision_conflict>(in);
  const State before = read_state(handle);
  const qe_status s = conditional ? qe_delete_conditional(handle, &c, &result.get(), &conflict.get())
                                  : qe_delete(handle, &d, &result.get());
  check_status("delete", handle, s);
  const State after = read_state(handle);
  if (s != QE_OK) {
    if (after != before) fail("a refused delete changed the store", s);
    return;
  }
  const std::vector<uint64_t> named(b.ids.begin(), b.ids.begin() + d.id_count);
  check_unchanged_except(before, after, named);
  for (uint64_t i : named)
    if (after[i]) fail("a deleted document is still live", s);
}

// Sealing, maintenance and a reopen change how the documents are stored,
// never what they read as.
void run_lifecycle(Input& in, Store& store) {
  const State before = read_state(store.handle);
  switch (in.below(3)) {
    case 0:
      seal_fuzz_store(store.handle);
      break;
    case 1: {
      qe_maintain_request request{sizeof request, 0, in.pick<uint64_t>({1000000000, 1}), in.pick<uint64_t>({1 << 20, 1})};
      qe_maintain_result result{};
      result.abi_size = sizeof result;
      check_status("maintain", store.handle, qe_maintain(store.handle, &request, &result));
      break;
    }
    default:
      if (const qe_status s = qe_close(store.handle); s != QE_OK) fail("close", s, store.handle);
      store.handle = open_fuzz_store(store.root);
      break;
  }
  if (read_state(store.handle) != before) fail("sealing, maintenance or a reopen changed a document", QE_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store& store = the_store();
  Input in(data, size);
  switch (in.below(16)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: run_upsert(in, store.handle, false); break;
    case 7: case 8: run_upsert(in, store.handle, true); break;
    case 9: case 10: run_delete(in, store.handle, false); break;
    case 11: run_delete(in, store.handle, true); break;
    default: run_lifecycle(in, store); break;
  }
  return 0;
}
