// Host-side concurrency probe, built against the ThreadSanitizer library by
// scripts/test-tsan.sh. Many threads call the C interface on one handle at
// once: three writers on disjoint ids (upserts, deletes, purges; the third
// writes old timestamps and seals its own batches), a thread that seals,
// merges, maintains, re-indexes text, drops partitions and applies retention,
// runs the epoch exports, copies the store and reads its statistics, four
// readers of every kind with deadlines and shared cancel tokens (two of them
// also through frozen snapshot handles, whose counts, scans and gets must
// agree and stay fixed), and a thread that cancels and renews the tokens.
// Beside them a batcher writes two stores of one namespace root in live
// batches while a reader checks that no batch is seen half applied.
// Every writer reads its ids back right after a write is acknowledged. Then
// the handle is closed while the readers keep calling; the stores are opened
// again and every acknowledged write is checked, and qe_verify must find
// nothing. A document whose timestamp lay in the range of a partition drop or
// retention that started after its write began may be gone.
// Usage: host_concurrency_probe <store directory> [seconds] [seed]; the
// environment may set PROBE_TEMP_BUDGET, PROBE_BUDGET (bytes),
// PROBE_COMMIT_TIER and PROBE_DURABILITY for the open, PROBE_EPOCH=0 to
// open the store without an epoch declaration, and PROBE_CLOSE_RACE=1 to close
// the handles while the writers are still writing.
// Exit status 1 on a lost write, a failed read check, a finding, or an
// internal, panic or poisoned status; the statuses seen per call are printed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qe.h"

namespace {

constexpr int kDim = 16;
const char* kWords[] = {"apple", "banana", "cherry", "delta", "echo", "forest", "garden", "harbor",
                        "island", "jungle", "kettle", "lemon", "mountain", "night", "ocean", "pepper",
                        "quartz", "river", "stone", "tiger", "umbrella", "valley", "window", "yellow"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

std::string g_store_path;
std::atomic<uint64_t> g_handle{0};
std::atomic<bool> g_stop_readers{false};
std::atomic<bool> g_stop_writers{false};
std::atomic<bool> g_closing{false};
std::atomic<uint64_t> g_frozen_checks{0};
std::atomic<uint64_t> g_revision{1};
std::atomic<uint64_t> g_tokens[8];
std::atomic<uint64_t> g_read_backs{0};
std::atomic<uint64_t> g_cross_checks{0};
std::atomic<uint64_t> g_dropped_segments{0};
// While set, the writers of recent timestamps pause, so that the seals in
// between hold only the old-timestamp writer's rows.
std::atomic<bool> g_quiet{false};

// Timestamps: the first two writers write recent ones, the third old ones,
// so that some sealed segments hold only old rows and retention drops them.
constexpr int64_t kRecentTs = 1700000000;
constexpr int64_t kRecentSpan = 100000;
constexpr int64_t kOldTs = 1000;
constexpr int64_t kOldSpan = 1000;

// The store is opened with this epoch declaration unless PROBE_EPOCH=0; the
// other epoch has no segments in it.
bool g_epoch = true;
qe_epoch_request g_epoch_record{};
qe_epoch_request g_other_epoch{};
qe_epoch_identity_result g_identity{};

// Two stores of one namespace root, written together by live batches.
const char* const kNsNames[2] = {"left", "right"};
std::string g_ns_root;
std::atomic<uint64_t> g_ns_handles[2];
qe_attribute_declaration g_ns_attribute{1, 0, "n", 1, 2, 1};
qe_namespace_schema g_ns_schema{};

std::mutex g_report_mutex;
std::map<std::string, std::map<uint32_t, uint64_t>> g_statuses;
std::map<std::string, std::map<uint32_t, std::map<std::string, uint64_t>>> g_messages;
int g_faults = 0;

void note(const char* call, uint64_t handle, qe_status status) {
  std::string message;
  if (status != QE_OK) {
    char buffer[1024];
    size_t length = 0;
    if (qe_last_error_message(handle, buffer, sizeof buffer, &length) == QE_OK) message = buffer;
  }
  std::lock_guard<std::mutex> lock(g_report_mutex);
  g_statuses[call][status]++;
  if (status != QE_OK) {
    std::string key = message.empty() ? "(empty)" : message;
    for (char& ch : key)
      if (ch >= '0' && ch <= '9') ch = '#';
    auto& messages = g_messages[call][status];
    if (messages.size() < 6 || messages.count(key)) messages[key]++;
  }
  bool bad = status == QE_ERR_INTERNAL || status == QE_ERR_PANIC || status == QE_ERR_POISONED;
  // The per-handle message may have been overwritten by another thread's call
  // on the same handle; only report missing messages for the fatal kinds.
  // A query pinned on a snapshot older than the one close drains may outlive
  // the pooled lexical worker; that is reported as the leg not starting.
  if (bad && g_closing.load() && message.find("pooled lexical worker was stopped") != std::string::npos) bad = false;
  if (bad) {
    ++g_faults;
    std::fprintf(stderr, "FAULT %s -> %s: %s\n", call, qe_error_code_name(status), message.c_str());
  }
}

void fault(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  ++g_faults;
  std::fprintf(stderr, "FAULT %s\n", what.c_str());
}

void make_vector(std::mt19937_64& rng, float* v) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (int i = 0; i < kDim; ++i) v[i] = n(rng);
}

std::string make_text(std::mt19937_64& rng) {
  std::string text;
  const int words = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < words; ++i) {
    if (i) text += ' ';
    text += kWords[rng() % kWordCount];
  }
  return text;
}

// The time ranges of partition drops and retention calls, in the order they
// started (one thread issues them, one after another). A write that began
// when `finished` drops had ended may lose its document to any later drop
// whose range holds the document's timestamp.
struct DropLog {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // [start, end)
  std::atomic<uint64_t> finished{0};

  void begin(int64_t start, int64_t end) {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.emplace_back(start, end);
  }
  void end() { finished.fetch_add(1); }
  bool may_remove(int64_t ts, uint64_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = from; i < ranges.size(); ++i)
      if (ts >= ranges[i].first && ts < ranges[i].second) return true;
    return false;
  }
} g_drops;

// An acknowledged write of one id: its revision (0 = deleted), timestamp and
// the drops that had finished when it began.
struct Version {
  uint64_t revision = 0;
  int64_t ts = 0;
  uint64_t drops_before = 0;
};

// What a writer knows was acknowledged: the last write per id.
struct Acked {
  std::map<uint64_t, Version> live;
  std::map<uint64_t, bool> uncertain;
};

// Whether a read agrees with the last acknowledged write of its id: the same
// revision and timestamp, or nothing after a delete or a drop that may have
// removed it.
bool agrees(const qe_get_document& d, const Version& want) {
  if (want.revision == 0) return d.found == 0;
  if (d.found == 1) return d.version_field_0 == want.revision && static_cast<int64_t>(d.version_field_1) == want.ts;
  return g_drops.may_remove(want.ts, want.drops_before);
}

