// Host-side concurrency probe, built against the ThreadSanitizer library by
// scripts/test-tsan.sh. Many threads call the C interface on one handle at
// once: two writers on disjoint ids (upserts, deletes, purges), a thread that
// seals, merges, maintains, copies the store and reads its statistics, four
// readers of every kind with deadlines and shared cancel tokens (two of them
// also through frozen snapshot handles, whose count, scan and gets must
// agree), and a thread that cancels and renews the tokens. Then the handle is
// closed while the readers keep calling; the store is opened again and every
// acknowledged write is checked, and qe_verify must find nothing.
// Usage: host_concurrency_probe <store directory> [seconds] [seed]; the
// environment may set PROBE_TEMP_BUDGET, PROBE_BUDGET (bytes),
// PROBE_COMMIT_TIER and PROBE_DURABILITY for the open.
// Exit status 1 on a lost write, a finding, or an internal, panic or
// poisoned status; the statuses seen per call are printed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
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

// What a writer knows was acknowledged: the last revision per id, 0 = deleted.
struct Acked {
  std::map<uint64_t, uint64_t> live;
  std::map<uint64_t, bool> uncertain;
};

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

void writer(int seed, uint64_t id_base, uint64_t id_span, Acked* acked) {
  std::mt19937_64 rng(seed);
  while (!g_stop_writers.load()) {
    const uint64_t h = g_handle.load();
    if (rng() % 23 == 0) {
      const int n = 1 + static_cast<int>(rng() % 4);
      const PickedIds picked = pick_ids(rng, n, id_base, id_span);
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
        if (awaited == QE_OK) acked->live[id] = 0;
        else acked->uncertain[id] = true;
      }
      continue;
    }
    if (rng() % 5 == 0) {
      const int n = 1 + static_cast<int>(rng() % 5);
      const PickedIds picked = pick_ids(rng, n, id_base, id_span);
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
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      if (status == QE_OK)
        for (uint64_t id : chosen) acked->live[id] = 0;
      else if (status == QE_ERR_INDETERMINATE_COMMIT || status == QE_ERR_IO)
        for (uint64_t id : chosen) acked->uncertain[id] = true;
      continue;
    }
    // Mostly small batches; every fourth one large enough to be prepared
    // on helper threads.
    const int n = rng() % 4 == 0 ? 64 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 40);
    std::vector<qe_upsert_document> docs(n);
    std::vector<std::vector<float>> vectors(n, std::vector<float>(kDim));
    std::vector<std::string> texts(n);
    std::map<uint64_t, uint64_t> batch;  // one document per id in a batch
    int used = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = id_base + rng() % id_span;
      if (batch.count(id)) continue;
      const uint64_t revision = g_revision.fetch_add(1);
      batch[id] = revision;
      make_vector(rng, vectors[used].data());
      texts[used] = make_text(rng);
      qe_upsert_document& d = docs[used];
      d = qe_upsert_document{};
      d.abi_size = sizeof d;
      d.document.abi_size = sizeof d.document;
      d.document.doc_id_low = id;
      d.document.revision = revision;
      d.document.timestamp = 1700000000 + static_cast<int64_t>(rng() % 100000);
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
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    if (status == QE_OK)
      for (auto& [id, rev] : batch) acked->live[id] = rev;
    else if (status == QE_ERR_INDETERMINATE_COMMIT || status == QE_ERR_IO)
      for (auto& [id, rev] : batch) acked->uncertain[id] = true;
  }
}

