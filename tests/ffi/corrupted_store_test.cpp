// Damaged store files, seen through the C interface. A store holding the
// kinds of file its public calls write is built once: sealed segments with
// text, metadata, every attribute type and dead rows, upserts and deletes
// left in the log, a pending purge intent, the manifest and the lock files.
// Each round copies it, damages one file one way (a flipped byte, a few
// flipped bits, a truncation, a zeroed range, appended garbage, or the file
// deleted) and opens the copy read-only, then read-write (reading
// everything, running one maintenance cycle and a seal), then read-only
// again.
//
// What may come of it: nothing crashes or hangs, every call that fails gives
// an error status and a message, and every call that succeeds returns the
// documents as they were acknowledged, whole. Every log frame
// carries a checksum and so does every segment region (verified by queries
// here, with query checksums on), so a damaged file never serves other
// contents. Nor is anything lost, except where the damaged file is the log:
// a log cut short keeps only its first records, so the store may be as it
// was after any prefix of the writes since the last seal; a sealed version
// that a lost record replaced or deleted may then be gone too, since the
// segment file that marks it dead was written with the record.
//
// The seed is random; QE_CORRUPT_SEED repeats a run and QE_CORRUPT_ROUNDS
// sets the number of rounds (default 30). QE_CORRUPT_LARGE=1 or 2 adds a
// segment of 30,000 rows and a maintenance checkpoint, of its graph build
// (1) or of the first refinement pass of its graph (2); it makes a round
// about a second slower under the sanitizers, and 2 takes some 20 seconds
// more to build the graph.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "c_store_fixture.h"
#include "ffi_test_support.h"
#include "qe.h"
#include "segment/file_system.h"
#include "segment/query_checksums.h"
#include "segment/schema.h"
#include "store/deletes.h"
#include "store/purge_admission.h"
#include "store/seal.h"
#include "store/store.h"
#include "store/upsert.h"
#include "tier/maintenance_cycle.h"