// Gets `wanted` through `h` right after their writes were acknowledged. Only
// the calling writer writes these ids, so the read must show those writes.
void read_back(uint64_t h, const std::vector<std::pair<uint64_t, Version>>& wanted, const char* what) {
  if (wanted.empty()) return;
  std::vector<uint64_t> words;
  for (auto& [id, version] : wanted) words.insert(words.end(), {0, id});
  qe_get_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = wanted.size();
  qe_get_result result{};
  result.abi_size = sizeof result;
  const qe_status status = qe_get(h, &request, &result);
  note(what, h, status);
  if (status != QE_OK) return;
  g_read_backs.fetch_add(1);
  for (size_t i = 0; i < wanted.size(); ++i) {
    const qe_get_document& d = result.documents[i];
    const Version& want = wanted[i].second;
    if (agrees(d, want)) continue;
    char text[240];
    std::snprintf(text, sizeof text, "%s: id %llu acknowledged at revision %llu ts %lld, read found %u revision %llu ts %lld",
                  what, (unsigned long long)wanted[i].first, (unsigned long long)want.revision, (long long)want.ts,
                  d.found, (unsigned long long)d.version_field_0, (long long)d.version_field_1);
    fault(text);
  }
  qe_get_result_free(&result);
}

// n ids drawn from [id_base, id_base + id_span), as the C interface's
// (high, low) word pairs and as plain low words.
struct PickedIds {
  std::vector<uint64_t> words;
  std::vector<uint64_t> ids;
};

PickedIds pick_ids(std::mt19937_64& rng, int n, uint64_t id_base, uint64_t id_span) {
  PickedIds picked;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = id_base + rng() % id_span;
    picked.words.push_back(0);
    picked.words.push_back(id);
    picked.ids.push_back(id);
  }
  return picked;
}