void sealer(int seed) {
  std::mt19937_64 rng(seed);
  while (!g_stop_writers.load()) {
    const uint64_t h = g_handle.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    const int what = static_cast<int>(rng() % 7);
    if (what == 6) {
      static int copies = 0;
      const std::string target = g_store_path + "-copy-" + std::to_string(copies++);
      qe_snapshot_request request{};
      request.abi_size = sizeof request;
      request.target = reinterpret_cast<const uint8_t*>(target.c_str());
      request.target_len = target.size();
      qe_snapshot_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_snapshot(h, &request, &result);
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
      note("seal", h, qe_seal(h, &request, &result));
    } else if (what == 3) {
      qe_merge_sealed_request request{};
      request.abi_size = sizeof request;
      qe_merge_sealed_result result{};
      result.abi_size = sizeof result;
      note("merge_sealed", h, qe_merge_sealed(h, &request, &result));
    } else if (what == 4) {
      qe_maintain_request request{};
      request.abi_size = sizeof request;
      request.time_budget_ns = 50'000'000;
      request.work_budget_bytes = 1 << 26;
      qe_maintain_result result{};
      result.abi_size = sizeof result;
      note("maintain", h, qe_maintain(h, &request, &result));
    } else {
      qe_stats_result stats{};
      stats.abi_size = sizeof stats;
      note("stats", h, qe_stats(h, &stats));
      qe_state_result state{};
      state.abi_size = sizeof state;
      note("state", h, qe_state(h, &state));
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

void fault(const char* what) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  ++g_faults;
  std::fprintf(stderr, "FAULT %s\n", what);
}

// A snapshot handle sees one frozen state: its count equals the rows a full
// scan returns, and a get of each scanned id returns that row's revision.
void check_frozen_view(uint64_t h) {
  qe_count_request count_request{};
  count_request.abi_size = sizeof count_request;
  qe_count_result counted{};
  counted.abi_size = sizeof counted;
  if (qe_count(h, &count_request, &counted) != QE_OK) return;
  qe_scan_request request{};
  request.abi_size = sizeof request;
  request.limit = 500;
  uint64_t rows = 0;
  std::map<uint64_t, uint64_t> seen;
  for (;;) {
    qe_scan_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_scan(h, &request, &result);
    if (status != QE_OK) {
      note("frozen_scan", h, status);
      return;
    }
    rows += result.row_count;
    for (uint64_t i = 0; i < result.row_count; ++i) {
      uint64_t low = 0;
      std::memcpy(&low, result.rows[i].doc_id + 8, 8);
      uint64_t high = 0;
      std::memcpy(&high, result.rows[i].doc_id, 8);
      if (seen.count(low)) fault("frozen scan returned an id twice");
      seen[low] = result.rows[i].version_field_0;
      (void)high;
    }
    const bool more = result.has_next_cursor;
    request.cursor_generation = result.generation;
    std::memcpy(request.cursor_segment_id, result.next_cursor_segment_id, 16);
    request.cursor_start = result.next_cursor_start;
    request.cursor_phase = result.next_cursor_phase;
    qe_scan_result_free(&result);
    if (!more) break;
  }
  if (rows != counted.count) {
    char text[160];
    std::snprintf(text, sizeof text, "frozen view: count %llu, scan rows %llu", (unsigned long long)counted.count,
                  (unsigned long long)rows);
    fault(text);
  }
  std::vector<uint64_t> ids;
  std::vector<uint64_t> revisions;
  for (auto& [id, revision] : seen) {
    if (ids.size() >= 2 * 64) break;
    ids.push_back(0);
    ids.push_back(id);
    revisions.push_back(revision);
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
  while (!g_stop_readers.load()) {
    uint64_t h = g_handle.load();
    uint64_t snapshot = 0;
    if (use_snapshots && rng() % 4 == 0) {
      const qe_status status = qe_open_snapshot(h, &snapshot);
      note("open_snapshot", h, status);
      if (status == QE_OK) h = snapshot;
    }
    if (snapshot) check_frozen_view(snapshot);
    const int calls = snapshot ? 5 : 1;
    for (int c = 0; c < calls; ++c) {
      float vector[kDim];
      make_vector(rng, vector);
      const std::string text = make_text(rng).substr(0, 1 + rng() % 20);
      const int kind = static_cast<int>(rng() % 7);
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
        if (status == QE_OK) note("search_free", 0, qe_search_result_free(&result));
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
          if (status == QE_OK) note("query_free", 0, qe_query_result_free(&result));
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
          ids[2 * i + 1] = rng() % 7000;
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
        if (status == QE_OK) note("get_free", 0, qe_get_result_free(&result));
      } else {
        qe_scan_request request{};
        request.abi_size = sizeof request;
        request.limit = 1 + rng() % 300;
        request.order = static_cast<uint32_t>(rng() % 3);
        request.include_text = 1;
        request.include_vector = 1;
        interruption(rng, &request.cancel_token, &request.deadline_ns);
        for (int page = 0; page < 4; ++page) {
          qe_scan_result result{};
          result.abi_size = sizeof result;
          const qe_status status = qe_scan(h, &request, &result);
          note("scan", h, status);
          if (status != QE_OK) break;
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
    if (snapshot) note("close_snapshot", snapshot, qe_close(snapshot));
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

int check_acked(uint64_t h, const Acked& acked, const char* who) {
  int lost = 0;
  for (auto& [id, rev] : acked.live) {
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
    const bool ok = rev == 0 ? d.found == 0 : (d.found == 1 && d.version_field_0 == rev);
    if (!ok) {
      ++lost;
      if (lost < 10)
        std::fprintf(stderr, "%s id %llu: acknowledged %llu, found %u revision %llu\n", who,
                     (unsigned long long)id, (unsigned long long)rev, d.found,
                     (unsigned long long)d.version_field_0);
    }
    qe_get_result_free(&result);
  }
  return lost;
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
  const qe_open_request request = open_request(path);
  uint64_t h = 0;
  if (qe_open(&request, &h) != QE_OK) {
    std::fprintf(stderr, "open failed\n");
    return 2;
  }
  g_handle = h;
  for (auto& t : g_tokens) {
    uint64_t id = 0;
    qe_cancel_token_create(&id);
    t = id;
  }
  Acked acked_a, acked_b;
  std::vector<std::thread> writers, readers;
  writers.emplace_back(writer, seed * 10 + 1, 0, 3000, &acked_a);
  writers.emplace_back(writer, seed * 10 + 2, 5000, 1000, &acked_b);
  writers.emplace_back(sealer, seed * 10 + 3);
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, seed * 10 + 4 + i, i < 2);
  readers.emplace_back(canceller, seed * 10 + 9);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  g_stop_writers = true;
  for (auto& t : writers) t.join();
  // Close while the readers keep calling.
  g_closing = true;
  const qe_status closed = qe_close(h);
  note("close", h, closed);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_stop_readers = true;
  for (auto& t : readers) t.join();

  uint64_t again = 0;
  const qe_status reopened = qe_open(&request, &again);
  if (reopened != QE_OK) {
    char buffer[1024];
    size_t length = 0;
    qe_last_error_message(0, buffer, sizeof buffer, &length);
    std::fprintf(stderr, "reopen failed: %s: %s\n", qe_error_code_name(reopened), buffer);
    return 3;
  }
  const int lost = check_acked(again, acked_a, "writer A") + check_acked(again, acked_b, "writer B");
  qe_close(again);

  qe_verify_request verify{};
  verify.abi_size = sizeof verify;
  verify.path = path.c_str();
  verify.path_length = path.size();
  qe_verify_result findings{};
  findings.abi_size = sizeof findings;
  const qe_status verified = qe_verify(&verify, &findings);
  uint64_t finding_count = verified == QE_OK ? findings.finding_count : 999;
  for (uint64_t i = 0; verified == QE_OK && i < findings.finding_count && i < 5; ++i)
    std::fprintf(stderr, "finding: %.*s %.*s\n", (int)findings.findings[i].subject_length,
                 findings.findings[i].subject, (int)findings.findings[i].detail_length, findings.findings[i].detail);
  if (verified == QE_OK) qe_verify_result_free(&findings);

  for (auto& [call, counts] : g_statuses) {
    std::printf("%-16s", call.c_str());
    for (auto& [status, n] : counts) std::printf(" %s:%llu", qe_error_code_name(status), (unsigned long long)n);
    std::printf("\n");
    for (auto& [status, ms] : g_messages[call])
      for (auto& [m, n] : ms) std::printf("    %s x%llu: %s\n", qe_error_code_name(status), (unsigned long long)n, m.c_str());
  }
  std::printf("frozen checks %llu\n", (unsigned long long)g_frozen_checks.load());
  std::printf("acked ids A %zu B %zu, lost %d, faults %d, verify findings %llu, close %s\n", acked_a.live.size(),
              acked_b.live.size(), lost, g_faults, (unsigned long long)finding_count, qe_error_code_name(closed));
  return (lost || g_faults || finding_count) ? 1 : 0;
}