namespace qe::test {
namespace {

namespace stdfs = std::filesystem;

// id -> live revision
using Live = std::map<uint64_t, uint64_t>;

constexpr uint64_t kSmallIds = 48;  // 1 to 48: text, metadata and every attribute type
constexpr uint64_t kBigFirst = 100000, kBigRows = 30000;  // enough rows for a graph
constexpr uint32_t kDims = 4;

bool is_small(uint64_t id) { return id <= kSmallIds; }

// What the upsert of `id` at `revision` writes.
std::vector<float> vector_of(uint64_t id, uint64_t revision) {
  return {float(id % 97) / 8.0f, float(id % 89) / 8.0f, float(revision), float(id % 13) / 4.0f};
}
int64_t timestamp_of(uint64_t id, uint64_t revision) { return int64_t(id * 10 + revision); }
bool has_word(uint64_t id, uint64_t revision) { return is_small(id) && (id + revision) % 2 == 0; }
std::string text_of(uint64_t id, uint64_t revision) {
  if (!is_small(id)) return "";
  return "note " + std::to_string(id) + " revision " + std::to_string(revision) +
         (has_word(id, revision) ? " quokka" : " wombat");
}
std::string metadata_of(uint64_t id, uint64_t revision) {
  return is_small(id) ? "{\"id\":" + std::to_string(id) + ",\"rev\":" + std::to_string(revision) + "}" : "";
}
std::vector<AttributeValue> attributes_of(uint64_t id, uint64_t revision) {
  std::vector<AttributeValue> a{{1, TypedValue(uint64_t{id * 100 + revision})}};
  if (!is_small(id)) return a;
  a.push_back({2, TypedValue(-int64_t(id * revision))});
  a.push_back({3, TypedValue(double(id) + double(revision) / 4)});
  a.push_back({4, TypedValue((id + revision) % 2 == 0)});
  a.push_back({5, TypedValue("tag" + std::to_string(id % 3))});
  if (id % 4 != 0) a.push_back({6, TypedValue("raw " + std::to_string(id) + " " + std::to_string(revision))});
  a.push_back({7, TypedValue(doc_id_from_halves(revision, id))});
  return a;
}

WriteDocument document(uint64_t id, uint64_t revision) {
  WriteDocument d;
  d.record.id = doc_id_from_halves(0, id);
  d.record.revision = revision;
  d.record.vector = vector_of(id, revision);
  d.record.timestamp = timestamp_of(id, revision);
  if (is_small(id)) {
    const std::string text = text_of(id, revision);
    d.record.text = Bytes(text.begin(), text.end());
    d.record.metadata = metadata_of(id, revision);
  }
  d.record.attributes = attributes_of(id, revision);
  d.record.attributes_given = true;
  return d;
}

// The C form of attributes_of, as qe_get and qe_scan return it.
std::string describe_attributes(const qe_attribute_value* values, uint64_t count) {
  std::string out;
  for (uint64_t i = 0; i < count; ++i) {
    const qe_attribute_value& v = values[i];
    out += std::to_string(v.column_id) + ":" + std::to_string(v.value_type) + "=";
    switch (v.value_type) {
      case 1: out += std::to_string(v.u64_value); break;
      case 2: out += std::to_string(v.i64_value); break;
      case 3: out += std::to_string(std::bit_cast<uint64_t>(v.f64_value)); break;
      case 4: out += std::to_string(v.bool_value); break;
      case 5: out += std::string(v.string_bytes ? v.string_bytes : "", v.string_length); break;
      case 6: out += std::to_string(v.u64_value) + "/" + std::to_string(v.i64_value); break;
      default: out += "?"; break;
    }
    out += ";";
  }
  return out;
}
std::string describe_attributes(const std::vector<AttributeValue>& attributes) {
  std::string out;
  for (const AttributeValue& a : attributes) {
    qe_attribute_value v{};
    v.column_id = a.column_id;
    std::visit(
        [&v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, uint64_t>) {
            v.value_type = 1;
            v.u64_value = x;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            v.value_type = 2;
            v.i64_value = x;
          } else if constexpr (std::is_same_v<T, double>) {
            v.value_type = 3;
            v.f64_value = x;
          } else if constexpr (std::is_same_v<T, bool>) {
            v.value_type = 4;
            v.bool_value = x;
          } else if constexpr (std::is_same_v<T, std::string>) {
            v.value_type = 5;
            v.string_bytes = x.data();
            v.string_length = x.size();
          } else {
            v.value_type = 6;
            v.u64_value = doc_id_low(x);
            v.i64_value = int64_t(doc_id_high(x));
          }
        },
        a.value);
    out += describe_attributes(&v, 1);
  }
  return out;
}

uint64_t id_of(const qe_get_document& d) {
  uint64_t high, low;
  std::memcpy(&high, d.doc_id, 8);
  std::memcpy(&low, d.doc_id + 8, 8);
  return high == 0 ? low : UINT64_MAX;
}

// What a returned document differs in from what its revision's upsert wrote
// (empty when nothing).
std::string difference(const qe_get_document& d) {
  const uint64_t id = id_of(d), revision = d.version_field_0;
  std::string diff;
  if (id == UINT64_MAX) return "an id never written";
  if (int64_t(d.version_field_1) != timestamp_of(id, revision)) diff += " timestamp";
  if (std::vector<float>(d.vector, d.vector + d.vector_length) != vector_of(id, revision)) diff += " vector";
  if (std::string(d.text ? d.text : "", d.text_length) != text_of(id, revision)) diff += " text";
  if (std::string(d.metadata ? d.metadata : "", d.metadata_length) != metadata_of(id, revision)) diff += " metadata";
  if (describe_attributes(d.attributes, d.attribute_count) != describe_attributes(attributes_of(id, revision)))
    diff += " attributes";
  return diff;
}

double squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum;
}

// ---- the store and what was acknowledged ----

// The store as its writes left it: the live documents after the last seal
// and after each write since, and the ids each of those writes touched.
struct Reference {
  std::vector<Live> states;                 // [0]: at the last seal; back(): now
  std::vector<std::set<uint64_t>> touched;  // one per write since the last seal
  std::set<std::pair<uint64_t, uint64_t>> written;  // every (id, revision) ever acknowledged

  const Live& now() const { return states.back(); }