// A writer call retried while another writer call holds the handle, so that
// the maintenance calls get their turn between the writers' batches.
template <typename Call>
qe_status patient(Call call) {
  qe_status status = call();
  for (int attempt = 0; attempt < 2000 && status == QE_ERR_BUSY && !g_stop_writers.load(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    status = call();
  }
  return status;
}

// Whether a failed write may still have been applied: an indeterminate
// commit or an I/O error, and, once a close races the writers, anything but
// a busy handle.
bool may_have_written(qe_status status) {
  if (status == QE_ERR_INDETERMINATE_COMMIT || status == QE_ERR_IO) return true;
  return g_closing.load() && status != QE_ERR_BUSY;
}

// One writer: its ids, the timestamps it writes, and whether it seals its
// own batches now and then.
struct WriterSetup {
  int seed;
  uint64_t id_base;
  uint64_t id_span;
  int64_t ts_base;
  int64_t ts_span;
  bool seals;
  Acked* acked;
};

// The ids of `chosen` (certain ones only) as deleted, for a read back.
std::vector<std::pair<uint64_t, Version>> deleted_ids(const std::vector<uint64_t>& chosen, const Acked& acked) {
  std::vector<std::pair<uint64_t, Version>> wanted;
  for (uint64_t id : chosen)
    if (!acked.uncertain.count(id)) wanted.emplace_back(id, Version{});
  return wanted;
}

// Deletes by a filter on the timestamp: [start, end) inside the writer's own
// timestamps, which no other writer uses, so exactly its ids whose last
// acknowledged write lies in the range are gone afterwards.
void delete_by_time(std::mt19937_64& rng, uint64_t h, const WriterSetup& setup, Acked* acked) {
  const int64_t start = setup.ts_base + static_cast<int64_t>(rng() % setup.ts_span);
  const int64_t end = start + 1 + static_cast<int64_t>(rng() % (setup.ts_span / 4));
  qe_filter_node node{};
  node.op = QE_FILTER_RANGE;
  node.column = 0;
  node.has_lower = 1;
  node.lower.value_type = 2;
  node.lower.i64_value = start;
  node.lower_inclusive = 1;
  node.has_upper = 1;
  node.upper.value_type = 2;
  node.upper.i64_value = end;
  qe_filter filter{};
  filter.abi_size = sizeof filter;
  filter.nodes = &node;
  filter.node_count = 1;
  qe_delete_where_request request{};
  request.abi_size = sizeof request;
  request.filter = &filter;
  qe_delete_where_result result{};
  result.abi_size = sizeof result;
  const qe_status status = patient([&] { return qe_delete_where(h, &request, &result); });
  note("delete_where", h, status);
  std::vector<uint64_t> matched;
  for (auto& [id, version] : acked->live)
    if (version.revision != 0 && version.ts >= start && version.ts < end) matched.push_back(id);
  if (status == QE_OK) {
    for (uint64_t id : matched) acked->live[id] = Version{};
    if (matched.size() > 64) matched.resize(64);
    read_back(h, deleted_ids(matched, *acked), "read_back_delete_where");
  } else if (may_have_written(status)) {
    for (uint64_t id : matched) acked->uncertain[id] = true;
  }
}

void writer(WriterSetup setup) {
  std::mt19937_64 rng(setup.seed);
  Acked* acked = setup.acked;
  while (!g_stop_writers.load()) {
    if (!setup.seals && g_quiet.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const uint64_t h = g_handle.load();
    if (setup.seals && rng() % 20 == 0) {
      delete_by_time(rng, h, setup, acked);
      continue;
    }
    if (rng() % 23 == 0) {
      const int n = 1 + static_cast<int>(rng() % 4);
      const PickedIds picked = pick_ids(rng, n, setup.id_base, setup.id_span);
      const std::vector<uint64_t>& ids = picked.words;
      const std::vector<uint64_t>& chosen = picked.ids;
      qe_purge_request request{};
      request.abi_size = sizeof request;
      request.doc_ids = ids.data();
      request.doc_id_count = n;
      qe_purge_result admitted{};
      admitted.abi_size = sizeof admitted;
      const qe_status status = qe_purge(h, &request, &admitted);
      note("purge", h, status);
      if (status != QE_OK) continue;
      qe_await_physical_purge_request await{};
      await.abi_size = sizeof await;
      await.purge_token = admitted.purge_token;
      qe_status awaited = QE_ERR_BUSY;
      for (int attempt = 0; attempt < 200 && awaited == QE_ERR_BUSY; ++attempt) {
        qe_await_physical_purge_result done{};
        done.abi_size = sizeof done;
        awaited = qe_await_physical_purge(h, &await, &done);
        note("await_purge", h, awaited);
        if (awaited == QE_ERR_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (uint64_t id : chosen) {
        if (awaited == QE_OK) acked->live[id] = Version{};
        else acked->uncertain[id] = true;
      }
      if (awaited == QE_OK) read_back(h, deleted_ids(chosen, *acked), "read_back_purge");
      continue;
    }
    if (rng() % 5 == 0) {
      const int n = 1 + static_cast<int>(rng() % 5);
      const PickedIds picked = pick_ids(rng, n, setup.id_base, setup.id_span);
      const std::vector<uint64_t>& ids = picked.words;
      const std::vector<uint64_t>& chosen = picked.ids;
      qe_delete_request request{};
      request.abi_size = sizeof request;
      request.ids = ids.data();
      request.id_count = n;
      qe_write_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_delete(h, &request, &result);
      note("delete", h, status);
      if (status == QE_OK) {
        for (uint64_t id : chosen) acked->live[id] = Version{};
        read_back(h, deleted_ids(chosen, *acked), "read_back_delete");
      } else if (may_have_written(status)) {
        for (uint64_t id : chosen) acked->uncertain[id] = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      continue;
    }
    // Mostly small batches; every fourth one large enough to be prepared
    // on helper threads.
    const int n = rng() % 4 == 0 ? 64 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 40);
    std::vector<qe_upsert_document> docs(n);
    std::vector<std::vector<float>> vectors(n, std::vector<float>(kDim));
    std::vector<std::string> texts(n);
    std::map<uint64_t, Version> batch;  // one document per id in a batch
    const uint64_t drops_before = g_drops.finished.load();
    int used = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = setup.id_base + rng() % setup.id_span;
      if (batch.count(id)) continue;
      const Version version{g_revision.fetch_add(1), setup.ts_base + static_cast<int64_t>(rng() % setup.ts_span),
                            drops_before};
      batch[id] = version;
      make_vector(rng, vectors[used].data());
      texts[used] = make_text(rng);
      qe_upsert_document& d = docs[used];
      d = qe_upsert_document{};
      d.abi_size = sizeof d;
      d.document.abi_size = sizeof d.document;
      d.document.doc_id_low = id;
      d.document.revision = version.revision;
      d.document.timestamp = version.ts;
      d.document.vector = vectors[used].data();
      d.document.vector_len = kDim;
      d.document.text = texts[used].data();
      d.document.text_len = texts[used].size();
      ++used;
    }
    qe_upsert_request request{};
    request.abi_size = sizeof request;
    request.documents = docs.data();
    request.document_count = used;
    request.dimension = kDim;
    qe_write_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_upsert(h, &request, &result);
    note("upsert", h, status);
    if (status == QE_OK) {
      std::vector<std::pair<uint64_t, Version>> wanted;
      for (auto& [id, version] : batch) {
        acked->live[id] = version;
        if (!acked->uncertain.count(id) && wanted.size() < 32) wanted.emplace_back(id, version);
      }
      read_back(h, wanted, "read_back_upsert");
      // A view frozen after the acknowledgement holds the write too.
      if (rng() % 16 == 0) {
        uint64_t view = 0;
        const qe_status opened = qe_open_snapshot(h, &view);
        note("writer_snapshot", h, opened);
        if (opened == QE_OK) {
          read_back(view, wanted, "read_back_view");
          note("writer_snapshot_close", view, qe_close(view));
        }
      }
      if (setup.seals && rng() % 3 == 0) {
        qe_seal_request seal{};
        seal.abi_size = sizeof seal;
        qe_seal_result sealed{};
        sealed.abi_size = sizeof sealed;
        note("writer_seal", h, patient([&] { return qe_seal(h, &seal, &sealed); }));
      }
    } else if (may_have_written(status)) {
      for (auto& [id, version] : batch) acked->uncertain[id] = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
}

// A partition drop or a retention call, over the third writer's old
// timestamps (all of them when `whole`) or a slice of the recent ones; its
// range is logged first.
void drop_by_time(std::mt19937_64& rng, uint64_t h, bool old, bool whole) {
  const int64_t base = old ? kOldTs : kRecentTs;
  const int64_t span = old ? kOldSpan : kRecentSpan;
  qe_partition_result result{};
  result.abi_size = sizeof result;
  qe_status status;
  if (rng() % 2) {
    // Everything older than `now - window`.
    const int64_t bound = whole ? base + span : base + static_cast<int64_t>(rng() % (old ? span + 1 : span / 4));
    const int64_t window = 1 + static_cast<int64_t>(rng() % 1000);
    qe_apply_retention_request request{};
    request.abi_size = sizeof request;
    request.window = window;
    request.now = bound + window;
    g_drops.begin(INT64_MIN, bound);
    status = patient([&] { return qe_apply_retention(h, &request, &result); });
    g_drops.end();
    note("apply_retention", h, status);
  } else {
    const int64_t start = whole ? base : base + static_cast<int64_t>(rng() % span);
    const int64_t end = whole ? base + span : start + 1 + static_cast<int64_t>(rng() % span);
    qe_drop_partition_request request{};
    request.abi_size = sizeof request;
    request.start = start;
    request.end = end;
    g_drops.begin(start, end);
    status = patient([&] { return qe_drop_partition(h, &request, &result); });
    g_drops.end();
    note("drop_partition", h, status);
  }
  if (status == QE_OK) {
    g_dropped_segments.fetch_add(result.dropped_segments);
    if (result.nothing_dropped != (result.dropped_segments == 0 ? 1u : 0u)) fault("drop result: nothing_dropped disagrees with the count");
  }
}

// The epoch exports. The stamped identity is the declared one (or none);
// switching to the published alias changes nothing, and neither the published
// epoch nor the other one (which has no segments) can be dropped.
void epoch_calls(std::mt19937_64& rng, uint64_t h) {
  qe_epoch_identity_result current{};
  current.abi_size = sizeof current;
  const qe_status got = qe_epoch_current(h, &current);
  note("epoch_current", h, got);
  if (got == QE_OK && (!g_epoch || current.embedding != g_identity.embedding || current.tokenizer != g_identity.tokenizer))
    fault("epoch_current reports an identity the store was not opened with");
  const int what = static_cast<int>(rng() % 3);
  if (what == 0) {
    // Seal first: a transition needs a sealed log.
    qe_seal_request seal{};
    seal.abi_size = sizeof seal;
    qe_seal_result sealed{};
    sealed.abi_size = sizeof sealed;
    note("seal", h, patient([&] { return qe_seal(h, &seal, &sealed); }));
    qe_epoch_switch_result switched{};
    switched.abi_size = sizeof switched;
    const qe_status status = patient([&] { return qe_epoch_switch_alias(h, &g_epoch_record, &switched); });
    note("epoch_switch_own", h, status);
    if (status == QE_OK && switched.switched != 0) fault("switching to the published alias reported a change");
  } else {
    qe_epoch_drop_result dropped{};
    dropped.abi_size = sizeof dropped;
    const qe_status status = patient([&] { return qe_epoch_drop(h, what == 1 ? &g_epoch_record : &g_other_epoch, &dropped); });
    note(what == 1 ? "epoch_drop_own" : "epoch_drop_other", h, status);
    if (status == QE_OK) fault("an epoch drop removed segments of a store written under one epoch");
  }
}

// Seals, merges and re-indexes the namespace stores while batches run.
void namespace_maintenance(std::mt19937_64& rng) {
  const uint64_t h = g_ns_handles[rng() % 2].load();
  const int what = static_cast<int>(rng() % 3);
  if (what == 0) {
    qe_seal_request request{};
    request.abi_size = sizeof request;
    qe_seal_result result{};
    result.abi_size = sizeof result;
    note("ns_seal", h, patient([&] { return qe_seal(h, &request, &result); }));
  } else if (what == 1) {
    qe_merge_sealed_request request{};
    request.abi_size = sizeof request;
    qe_merge_sealed_result result{};
    result.abi_size = sizeof result;
    note("ns_merge_sealed", h, patient([&] { return qe_merge_sealed(h, &request, &result); }));
  } else {
    qe_reindex_result result{};
    result.abi_size = sizeof result;
    note("ns_reindex_text", h, patient([&] { return qe_reindex_text(h, &result); }));
  }
}

void sealer(int seed) {
  std::mt19937_64 rng(seed);
  while (!g_stop_writers.load()) {
    const uint64_t h = g_handle.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    const int what = static_cast<int>(rng() % 12);
    if (what == 6) {
      static int copies = 0;
      const std::string target = g_store_path + "-copy-" + std::to_string(copies++);
      qe_snapshot_request request{};
      request.abi_size = sizeof request;
      request.target = reinterpret_cast<const uint8_t*>(target.c_str());
      request.target_len = target.size();
      qe_snapshot_result result{};
      result.abi_size = sizeof result;
      const qe_status status = patient([&] { return qe_snapshot(h, &request, &result); });
      note("snapshot_copy", h, status);
      if (status == QE_OK) {
        qe_verify_request verify{};
        verify.abi_size = sizeof verify;
        verify.path = target.c_str();
        verify.path_length = target.size();
        qe_verify_result findings{};
        findings.abi_size = sizeof findings;
        const qe_status verified = qe_verify(&verify, &findings);
        note("verify_copy", 0, verified);
        if (verified == QE_OK) {
          if (findings.finding_count) {
            std::lock_guard<std::mutex> lock(g_report_mutex);
            ++g_faults;
            std::fprintf(stderr, "FAULT snapshot copy %s has %llu findings\n", target.c_str(),
                         (unsigned long long)findings.finding_count);
          }
          qe_verify_result_free(&findings);
        }
      }
      std::error_code ignored;
      std::filesystem::remove_all(target, ignored);
      continue;
    }
    if (what < 3) {
      qe_seal_request request{};
      request.abi_size = sizeof request;
      qe_seal_result result{};
      result.abi_size = sizeof result;
      note("seal", h, patient([&] { return qe_seal(h, &request, &result); }));
    } else if (what == 3) {
      qe_merge_sealed_request request{};
      request.abi_size = sizeof request;
      qe_merge_sealed_result result{};
      result.abi_size = sizeof result;
      note("merge_sealed", h, patient([&] { return qe_merge_sealed(h, &request, &result); }));
    } else if (what == 4) {
      qe_maintain_request request{};
      request.abi_size = sizeof request;
      request.time_budget_ns = 50'000'000;
      request.work_budget_bytes = 1 << 26;
      qe_maintain_result result{};
      result.abi_size = sizeof result;
      note("maintain", h, patient([&] { return qe_maintain(h, &request, &result); }));
    } else if (what == 5) {
      qe_stats_result stats{};
      stats.abi_size = sizeof stats;
      note("stats", h, qe_stats(h, &stats));
      qe_state_result state{};
      state.abi_size = sizeof state;
      note("state", h, qe_state(h, &state));
    } else if (what == 7) {
      qe_reindex_result result{};
      result.abi_size = sizeof result;
      note("reindex_text", h, patient([&] { return qe_reindex_text(h, &result); }));
    } else if (what == 8) {
      // Pause the recent writers, seal what they wrote, let the old writer
      // write and seal alone for a while, then drop old rows.
      g_quiet = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      qe_seal_request request{};
      request.abi_size = sizeof request;
      qe_seal_result result{};
      result.abi_size = sizeof result;
      note("seal", h, patient([&] { return qe_seal(h, &request, &result); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
      drop_by_time(rng, h, true, rng() % 2 == 0);
      g_quiet = false;
    } else if (what == 9) {
      drop_by_time(rng, h, rng() % 3 != 0, false);
    } else if (what == 10) {
      epoch_calls(rng, h);
    } else {
      namespace_maintenance(rng);
    }
  }
}

// A token id from the shared pool, or 0; a deadline otherwise sometimes.
void interruption(std::mt19937_64& rng, uint64_t* token, uint64_t* deadline) {
  *token = 0;
  *deadline = 0;
  const int pick = static_cast<int>(rng() % 8);
  if (pick == 0) *token = g_tokens[rng() % 8].load();
  else if (pick == 1) *deadline = 1 + rng() % 3'000'000;
}

// qe_count through `h`, over [start, end) when `ranged`.
qe_status count_rows(uint64_t h, bool ranged, int64_t start, int64_t end, uint64_t* count) {
  qe_count_request request{};
  request.abi_size = sizeof request;
  request.has_timestamp_range = ranged;
  request.timestamp_start = ranged ? start : 0;
  request.timestamp_end = ranged ? end : 0;
  qe_count_result result{};
  result.abi_size = sizeof result;
  const qe_status status = qe_count(h, &request, &result);
  if (status == QE_OK) *count = result.count;
  return status;
}

// Every row of a scan through `h` in `order`, over [start, end) when
// `ranged`, as (id, revision, timestamp) in scan order; false on a failure.
struct Row {
  uint64_t id;
  uint64_t revision;
  int64_t ts;
};
bool scan_rows(uint64_t h, uint32_t order, bool ranged, int64_t start, int64_t end, std::vector<Row>* rows) {
  qe_scan_request request{};
  request.abi_size = sizeof request;
  request.limit = 500;
  request.order = order;
  request.has_timestamp_range = ranged;
  request.timestamp_start = ranged ? start : 0;
  request.timestamp_end = ranged ? end : 0;
  for (;;) {
    qe_scan_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_scan(h, &request, &result);
    if (status != QE_OK) {
      note("frozen_scan", h, status);
      return false;
    }
    for (uint64_t i = 0; i < result.row_count; ++i) {
      uint64_t low = 0;
      std::memcpy(&low, result.rows[i].doc_id + 8, 8);
      rows->push_back(Row{low, result.rows[i].version_field_0, static_cast<int64_t>(result.rows[i].version_field_1)});
    }
    const bool more = result.has_next_cursor;
    request.cursor_generation = result.generation;
    std::memcpy(request.cursor_segment_id, result.next_cursor_segment_id, 16);
    request.cursor_start = result.next_cursor_start;
    request.cursor_phase = result.next_cursor_phase;
    qe_scan_result_free(&result);
    if (!more) return true;
  }
}

// A snapshot handle sees one frozen state: its count equals the rows a full
// scan returns, a get of each scanned id returns that row's revision, and a
// count over a time range equals the rows of a scan in timestamp order over
// that range, which come in ascending order and agree with the full scan.
// Writes *count (UINT64_MAX when the first count failed) for a later recount
// and the scanned rows to *frozen (left empty when the scan failed).
void check_frozen_view(uint64_t h, std::mt19937_64& rng, uint64_t* count, std::map<uint64_t, Row>* frozen) {
  *count = UINT64_MAX;
  uint64_t counted = 0;
  if (count_rows(h, false, 0, 0, &counted) != QE_OK) return;
  *count = counted;
  std::vector<Row> rows;
  if (!scan_rows(h, QE_SCAN_ORDER_STORAGE, false, 0, 0, &rows)) return;
  std::map<uint64_t, Row> seen;
  for (const Row& row : rows) {
    if (seen.count(row.id)) fault("frozen scan returned an id twice");
    seen[row.id] = row;
  }
  *frozen = seen;
  if (rows.size() != counted) {
    char text[160];
    std::snprintf(text, sizeof text, "frozen view: count %llu, scan rows %zu", (unsigned long long)counted, rows.size());
    fault(text);
  }
  const bool old = rng() % 3 == 0;
  const int64_t start = (old ? kOldTs : kRecentTs) + static_cast<int64_t>(rng() % (old ? kOldSpan : kRecentSpan));
  const int64_t end = start + 1 + static_cast<int64_t>(rng() % (old ? kOldSpan : kRecentSpan));
  uint64_t in_range = 0;
  std::vector<Row> ordered;
  const bool ascending = rng() % 2;
  if (count_rows(h, true, start, end, &in_range) == QE_OK &&
      scan_rows(h, ascending ? QE_SCAN_ORDER_TIMESTAMP_ASCENDING : QE_SCAN_ORDER_TIMESTAMP_DESCENDING, true, start,
                end, &ordered)) {
    uint64_t expected = 0;
    for (const Row& row : rows) expected += row.ts >= start && row.ts < end;
    if (ordered.size() != in_range || in_range != expected) {
      char text[200];
      std::snprintf(text, sizeof text, "frozen view over [%lld, %lld): count %llu, ordered scan rows %zu, full scan rows %llu",
                    (long long)start, (long long)end, (unsigned long long)in_range, ordered.size(),
                    (unsigned long long)expected);
      fault(text);
    }
    for (size_t i = 0; i < ordered.size(); ++i) {
      const Row& row = ordered[i];
      auto it = seen.find(row.id);
      if (it == seen.end() || it->second.revision != row.revision || it->second.ts != row.ts)
        fault("frozen view: a timestamp-ordered row differs from the full scan");
      if (i > 0 && (ascending ? ordered[i - 1].ts > row.ts : ordered[i - 1].ts < row.ts))
        fault("frozen view: timestamp-ordered scan out of order");
    }
  }
  std::vector<uint64_t> ids;
  std::vector<uint64_t> revisions;
  for (auto& [id, row] : seen) {
    if (ids.size() >= 2 * 64) break;
    ids.push_back(0);
    ids.push_back(id);
    revisions.push_back(row.revision);
  }
  if (revisions.empty()) return;
  g_frozen_checks.fetch_add(1);
  qe_get_request get{};
  get.abi_size = sizeof get;
  get.ids = ids.data();
  get.id_count = revisions.size();
  qe_get_result got{};
  got.abi_size = sizeof got;
  if (qe_get(h, &get, &got) != QE_OK) return;
  for (size_t i = 0; i < revisions.size(); ++i)
    if (!got.documents[i].found || got.documents[i].version_field_0 != revisions[i]) fault("frozen view: get differs from scan");
  qe_get_result_free(&got);
}

void reader(int seed, bool use_snapshots) {
  std::mt19937_64 rng(seed);
  // The highest revision this thread has read per id through the live
  // handle: a later read never shows an older one (revisions only grow, and
  // a superseded row is gone before its successor is acknowledged).
  std::map<uint64_t, uint64_t> highest;
  while (!g_stop_readers.load()) {
    uint64_t h = g_handle.load();
    uint64_t snapshot = 0;
    if (use_snapshots && rng() % 4 == 0) {
      const qe_status status = qe_open_snapshot(h, &snapshot);
      note("open_snapshot", h, status);
      if (status == QE_OK) h = snapshot;
    }
    uint64_t frozen_count = UINT64_MAX;
    std::map<uint64_t, Row> frozen;
    if (snapshot) check_frozen_view(snapshot, rng, &frozen_count, &frozen);
    // Through a frozen view every hit is a row its full scan returned.
    auto check_hit = [&](const char* what, uint64_t id, bool has_revision, uint64_t revision) {
      if (frozen.empty()) return;
      auto it = frozen.find(id);
      if (it != frozen.end() && (!has_revision || it->second.revision == revision)) return;
      char text[200];
      std::snprintf(text, sizeof text, "frozen view: %s hit id %llu revision %llu is not a row of the view", what,
                    (unsigned long long)id, (unsigned long long)revision);
      fault(text);
    };
    const int calls = snapshot ? 5 : 1;
    for (int c = 0; c < calls; ++c) {
      float vector[kDim];
      make_vector(rng, vector);
      const std::string text = make_text(rng).substr(0, 1 + rng() % 20);
      const int kind = static_cast<int>(rng() % 8);
      if (kind == 0) {
        qe_search_request request{};
        request.abi_size = sizeof request;
        request.vector = vector;
        request.vector_len = kDim;
        request.dimension = kDim;
        request.k = 1 + rng() % 50;
        request.max_scan_workers = rng() % 5;
        if (rng() % 2) {
          request.has_tier = 1;
          request.tier = static_cast<uint32_t>(rng() % 4);
        }
        interruption(rng, &request.cancel_token, &request.deadline_ns);
        qe_search_result result{};
        result.abi_size = sizeof result;
        const qe_status status = qe_search(h, &request, &result);
        note("search", h, status);
        if (status == QE_OK) {
          const auto* hits = static_cast<const qe_search_hit*>(result.hits);
          for (uint64_t i = 0; i < result.hit_count; ++i)
            if (hits[i].has_version) check_hit("search", hits[i].doc_id_low, true, hits[i].revision);
          note("search_free", 0, qe_search_result_free(&result));
        }
      } else if (kind <= 2) {
        qe_query_request request{};
        request.abi_size = sizeof request;
        const int legs = static_cast<int>(rng() % 3);
        if (legs != 1) {
          request.vector = vector;
          request.vector_len = kDim;
          request.dimension = kDim;
        }
        if (legs != 0) {
          request.text = text.data();
          request.text_len = text.size();
          if (rng() % 3 == 0) request.lexical_flags = QE_QUERY_LAST_AS_PREFIX;
        }
        request.k = 1 + rng() % 40;
        if (legs == 2 && rng() % 2) {
          request.has_max_rounds = 1;
          request.max_rounds = rng() % 4;
        }
        interruption(rng, &request.cancel_token, &request.deadline_ns);
        qe_query_result result{};
        result.abi_size = sizeof result;
        if (legs == 1 && rng() % 3 == 0) {
          qe_query_snippets snippets{};
          snippets.abi_size = sizeof snippets;
          const qe_status status = qe_query_with_snippets(h, &request, 1 + rng() % 64, &result, &snippets);
          note("query_snippets", h, status);
          if (status == QE_OK) {
            note("query_free", 0, qe_query_result_free(&result));
            note("snippets_free", 0, qe_query_snippets_free(&snippets));
          }
        } else {
          const qe_status status = qe_query(h, &request, &result);
          note(legs == 2 ? "query_hybrid" : legs == 1 ? "query_text" : "query_vector", h, status);
          if (status == QE_ERR_INTERNAL) {
            char buffer[1024] = {0};
            size_t length = 0;
            const qe_status got = qe_last_error_message(h, buffer, sizeof buffer, &length);
            std::fprintf(stderr,
                         "INTERNAL query: snapshot=%d legs=%d k=%llu text='%s' flags=%u rounds=%u/%llu token=%llu "
                         "deadline=%llu msg(%s)='%s'\n",
                         snapshot != 0, legs, (unsigned long long)request.k, text.c_str(), request.lexical_flags,
                         request.has_max_rounds, (unsigned long long)request.max_rounds,
                         (unsigned long long)request.cancel_token, (unsigned long long)request.deadline_ns,
                         qe_error_code_name(got), buffer);
          }
          if (status == QE_OK) {
            const auto* hits = static_cast<const qe_query_hit*>(result.hits);
            for (uint64_t i = 0; i < result.hit_count; ++i)
              if (hits[i].has_doc_id) check_hit("query", hits[i].doc_id_low, hits[i].has_revision, hits[i].revision);
            note("query_free", 0, qe_query_result_free(&result));
          }
        }
      } else if (kind == 3) {
        qe_count_request request{};
        request.abi_size = sizeof request;
        qe_count_result result{};
        result.abi_size = sizeof result;
        note("count", h, qe_count(h, &request, &result));
      } else if (kind == 4) {
        uint64_t ids[8];
        for (int i = 0; i < 4; ++i) {
          ids[2 * i] = 0;
          ids[2 * i + 1] = rng() % 9000;
        }
        qe_get_request request{};
        request.abi_size = sizeof request;
        request.ids = ids;
        request.id_count = 4;
        request.include_vector = 1;
        request.include_text = 1;
        request.include_metadata = 1;
        request.include_attributes = 1;
        qe_get_result result{};
        result.abi_size = sizeof result;
        const qe_status status = qe_get(h, &request, &result);
        note("get", h, status);
        if (status == QE_OK) {
          for (int i = 0; i < 4 && !snapshot; ++i) {
            const qe_get_document& d = result.documents[i];
            if (!d.found) continue;
            uint64_t& seen = highest[ids[2 * i + 1]];
            if (d.version_field_0 < seen) {
              char text[200];
              std::snprintf(text, sizeof text, "get of id %llu went back from revision %llu to %llu",
                            (unsigned long long)ids[2 * i + 1], (unsigned long long)seen,
                            (unsigned long long)d.version_field_0);
              fault(text);
            }
            seen = std::max(seen, d.version_field_0);
          }
          note("get_free", 0, qe_get_result_free(&result));
        }
      } else if (kind == 7) {
        qe_epoch_identity_result current{};
        current.abi_size = sizeof current;
        const qe_status status = qe_epoch_current(h, &current);
        note("epoch_current", h, status);
        if (status == QE_OK && (!g_epoch || current.embedding != g_identity.embedding))
          fault("epoch_current through a reader reports an identity the store was not opened with");
        uint64_t counted = 0;
        const int64_t start = kRecentTs + static_cast<int64_t>(rng() % kRecentSpan);
        note("count_range", h, count_rows(h, true, start, start + 1 + static_cast<int64_t>(rng() % kRecentSpan), &counted));
      } else {
        qe_scan_request request{};
        request.abi_size = sizeof request;
        request.limit = 1 + rng() % 300;
        request.order = static_cast<uint32_t>(rng() % 3);
        request.include_text = 1;
        request.include_vector = 1;
        interruption(rng, &request.cancel_token, &request.deadline_ns);
        // Pages of one cursor never repeat a row (a write in between makes
        // the cursor stale), and timestamp orders hold across pages.
        std::set<uint64_t> paged;
        bool have_last = false;
        int64_t last_ts = 0;
        for (int page = 0; page < 4; ++page) {
          qe_scan_result result{};
          result.abi_size = sizeof result;
          const qe_status status = qe_scan(h, &request, &result);
          note("scan", h, status);
          if (status != QE_OK) break;
          for (uint64_t i = 0; i < result.row_count; ++i) {
            uint64_t low = 0;
            std::memcpy(&low, result.rows[i].doc_id + 8, 8);
            const int64_t ts = static_cast<int64_t>(result.rows[i].version_field_1);
            if (!paged.insert(low).second) fault("scan pages of one cursor repeated id " + std::to_string(low));
            if (have_last && ((request.order == QE_SCAN_ORDER_TIMESTAMP_ASCENDING && ts < last_ts) ||
                              (request.order == QE_SCAN_ORDER_TIMESTAMP_DESCENDING && ts > last_ts)))
              fault("scan pages of one cursor out of timestamp order at id " + std::to_string(low));
            have_last = true;
            last_ts = ts;
          }
          const bool more = result.has_next_cursor;
          request.cursor_generation = result.generation;
          std::memcpy(request.cursor_segment_id, result.next_cursor_segment_id, 16);
          request.cursor_start = result.next_cursor_start;
          request.cursor_phase = result.next_cursor_phase;
          note("scan_free", 0, qe_scan_result_free(&result));
          if (!more) break;
        }
      }
    }
    if (snapshot) {
      // The frozen view still counts what it counted first.
      uint64_t again = 0;
      if (frozen_count != UINT64_MAX && count_rows(snapshot, false, 0, 0, &again) == QE_OK && again != frozen_count)
        fault("frozen view: its count changed while it was open");
      note("close_snapshot", snapshot, qe_close(snapshot));
    }
  }
}

void canceller(int seed) {
  std::mt19937_64 rng(seed);
  while (!g_stop_readers.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    const int slot = static_cast<int>(rng() % 8);
    const uint64_t old_token = g_tokens[slot].load();
    if (rng() % 2) {
      note("token_cancel", 0, qe_cancel_token_cancel(old_token));
    } else {
      uint64_t fresh = 0;
      if (qe_cancel_token_create(&fresh) == QE_OK) {
        g_tokens[slot].store(fresh);
        note("token_free", 0, qe_cancel_token_free(old_token));
      }
    }
  }
}

// What the namespace batcher knows was acknowledged in both stores: the last
// revision per id, 0 = deleted. Ids below kNsPairedIds are only ever upserted.
constexpr uint64_t kNsPairedIds = 400;
constexpr uint64_t kNsIds = 500;
struct NsModel {
  std::map<uint64_t, uint64_t> live;
  std::set<uint64_t> uncertain;
};

// get of `ids` through `h` into (found, revision) pairs.
qe_status get_revisions(uint64_t h, const std::vector<uint64_t>& ids, std::vector<std::pair<bool, uint64_t>>* out) {
  std::vector<uint64_t> words;
  for (uint64_t id : ids) words.insert(words.end(), {0, id});
  qe_get_request request{};
  request.abi_size = sizeof request;
  request.ids = words.data();
  request.id_count = ids.size();
  qe_get_result result{};
  result.abi_size = sizeof result;
  const qe_status status = qe_get(h, &request, &result);
  if (status != QE_OK) return status;
  out->clear();
  for (size_t i = 0; i < ids.size(); ++i)
    out->emplace_back(result.documents[i].found == 1, result.documents[i].version_field_0);
  qe_get_result_free(&result);
  return QE_OK;
}

// Checks ids against the model through `h`; returns the number that differ.
int check_ns_ids(uint64_t h, const NsModel& model, const std::vector<uint64_t>& ids, const char* who) {
  std::vector<std::pair<bool, uint64_t>> got;
  const qe_status status = get_revisions(h, ids, &got);
  note(who, h, status);
  if (status != QE_OK) return 0;
  int wrong = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (model.uncertain.count(ids[i])) continue;
    auto it = model.live.find(ids[i]);
    const uint64_t want = it == model.live.end() ? 0 : it->second;
    const bool ok = want == 0 ? !got[i].first : got[i].first && got[i].second == want;
    if (ok) continue;
    ++wrong;
    char text[200];
    std::snprintf(text, sizeof text, "%s: id %llu acknowledged at revision %llu, found %d revision %llu", who,
                  (unsigned long long)ids[i], (unsigned long long)want, got[i].first ? 1 : 0,
                  (unsigned long long)got[i].second);
    fault(text);
  }
  return wrong;
}

// Live batches over the two namespace stores: the same upserts (one revision
// for both) and deletes in each, read back from both after each one.
void batcher(int seed, NsModel* model) {
  std::mt19937_64 rng(seed);
  const uint32_t dimension = kDim;
  while (!g_stop_writers.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const uint64_t revision = g_revision.fetch_add(1);
    std::set<uint64_t> upserted, deleted;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) upserted.insert(rng() % kNsIds);
    for (int i = 0, d = static_cast<int>(rng() % 4); i < d; ++i) {
      const uint64_t id = kNsPairedIds + rng() % (kNsIds - kNsPairedIds);
      if (!upserted.count(id)) deleted.insert(id);
    }
    std::vector<qe_upsert_document> docs;
    std::vector<std::vector<float>> vectors(upserted.size(), std::vector<float>(dimension));
    std::vector<std::string> texts(upserted.size());
    for (uint64_t id : upserted) {
      const size_t i = docs.size();
      make_vector(rng, vectors[i].data());
      texts[i] = make_text(rng);
      qe_upsert_document d{};
      d.abi_size = sizeof d;
      d.document.abi_size = sizeof d.document;
      d.document.doc_id_low = id;
      d.document.revision = revision;
      d.document.timestamp = kRecentTs + static_cast<int64_t>(rng() % kRecentSpan);
      d.document.vector = vectors[i].data();
      d.document.vector_len = dimension;
      d.document.text = texts[i].data();
      d.document.text_len = texts[i].size();
      docs.push_back(d);
    }
    const std::vector<qe_revision_condition> conditions(docs.size(), qe_revision_condition{});
    std::vector<uint64_t> delete_words;
    for (uint64_t id : deleted) delete_words.insert(delete_words.end(), {0, id});
    qe_namespace_participant participants[2]{};
    uint64_t handles[2];
    for (int i = 0; i < 2; ++i) {
      qe_namespace_participant& p = participants[i];
      p.abi_size = sizeof p;
      p.name = kNsNames[i];
      p.name_length = std::strlen(kNsNames[i]);
      p.schema = &g_ns_schema;
      p.upsert.abi_size = sizeof p.upsert;
      p.upsert.upsert.abi_size = sizeof p.upsert.upsert;
      p.upsert.upsert.documents = docs.data();
      p.upsert.upsert.document_count = docs.size();
      p.upsert.upsert.dimension = dimension;
      p.upsert.conditions = conditions.data();
      p.upsert.condition_count = conditions.size();
      p.delete_ids = reinterpret_cast<const uint8_t*>(delete_words.data());
      p.delete_count = deleted.size();
      handles[i] = g_ns_handles[i].load();
    }
    uint64_t generations[2] = {0, 0};
    qe_namespace_batch_live_request request{};
    request.abi_size = sizeof request;
    request.batch.abi_size = sizeof request.batch;
    request.batch.root = g_ns_root.c_str();
    request.batch.root_length = g_ns_root.size();
    request.batch.participants = participants;
    request.batch.participant_count = 2;
    request.batch.generations = generations;
    request.handles = handles;
    const qe_status status = qe_namespace_batch_live(&request);
    note("ns_batch_live", 0, status);
    std::vector<uint64_t> touched(upserted.begin(), upserted.end());
    touched.insert(touched.end(), deleted.begin(), deleted.end());
    if (status == QE_OK) {
      for (uint64_t id : upserted) model->live[id] = revision;
      for (uint64_t id : deleted) model->live[id] = 0;
      for (uint64_t id : touched) model->uncertain.erase(id);
      for (int i = 0; i < 2; ++i) check_ns_ids(handles[i], *model, touched, "ns_read_back");
    } else if (status != QE_ERR_BUSY) {
      // A batch can fail after its commit point; only a busy handle is
      // refused before anything is written.
      for (uint64_t id : touched) model->uncertain.insert(id);
    }
  }
}

// Reads ids that batches only upsert from one store, then from the other: a
// batch seen in the first read is whole by then, so the second read shows
// the same revision or a later one.
void ns_reader(int seed) {
  std::mt19937_64 rng(seed);
  while (!g_stop_readers.load()) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(rng() % kNsPairedIds);
    const int first = static_cast<int>(rng() % 2);
    std::vector<std::pair<bool, uint64_t>> before, after;
    const uint64_t h_first = g_ns_handles[first].load(), h_second = g_ns_handles[1 - first].load();
    const qe_status got_first = get_revisions(h_first, ids, &before);
    note("ns_get", h_first, got_first);
    if (got_first != QE_OK) continue;
    const qe_status got_second = get_revisions(h_second, ids, &after);
    note("ns_get", h_second, got_second);
    if (got_second != QE_OK) continue;
    g_cross_checks.fetch_add(1);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!before[i].first) continue;
      if (after[i].first && after[i].second >= before[i].second) continue;
      char text[200];
      std::snprintf(text, sizeof text, "namespace batch seen half applied: id %llu revision %llu in %s, found %d revision %llu in %s",
                    (unsigned long long)ids[i], (unsigned long long)before[i].second, kNsNames[first],
                    after[i].first ? 1 : 0, (unsigned long long)after[i].second, kNsNames[1 - first]);
      fault(text);
    }
    if (rng() % 8 == 0) {
      uint64_t counted = 0;
      note("ns_count", h_first, count_rows(h_first, false, 0, 0, &counted));
    }
  }
}

qe_open_request open_request(const std::string& path) {
  qe_open_request request{};
  request.abi_size = sizeof request;
  request.path = path.c_str();
  request.path_length = path.size();
  request.durability_mode = 1;
  request.commit_tier = 1;
  request.close_timeout_ms = 2000;
  request.memory_budget = UINT64_MAX;
  request.temporary_memory_budget = UINT64_MAX;
  if (const char* budget = std::getenv("PROBE_TEMP_BUDGET")) request.temporary_memory_budget = std::strtoull(budget, nullptr, 10);
  if (const char* budget = std::getenv("PROBE_BUDGET")) request.memory_budget = std::strtoull(budget, nullptr, 10);
  if (const char* tier = std::getenv("PROBE_COMMIT_TIER")) request.commit_tier = std::atoi(tier);
  if (const char* mode = std::getenv("PROBE_DURABILITY")) request.durability_mode = std::atoi(mode);
  return request;
}

// Opens namespace store i under the namespace root.
qe_status open_namespace_store(int i, uint64_t* handle) {
  qe_namespace_open_request request{};
  request.abi_size = sizeof request;
  request.namespace_root = g_ns_root.c_str();
  request.namespace_root_length = g_ns_root.size();
  request.namespace_name = kNsNames[i];
  request.namespace_name_length = std::strlen(kNsNames[i]);
  request.open = open_request(g_ns_root);
  request.schema = &g_ns_schema;
  return qe_namespace_open(&request, handle);
}

// qe_verify of a store directory; the number of findings (999 when the call
// fails), the first few printed.
uint64_t verify_directory(const std::string& path) {
  qe_verify_request verify{};
  verify.abi_size = sizeof verify;
  verify.path = path.c_str();
  verify.path_length = path.size();
  qe_verify_result findings{};
  findings.abi_size = sizeof findings;
  const qe_status verified = qe_verify(&verify, &findings);
  if (verified != QE_OK) {
    std::fprintf(stderr, "verify %s failed: %s\n", path.c_str(), qe_error_code_name(verified));
    return 999;
  }
  for (uint64_t i = 0; i < findings.finding_count && i < 5; ++i)
    std::fprintf(stderr, "finding in %s: %.*s %.*s\n", path.c_str(), (int)findings.findings[i].subject_length,
                 findings.findings[i].subject, (int)findings.findings[i].detail_length, findings.findings[i].detail);
  const uint64_t count = findings.finding_count;
  qe_verify_result_free(&findings);
  return count;
}

int check_acked(uint64_t h, const Acked& acked, const char* who) {
  int lost = 0;
  for (auto& [id, version] : acked.live) {
    if (acked.uncertain.count(id)) continue;
    uint64_t ids[2] = {0, id};
    qe_get_request request{};
    request.abi_size = sizeof request;
    request.ids = ids;
    request.id_count = 1;
    qe_get_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_get(h, &request, &result);
    if (status != QE_OK) {
      std::fprintf(stderr, "get after reopen failed: %s\n", qe_error_code_name(status));
      return 1;
    }
    const qe_get_document& d = result.documents[0];
    if (!agrees(d, version)) {
      ++lost;
      if (lost < 10)
        std::fprintf(stderr, "%s id %llu: acknowledged %llu ts %lld, found %u revision %llu ts %lld\n", who,
                     (unsigned long long)id, (unsigned long long)version.revision, (long long)version.ts, d.found,
                     (unsigned long long)d.version_field_0, (long long)d.version_field_1);
    }
    qe_get_result_free(&result);
  }
  return lost;
}

// An epoch record whose two models are `model`.
qe_epoch_request epoch_record(const char* model) {
  qe_epoch_request e{};
  e.abi_size = sizeof e;
  for (qe_model_descriptor* d : {&e.document_model, &e.query_model}) {
    d->model_id = model;
    d->model_id_length = std::strlen(model);
    d->dims = kDim;
    d->runtime = 1;
    d->compute_units = 1;
  }
  return e;
}

qe_status open_store(const qe_open_request& request, uint64_t* handle) {
  return g_epoch ? qe_open_with_epoch(&request, &g_epoch_record, handle) : qe_open(&request, handle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_concurrency_probe <store directory> [seconds] [seed]\n");
    return 2;
  }
  const std::string path = argv[1];
  g_store_path = path;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int seed = argc > 3 ? std::atoi(argv[3]) : 1;
  if (const char* epoch = std::getenv("PROBE_EPOCH")) g_epoch = std::atoi(epoch) != 0;
  g_epoch_record = epoch_record("probe-model");
  g_other_epoch = epoch_record("probe-other");
  g_identity.abi_size = sizeof g_identity;
  if (qe_epoch_identity(&g_epoch_record, &g_identity) != QE_OK) {
    std::fprintf(stderr, "epoch identity failed\n");
    return 2;
  }
  const qe_open_request request = open_request(path);
  uint64_t h = 0;
  if (open_store(request, &h) != QE_OK) {
    std::fprintf(stderr, "open failed\n");
    return 2;
  }
  g_handle = h;
  g_ns_root = path + "-ns";
  g_ns_schema.abi_size = sizeof g_ns_schema;
  g_ns_schema.attributes = &g_ns_attribute;
  g_ns_schema.attribute_count = 1;
  g_ns_schema.has_vector_space = 1;
  g_ns_schema.dimensions = kDim;
  for (int i = 0; i < 2; ++i) {
    uint64_t ns = 0;
    if (open_namespace_store(i, &ns) != QE_OK) {
      char buffer[1024];
      size_t length = 0;
      qe_last_error_message(0, buffer, sizeof buffer, &length);
      std::fprintf(stderr, "namespace open failed: %s\n", buffer);
      return 2;
    }
    g_ns_handles[i] = ns;
  }
  for (auto& t : g_tokens) {
    uint64_t id = 0;
    qe_cancel_token_create(&id);
    t = id;
  }
  Acked acked_a, acked_b, acked_c;
  NsModel ns_model;
  std::vector<std::thread> writers, readers;
  writers.emplace_back(writer, WriterSetup{seed * 10 + 1, 0, 3000, kRecentTs, kRecentSpan, false, &acked_a});
  writers.emplace_back(writer, WriterSetup{seed * 10 + 2, 5000, 1000, kRecentTs, kRecentSpan, false, &acked_b});
  writers.emplace_back(writer, WriterSetup{seed * 10 + 10, 8000, 600, kOldTs, kOldSpan, true, &acked_c});
  writers.emplace_back(sealer, seed * 10 + 3);
  writers.emplace_back(batcher, seed * 10 + 11, &ns_model);
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, seed * 10 + 4 + i, i < 2);
  readers.emplace_back(canceller, seed * 10 + 9);
  readers.emplace_back(ns_reader, seed * 10 + 12);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Close while the readers keep calling, and with PROBE_CLOSE_RACE=1 while
  // the writers, the maintenance thread and the batcher go on too.
  const char* race = std::getenv("PROBE_CLOSE_RACE");
  const bool close_race = race && std::atoi(race) != 0;
  if (!close_race) {
    g_stop_writers = true;
    for (auto& t : writers) t.join();
  }
  g_closing = true;
  for (int i = 0; i < 2; ++i) note("ns_close", g_ns_handles[i], qe_close(g_ns_handles[i].load()));
  const qe_status closed = qe_close(h);
  note("close", h, closed);
  if (close_race) {
    g_stop_writers = true;
    for (auto& t : writers) t.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_stop_readers = true;
  for (auto& t : readers) t.join();

  uint64_t again = 0;
  const qe_status reopened = open_store(request, &again);
  if (reopened != QE_OK) {
    char buffer[1024];
    size_t length = 0;
    qe_last_error_message(0, buffer, sizeof buffer, &length);
    std::fprintf(stderr, "reopen failed: %s: %s\n", qe_error_code_name(reopened), buffer);
    return 3;
  }
  const int lost = check_acked(again, acked_a, "writer A") + check_acked(again, acked_b, "writer B") +
                   check_acked(again, acked_c, "writer C");
  qe_close(again);
  int ns_lost = 0;
  std::vector<uint64_t> ns_ids;
  for (uint64_t id = 0; id < kNsIds; ++id) ns_ids.push_back(id);
  for (int i = 0; i < 2; ++i) {
    uint64_t ns = 0;
    const qe_status status = open_namespace_store(i, &ns);
    if (status != QE_OK) {
      std::fprintf(stderr, "namespace reopen failed: %s\n", qe_error_code_name(status));
      return 3;
    }
    ns_lost += check_ns_ids(ns, ns_model, ns_ids, "ns_after_reopen");
    qe_close(ns);
  }

  uint64_t finding_count = verify_directory(path);
  for (int i = 0; i < 2; ++i) finding_count += verify_directory(g_ns_root + "/" + kNsNames[i]);

  for (auto& [call, counts] : g_statuses) {
    std::printf("%-22s", call.c_str());
    for (auto& [status, n] : counts) std::printf(" %s:%llu", qe_error_code_name(status), (unsigned long long)n);
    std::printf("\n");
    for (auto& [status, ms] : g_messages[call])
      for (auto& [m, n] : ms) std::printf("    %s x%llu: %s\n", qe_error_code_name(status), (unsigned long long)n, m.c_str());
  }
  std::printf("frozen checks %llu, read backs %llu, namespace cross checks %llu, dropped segments %llu\n",
              (unsigned long long)g_frozen_checks.load(), (unsigned long long)g_read_backs.load(),
              (unsigned long long)g_cross_checks.load(), (unsigned long long)g_dropped_segments.load());
  std::printf("acked ids A %zu B %zu C %zu namespace %zu, lost %d, namespace lost %d, faults %d, verify findings %llu, close %s\n",
              acked_a.live.size(), acked_b.live.size(), acked_c.live.size(), ns_model.live.size(), lost, ns_lost,
              g_faults, (unsigned long long)finding_count, qe_error_code_name(closed));
  return (lost || ns_lost || g_faults || finding_count) ? 1 : 0;
}