  // Whether `found` is what the store may hold: everything, or, when the log
  // was damaged, the state after some prefix of the writes since the last
  // seal, without sealed versions that a lost write replaced or deleted.
  bool allows(const Live& found, bool log_damaged) const {
    if (found == now()) return true;
    if (!log_damaged) return false;
    for (size_t k = 0; k < states.size(); ++k) {
      std::set<uint64_t> kept, lost;
      for (size_t w = 0; w < touched.size(); ++w) (w < k ? kept : lost).insert(touched[w].begin(), touched[w].end());
      std::set<uint64_t> ids;
      for (const Live* live : {&found, &states[k]})
        for (const auto& [id, revision] : *live) ids.insert(id);
      bool matches = true;
      for (uint64_t id : ids) {
        auto f = found.find(id), e = states[k].find(id);
        if (f != found.end() && e != states[k].end() && f->second == e->second) continue;
        const bool sealed_and_lost = states[0].contains(id) && !kept.contains(id) && lost.contains(id);
        if (f == found.end() && sealed_and_lost) continue;
        matches = false;
        break;
      }
      if (matches) return true;
    }
    return false;
  }
};

class StoreBuilder {
 public:
  explicit StoreBuilder(const std::string& path) {
    auto schema = validate_column_definitions({{"u", 1, ColumnType::U64, true},
                                               {"i", 2, ColumnType::I64, true},
                                               {"f", 3, ColumnType::F64, true},
                                               {"b", 4, ColumnType::Bool, true},
                                               {"d", 5, ColumnType::DictionaryString, true},
                                               {"r", 6, ColumnType::RawString, true},
                                               {"id", 7, ColumnType::Id128, true}});
    EXPECT_TRUE(schema.ok());
    OpenOptions options = set_open_requested_schema(OpenOptions{}, schema.value());
    options.declared_epoch = make_fixed_epoch_identity("m", kDims, 0);
    auto opened = open_store(path, std::move(options), shared_os_file_system(), create_system_clock());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) store_ = std::move(opened).value();
    reference_.states.emplace_back();
  }

  bool ok() const { return store_ != nullptr && !::testing::Test::HasFailure(); }

  void upsert(const std::vector<uint64_t>& ids, uint64_t revision) {
    WriteRequest request{read_stamped_epoch_identity(*store_), {}};
    for (uint64_t id : ids) request.documents.push_back(document(id, revision));
    auto written = upsert_documents(*store_, std::move(request));
    ASSERT_TRUE(written.ok()) << written.error().message();
    Live live = reference_.now();
    for (uint64_t id : ids) {
      live[id] = revision;
      reference_.written.insert({id, revision});
    }
    record(live, ids);
  }
  void remove(const std::vector<uint64_t>& ids) {
    std::vector<DocId> doc_ids;
    for (uint64_t id : ids) doc_ids.push_back(doc_id_from_halves(0, id));
    auto deleted = delete_documents(*store_, doc_ids, {});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    Live live = reference_.now();
    for (uint64_t id : ids) live.erase(id);
    record(live, ids);
  }
  void seal() {
    auto sealed = seal_active_segment(*store_, nullptr, *store_->file_system);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    reference_.states = {reference_.now()};
    reference_.touched.clear();
  }
  void maintain(uint64_t work_budget) {
    auto cycle = run_tier_maintenance_cycle(*store_, 600, 0, work_budget);
    ASSERT_TRUE(cycle.ok()) << cycle.error().message();
  }
  // Admits a purge and leaves it pending: the next writable open carries it
  // out. Purging only deleted ids leaves what reads see as it is.
  void admit_purge(const std::vector<uint64_t>& deleted_ids) {
    std::vector<DocId> doc_ids;
    for (uint64_t id : deleted_ids) {
      ASSERT_FALSE(reference_.now().contains(id));
      doc_ids.push_back(doc_id_from_halves(0, id));
    }
    auto admitted = admit_purge_request(*store_, doc_ids);
    ASSERT_TRUE(admitted.ok()) << admitted.error().message();
    ASSERT_FALSE(admitted->nothing_to_purge);
  }
  Reference close() {
    EXPECT_TRUE(store_->close_store().ok());
    store_.reset();
    return reference_;
  }

 private:
  void record(Live live, const std::vector<uint64_t>& ids) {
    reference_.states.push_back(std::move(live));
    reference_.touched.emplace_back(ids.begin(), ids.end());
  }

  std::unique_ptr<Store> store_;
  Reference reference_;
};

std::vector<uint64_t> id_range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// With `large` (1 or 2), 30,000 rows come first, enough for a graph, and
// maintenance stops in the graph build of their segment (1) or, the graph
// built, in its first refinement pass (2), leaving that step's checkpoint.
Reference build_store(const std::string& path, int large) {
  StoreBuilder b(path);
  if (!b.ok()) return {};
  if (large != 0) {
    for (uint64_t first = kBigFirst; first < kBigFirst + kBigRows; first += 5000)
      b.upsert(id_range(first, first + 4999), 1);
    // Before the seal: a sealed mutation would rewrite the segment without
    // its graph, under an id the checkpoint does not name.
    b.remove({kBigFirst + 5});
    b.upsert({kBigFirst + 10}, 2);
    b.seal();
    b.maintain(uint64_t{1} << (large == 1 ? 16 : 24));
  }
  b.upsert(id_range(1, 24), 1);
  b.seal();
  // Replaced and deleted sealed rows.
  b.upsert(id_range(25, 40), 1);
  b.upsert({3, 4, 5}, 2);
  b.remove({6, 7});
  b.seal();
  // Left in the log: new documents, new revisions and deletes of sealed and
  // unsealed ones.
  b.upsert(id_range(41, 48), 1);
  b.upsert({26}, 2);
  b.remove({27});
  b.upsert({3}, 3);
  b.remove({42});
  b.upsert({44, 8}, 2);
  b.admit_purge({6, 7});
  return b.ok() ? b.close() : Reference{};
}

// ---- one round ----

// The damage a round does to one file.
struct Damage {
  enum Kind { FlipByte, FlipBits, Truncate, Zero, Append, Remove } kind = FlipByte;
  std::string file;
  uint64_t size = 0;      // of the file before
  uint64_t offset = 0;    // or the new length of a truncation
  uint64_t length = 0;    // of a zeroed range
  std::vector<std::pair<uint64_t, uint8_t>> xors;  // offset, mask
  std::vector<uint8_t> garbage;

  std::string describe() const {
    std::string out = file + " (" + std::to_string(size) + " bytes): ";
    char hex[8];
    switch (kind) {
      case FlipByte:
      case FlipBits:
        out += kind == FlipByte ? "byte flipped" : "bits flipped";
        for (auto [at, mask] : xors) {
          std::snprintf(hex, sizeof hex, "%02x", mask);
          out += " at " + std::to_string(at) + " (xor 0x" + hex + ")";
        }
        return out;
      case Truncate: return out + "truncated to " + std::to_string(offset);
      case Zero: return out + std::to_string(length) + " bytes zeroed at " + std::to_string(offset);
      case Append:
        out += std::to_string(garbage.size()) + " bytes appended:";
        for (uint8_t g : garbage) {
          std::snprintf(hex, sizeof hex, " %02x", g);
          out += hex;
        }
        return out;
      case Remove: return out + "deleted";
    }
    return out;
  }

  void apply(const std::string& directory) const {
    const std::string path = directory + "/" + file;
    if (kind == Remove) {
      stdfs::remove(path);
      return;
    }
    if (kind == Truncate) {
      stdfs::resize_file(path, offset);
      return;
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << path;
    if (kind == Append) {
      f.seekp(0, std::ios::end);
      f.write(reinterpret_cast<const char*>(garbage.data()), std::streamsize(garbage.size()));
      return;
    }
    if (kind == Zero) {
      const std::vector<char> zeros(length, 0);
      f.seekp(std::streamoff(offset));
      f.write(zeros.data(), std::streamsize(length));
      return;
    }
    for (auto [at, mask] : xors) {
      char c;
      f.seekg(std::streamoff(at));
      f.get(c);
      f.seekp(std::streamoff(at));
      f.put(char(uint8_t(c) ^ mask));
    }
  }
};

// Offsets anywhere, near either end (headers, directories, checksums, the
// log's last frames), or at a byte that is not zero: data rather than the
// padding between segment regions.
uint64_t pick_offset(std::mt19937& rng, const std::vector<uint8_t>& bytes) {
  const uint64_t size = bytes.size(), edge = std::min<uint64_t>(size, 512);
  switch (rng() % 4) {
    case 0: return rng() % edge;
    case 1: return size - 1 - rng() % edge;
    case 2: return std::uniform_int_distribution<uint64_t>(0, size - 1)(rng);
  }
  std::vector<uint64_t> data;
  for (uint64_t i = 0; i < size; ++i)
    if (bytes[i] != 0) data.push_back(i);
  return data.empty() ? rng() % size : data[rng() % data.size()];
}

Damage pick_damage(std::mt19937& rng, const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : stdfs::directory_iterator(directory))
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  Damage d;
  d.file = files[rng() % files.size()];
  std::ifstream in(directory + "/" + d.file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  d.size = bytes.size();
  d.kind = d.size == 0 ? (rng() % 2 ? Damage::Append : Damage::Remove) : Damage::Kind(rng() % 6);
  switch (d.kind) {
    case Damage::FlipByte:
      d.xors.push_back({pick_offset(rng, bytes), uint8_t(1 + rng() % 255)});
      break;
    case Damage::FlipBits: {
      const uint64_t at = pick_offset(rng, bytes);
      for (uint32_t i = 0, n = 2 + rng() % 3; i < n; ++i)
        d.xors.push_back({std::min(d.size - 1, at + rng() % 8), uint8_t(1u << (rng() % 8))});
      break;
    }
    case Damage::Truncate: d.offset = pick_offset(rng, bytes); break;
    case Damage::Zero:
      d.offset = pick_offset(rng, bytes);
      d.length = 1 + rng() % std::min<uint64_t>(d.size - d.offset, 4096);
      break;
    case Damage::Append:
      d.garbage.resize(1 + rng() % 64);
      for (uint8_t& g : d.garbage) g = uint8_t(rng());
      break;
    case Damage::Remove: break;
  }
  return d;
}

// The C epoch record of make_fixed_epoch_identity("m", kDims, 0).
qe_epoch_request store_epoch() {
  qe_epoch_request e{};
  e.abi_size = sizeof e;
  for (qe_model_descriptor* d : {&e.document_model, &e.query_model}) {
    d->model_id = "m";
    d->model_id_length = 1;
    d->model_version = "1";
    d->model_version_length = 1;
    d->dims = kDims;
    d->runtime = 3;
    d->compute_units = 1;
  }
  return e;
}

// Every round's calls and checks. Failed calls must say why; what succeeds
// must be acknowledged data.
class RoundReader {
 public:
  RoundReader(const Reference& reference, bool log_damaged, std::mt19937& rng)
      : reference_(reference), log_damaged_(log_damaged), rng_(rng) {}

  // Opens `path` (0 on a failure, which must come with a message).
  uint64_t open(const std::string& path, uint32_t access_mode) {
    qe_open_request request{};
    request.abi_size = sizeof request;
    request.path = path.c_str();
    request.path_length = path.size();
    request.access_mode = access_mode;
    request.memory_budget = request.temporary_memory_budget = UINT64_MAX;
    const qe_epoch_request epoch = store_epoch();
    uint64_t handle = 0;
    const qe_status status = qe_open_with_epoch(&request, &epoch, &handle);
    failed("open", status, 0);
    return status == QE_OK ? handle : 0;
  }

  // Reads the store through every read export; the documents a full scan
  // found, unless it failed.
  std::optional<Live> read(uint64_t handle) {
    const std::optional<Live> found = scan(handle);
    if (found && !reference_.allows(*found, log_damaged_))
      ADD_FAILURE() << "the documents found are not what was acknowledged: " << summary(*found);
    // What the other reads must agree with: the scan's documents, or, when
    // the scan failed and the log is whole, the acknowledged ones.
    const Live* live = found ? &*found : log_damaged_ ? nullptr : &reference_.now();
    count(handle, live);
    get(handle, live);
    search(handle, live, true);
    search(handle, live, false);
    text_query(handle, live);
    return found;
  }

  void maintain_and_seal(uint64_t handle) {
    qe_maintain_request m{sizeof(qe_maintain_request), 0, 60'000'000'000, uint64_t{1} << 16};
    qe_maintain_result mr{};
    mr.abi_size = sizeof mr;
    failed("maintain", qe_maintain(handle, &m, &mr), handle);
    qe_seal_request s{sizeof(qe_seal_request), 0, 0};
    qe_seal_result sr{sizeof(qe_seal_result), 0, 0};
    failed("seal", qe_seal(handle, &s, &sr), handle);
  }

  void close(uint64_t handle) { failed("close", qe_close(handle), 0); }

 private:
  // Whether `status` failed. A failure must say why, with a status that
  // names damage, or the access mode a read-only open lacks to finish what
  // the files leave pending, or, the manifest gone, a log and segments that
  // no new store can adopt.
  bool failed(const char* call, qe_status status, uint64_t handle) {
    if (status == QE_OK) return false;
    const std::string message = last_error(handle);
    EXPECT_FALSE(message.empty() || message == "<unreadable>") << call << " failed without a message";
    EXPECT_TRUE(status == QE_ERR_CORRUPT || status == QE_ERR_IO || status == QE_ERR_FORMAT_TOO_NEW ||
                status == QE_ERR_FORMAT_VERSION || status == QE_ERR_ACCESS_MODE || status == QE_ERR_EPOCH_UNSTAMPED)
        << call << ": " << qe_error_code_name(status) << ": " << message;
    return true;
  }

  // A returned document must be a version that was written, as written.
  void check_document(const char* call, const qe_get_document& d, const Live* live) {
    const uint64_t id = id_of(d);
    const std::string diff = difference(d);
    EXPECT_TRUE(diff.empty()) << call << " returned document " << id << "@" << d.version_field_0
                              << " with a wrong" << diff;
    EXPECT_TRUE(reference_.written.contains({id, d.version_field_0}))
        << call << " returned document " << id << " at revision " << d.version_field_0 << ", never written";
    if (live) {
      auto at = live->find(id);
      EXPECT_TRUE(at != live->end() && at->second == d.version_field_0)
          << call << " returned document " << id << "@" << d.version_field_0 << ", which is not live";
    }
  }

  std::optional<Live> scan(uint64_t handle) {
    Live found;
    qe_scan_result previous{};
    for (bool first = true;; first = false) {
      qe_scan_request r{};
      r.abi_size = sizeof r;
      r.limit = 4096;
      r.include_vector = r.include_text = r.include_metadata = r.include_attributes = 1;
      if (!first) {
        r.cursor_generation = previous.generation;
        std::memcpy(r.cursor_segment_id, previous.next_cursor_segment_id, 16);
        r.cursor_start = previous.next_cursor_start;
        r.cursor_phase = previous.next_cursor_phase;
      }
      qe_scan_result page{};
      page.abi_size = sizeof page;
      if (failed("scan", qe_scan(handle, &r, &page), handle)) return std::nullopt;
      for (uint64_t i = 0; i < page.row_count; ++i) {
        check_document("scan", page.rows[i], nullptr);
        EXPECT_TRUE(found.emplace(id_of(page.rows[i]), page.rows[i].version_field_0).second)
            << "the scan returned document " << id_of(page.rows[i]) << " twice";
      }
      previous = page;
      const bool more = page.has_next_cursor != 0;
      EXPECT_EQ(qe_scan_result_free(&page), QE_OK);
      if (!more) return found;
    }
  }

  void count(uint64_t handle, const Live* live) {
    qe_count_request r{};
    r.abi_size = sizeof r;
    qe_count_result result{};
    result.abi_size = sizeof result;
    if (failed("count", qe_count(handle, &r, &result), handle)) return;
    if (live) {
      EXPECT_EQ(result.count, live->size()) << "count";
    }
  }

  // Every small id, a few never written and a sample of the large segment.
  void get(uint64_t handle, const Live* live) {
    std::vector<uint64_t> ids = id_range(1, kSmallIds + 2);
    for (int i = 0; i < 16; ++i) ids.push_back(kBigFirst + rng_() % (2 * kBigRows));
    std::vector<uint64_t> words;
    for (uint64_t id : ids) words.insert(words.end(), {0, id});
    qe_get_result result;
    if (failed("get", get_whole_documents(handle, words, result), handle)) return;
    EXPECT_EQ(result.document_count, ids.size());
    for (uint64_t i = 0; i < std::min<uint64_t>(result.document_count, ids.size()); ++i) {
      const qe_get_document& d = result.documents[i];
      if (d.found) {
        EXPECT_EQ(id_of(d), ids[i]) << "get";
        check_document("get", d, live);
      } else if (live) {
        EXPECT_FALSE(live->contains(ids[i])) << "get misses live document " << ids[i];
      }
    }
    EXPECT_EQ(qe_get_result_free(&result), QE_OK);
  }

  // Exact: the nearest documents found, at their true distances. Otherwise
  // (codes or graph) at least documents that exist.
  void search(uint64_t handle, const Live* live, bool exact) {
    std::vector<float> query = {float(rng_() % 97) / 8.0f, float(rng_() % 89) / 8.0f, float(rng_() % 4),
                                float(rng_() % 13) / 4.0f};
    qe_search_request r{};
    r.abi_size = sizeof r;
    r.vector = query.data();
    r.vector_len = r.dimension = kDims;
    r.k = 8;
    r.has_tier = exact ? 1 : 0;
    r.tier = exact ? 1 : 0;
    qe_search_result result{};
    result.abi_size = sizeof result;
    if (failed(exact ? "exact search" : "search", qe_search(handle, &r, &result), handle)) return;
    const auto* hits = static_cast<const qe_search_hit*>(result.hits);
    std::vector<double> scores;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      const qe_search_hit& h = hits[i];
      ASSERT_EQ(h.has_version, 1u);
      EXPECT_TRUE(h.doc_id_high == 0 && reference_.written.contains({h.doc_id_low, h.revision}))
          << "search hit " << h.doc_id_low << "@" << h.revision << " was never written";
      if (live) {
        EXPECT_EQ(live->count(h.doc_id_low) ? live->at(h.doc_id_low) : 0, h.revision)
            << "search hit " << h.doc_id_low << " is not a live version";
      }
      if (exact) {
        const double d = squared_distance(query, vector_of(h.doc_id_low, h.revision));
        EXPECT_NEAR(-double(h.score), d, 1e-3 * (1 + d)) << "exact hit " << h.doc_id_low;
        scores.push_back(d);
      }
    }
    if (exact && live) {
      std::vector<double> nearest;
      for (const auto& [id, revision] : *live) nearest.push_back(squared_distance(query, vector_of(id, revision)));
      std::sort(nearest.begin(), nearest.end());
      nearest.resize(std::min<size_t>(nearest.size(), 8));
      ASSERT_EQ(scores.size(), nearest.size()) << "exact search";
      for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], nearest[i], 1e-3 * (1 + nearest[i])) << i;
    }
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
  }

  // Every live document whose text has the word, and only those.
  void text_query(uint64_t handle, const Live* live) {
    const std::string word = "quokka";
    qe_query_request r{};
    r.abi_size = sizeof r;
    r.text = word.data();
    r.text_len = word.size();
    r.k = 100;
    qe_query_result result{};
    result.abi_size = sizeof result;
    if (failed("text query", qe_query(handle, &r, &result), handle)) return;
    const auto* hits = static_cast<const qe_query_hit*>(result.hits);
    std::set<uint64_t> matched;
    for (uint64_t i = 0; i < result.hit_count; ++i) {
      EXPECT_TRUE(hits[i].doc_id_high == 0 && has_word(hits[i].doc_id_low, hits[i].revision) &&
                  reference_.written.contains({hits[i].doc_id_low, hits[i].revision}))
          << "text hit " << hits[i].doc_id_low << "@" << hits[i].revision << " has no such text";
      matched.insert(hits[i].doc_id_low);
    }
    if (live) {
      std::set<uint64_t> expected;
      for (const auto& [id, revision] : *live)
        if (has_word(id, revision)) expected.insert(id);
      EXPECT_EQ(matched, expected) << "text query";
    }
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
  }

  std::string summary(const Live& found) const {
    std::string out = std::to_string(found.size()) + " documents; differing from now:";
    std::set<uint64_t> ids;
    for (const Live* live : {&found, &reference_.now()})
      for (const auto& [id, revision] : *live) ids.insert(id);
    for (uint64_t id : ids) {
      auto f = found.find(id), e = reference_.now().find(id);
      if (f != found.end() && e != reference_.now().end() && f->second == e->second) continue;
      out += " " + std::to_string(id) + ":" + (f == found.end() ? "-" : std::to_string(f->second)) + "/" +
             (e == reference_.now().end() ? "-" : std::to_string(e->second));
    }
    return out;
  }

  const Reference& reference_;
  const bool log_damaged_;
  std::mt19937& rng_;
};

// ---- hangs and crashes name their round ----

char g_round[1024];

void print_round() {
  const char prefix[] = "\nthe round in progress: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, g_round, std::strlen(g_round));
  (void)!::write(2, "\n", 1);
}

// Ends the process, naming the round, when one round runs past `limit`: a
// round takes a few seconds at most, so only a hang gets there.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void start_round(const std::string& description) {
    std::lock_guard lock(mutex_);
    std::snprintf(g_round, sizeof g_round, "%s", description.c_str());
    ++round_;
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const uint64_t round = round_;
      if (!changed_.wait_for(lock, limit_, [&] { return stop_ || round_ != round; })) {
        print_round();
        std::fprintf(stderr, "it has run for more than %lld seconds\n", static_cast<long long>(limit_.count()));
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  uint64_t round_ = 0;
  std::thread thread_;
};

uint32_t corrupt_seed() {
  const char* env = std::getenv("QE_CORRUPT_SEED");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
}
int corrupt_rounds() {
  const char* env = std::getenv("QE_CORRUPT_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 30;
}

TEST(CorruptedStoreTest, DamagedFilesFailCleanlyOrServeTheAcknowledgedDocuments) {
  std::string pattern = (stdfs::temp_directory_path() / "qe-corrupted-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern, pristine = root + "/pristine", copy = root + "/store";
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      override_query_checksum_mode_for_tests(query_checksum_mode_from_value(std::getenv("QE_VERIFY_QUERY_CHECKSUMS")));
      stdfs::remove_all(root);
    }
  } cleanup{root};
  override_query_checksum_mode_for_tests(true);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(print_round);
#endif

  const char* large = std::getenv("QE_CORRUPT_LARGE");
  const Reference reference = build_store(pristine, large ? std::atoi(large) : 0);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const uint32_t seed = corrupt_seed();
  std::mt19937 rng(seed);
  Watchdog watchdog(std::chrono::seconds(120));
  for (int round = 0, rounds = corrupt_rounds(); round < rounds; ++round) {
    stdfs::remove_all(copy);
    stdfs::copy(pristine, copy, stdfs::copy_options::recursive);
    const Damage damage = pick_damage(rng, copy);
    const std::string description = "QE_CORRUPT_SEED=" + std::to_string(seed) + ", round " + std::to_string(round) +
                                    ": " + damage.describe();
    SCOPED_TRACE(description);
    watchdog.start_round(description);
    damage.apply(copy);

    RoundReader reader(reference, damage.file == "wal.qe", rng);
    std::optional<Live> read_only;
    if (uint64_t handle = reader.open(copy, 1)) {
      read_only = reader.read(handle);
      reader.close(handle);
    }
    if (uint64_t handle = reader.open(copy, 0)) {
      std::optional<Live> before = reader.read(handle);
      if (before && read_only) {
        EXPECT_EQ(*before, *read_only) << "read-only and writable opens differ";
      }
      reader.maintain_and_seal(handle);
      std::optional<Live> after = reader.read(handle);
      reader.close(handle);
      if (before && after) {
        EXPECT_EQ(*after, *before) << "maintenance or the seal changed the documents";
      }
      if (uint64_t again = reader.open(copy, 1)) {
        std::optional<Live> reopened = reader.read(again);
        reader.close(again);
        if (before && reopened) {
          EXPECT_EQ(*reopened, *before) << "the documents changed over a reopen";
        }
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace qe::test

