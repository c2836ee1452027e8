// Many threads calling the C interface at once: on one store handle writers,
// readers, seals, maintenance, purges, deletes by filter, exports and frozen
// views, then a close racing all of them; and live namespace batches racing
// direct writes on their participant handles. Every call must end with a
// status its race allows, every acknowledged write must stay visible (also
// after a reopen), and the stores must verify clean with no lock left held.
// Run it under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_store_fixture.h"
#include "store/store_locks.h"

namespace qe::test {
namespace {

// The messages a failure may leave. The last error is shared by every
// thread of a handle, so the text read after a failure may be another
// thread's; a closed handle's text cannot be read at all.
const char* const kRaceMessages[] = {
    "another FFI writer call is active",  // "on this handle" but from a live batch
    "close open snapshots before physical removal",
    "a physical purge is already pending",
    "a physical purge is pending; await it before taking a snapshot",
    "handle is closing",
    "handle is already closing",  // the second of two closes
    "store is closing",
    "handle is closed or belongs to a stale generation",
    "store is closed",
    "store close cancelled",    // an admitted read or query, with its details
    "scan cursor generation ",  // a later page after a concurrent write
    "query was cancelled",      // through the readers' cancel token
    "hybrid query was cancelled",
    "scan was cancelled",
    "graph search was cancelled",
    "cancel token is closed or stale",
};
const std::set<qe_status> kCloseRaces = {QE_ERR_CLOSED, QE_ERR_CLOSING, QE_ERR_CANCELLED};

// The last error of a handle other threads use: read in one call, since a
// size query and a copy could see two different messages.
std::string shared_last_error(uint64_t handle) {
  char text[4096];
  alignas(8) size_t length = 0;
  if (qe_last_error_message(handle, text, sizeof text, &length) != QE_OK) return "<unreadable>";
  return std::string(text, length);
}

// Whether `status` of `what` failed. A failure must be one of `allowed`, or
// of the close statuses once `closing` is set, and leave a race message.
bool failed(qe_status status, const char* what, uint64_t handle, const std::set<qe_status>& allowed,
            bool closing = false) {
  if (status == QE_OK) return false;
  const std::string text = shared_last_error(handle);
  if (allowed.count(status) == 0 && !(closing && kCloseRaces.count(status) != 0)) {
    ADD_FAILURE() << what << " returned " << qe_error_code_name(status) << ": " << text;
  } else if (text != "<unreadable>" && std::none_of(std::begin(kRaceMessages), std::end(kRaceMessages), [&](auto m) {
               // as it is, or after the name of the stage that failed ("delete purge: ...")
               return text.rfind(m, 0) == 0 || text.find(std::string(": ") + m) != std::string::npos;
             })) {
    ADD_FAILURE() << what << " returned " << qe_error_code_name(status) << " with the message " << text;
  }
  return true;
}

// Upserts document (0, low) with a vector and a text derived from it.
qe_status upsert_doc(uint64_t handle, uint64_t low, uint64_t revision, int64_t timestamp = 0) {
  const float vector[2] = {static_cast<float>(low % 13), static_cast<float>(revision)};
  const std::string text = "word" + std::to_string(low % 7) + " common";
  const qe_upsert_document document = c_upsert_record(0, low, revision, timestamp, vector, text, {}, {});
  qe_upsert_request request{sizeof(qe_upsert_request), 0, &document, 1, 2};
  qe_write_result result{sizeof(qe_write_result), 0, 0, 0};
  return qe_upsert(handle, &request, &result);
}

// The revision of document (0, low) as `handle` sees it, 0 when absent.
struct Lookup {
  qe_status status;
  uint64_t revision;
};
Lookup revision_of(uint64_t handle, uint64_t low) {
  qe_get_result result;
  const qe_status status = get_whole_documents(handle, {0, low}, result);
  if (status != QE_OK) return {status, 0};
  const uint64_t revision = result.documents[0].found ? result.documents[0].version_field_0 : 0;
  EXPECT_EQ(qe_get_result_free(&result), QE_OK);
  return {QE_OK, revision};
}

qe_status count_live(uint64_t handle, uint64_t& count) {
  qe_count_request request{};
  request.abi_size = sizeof request;
  qe_count_result result{sizeof(qe_count_result), 0, 0, 0};
  const qe_status status = qe_count(handle, &request, &result);
  count = result.count;
  return status;
}

// A vector (kind 0), text (1) or hybrid (2) query under `token` (0: none).
qe_status run_query(uint64_t handle, int kind, uint64_t token = 0) {
  static const float vector[2] = {3.0f, 1.0f};
  static const std::string text = "word3 common";
  qe_query_request request = text_query_request(text, 5);
  if (kind == 0) request.text_len = 0;
  request.cancel_token = token;
  if (kind != 1) {
    request.vector = vector;
    request.vector_len = request.dimension = 2;
  }
  qe_query_result result{};
  result.abi_size = sizeof result;
  const qe_status status = qe_query(handle, &request, &result);
  if (status == QE_OK && result.hit_count != 0) {
    EXPECT_EQ(qe_query_result_free(&result), QE_OK);
  }
  return status;
}

// A vector search over stored codes (tier 2), and a warming of the text
// caches, under `token`.
qe_status run_search_and_warm(uint64_t handle, uint64_t token) {
  static const float vector[2] = {1.0f, 2.0f};
  qe_search_request request{};
  request.abi_size = sizeof request;
  request.vector = vector;
  request.vector_len = request.dimension = 2;
  request.k = 4;
  request.has_tier = 1;
  request.tier = 2;
  request.cancel_token = token;
  qe_search_result result{};
  result.abi_size = sizeof result;
  const qe_status status = qe_search(handle, &request, &result);
  if (status != QE_OK) return status;
  if (result.hit_count != 0) {
    EXPECT_EQ(qe_search_result_free(&result), QE_OK);
  }
  const qe_warm_lexical_request warm{sizeof(qe_warm_lexical_request), 0, token, 0};
  return qe_warm_lexical(handle, &warm);
}

// Pages through the store, 7 rows a page, for at most four pages.
qe_status run_scan(uint64_t handle, uint64_t token) {
  qe_scan_request request{};
  request.abi_size = sizeof request;
  request.cancel_token = token;
  request.limit = 7;
  request.include_text = 1;
  for (int page = 0; page < 4; ++page) {
    qe_scan_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_scan(handle, &request, &result);
    if (status != QE_OK) return status;
    const bool more = result.has_next_cursor != 0;
    request.cursor_generation = result.generation;
    std::memcpy(request.cursor_segment_id, result.next_cursor_segment_id, 16);
    request.cursor_start = result.next_cursor_start;
    request.cursor_phase = result.next_cursor_phase;
    EXPECT_EQ(qe_scan_result_free(&result), QE_OK);
    if (!more) break;
  }
  return QE_OK;
}

qe_stats_result stats_of(uint64_t handle, qe_status& status) {
  qe_stats_result stats{};
  stats.abi_size = sizeof stats;
  status = qe_stats(handle, &stats);
  return stats;
}

// No reader or export still pins the published snapshot.
void expect_no_pins(uint64_t handle) {
  qe_status status;
  const qe_stats_result stats = stats_of(handle, status);
  ASSERT_EQ(status, QE_OK) << last_error(handle);
  EXPECT_EQ(stats.pinned_read_views, 0u);
  EXPECT_EQ(stats.snapshot_references, 0u);
}

void expect_verifies_clean(const std::string& path) {
  qe_verify_request request{sizeof(qe_verify_request), 0, path.c_str(), path.size()};
  qe_verify_result result{};
  result.abi_size = sizeof result;
  ASSERT_EQ(qe_verify(&request, &result), QE_OK) << last_error(0);
  for (uint64_t i = 0; i < result.finding_count; ++i)
    ADD_FAILURE() << path << ": " << std::string(result.findings[i].subject, result.findings[i].subject_length)
                  << ": " << std::string(result.findings[i].detail, result.findings[i].detail_length);
  EXPECT_EQ(qe_verify_result_free(&result), QE_OK);
}

// Nothing in this process still holds a lock file of a store under `root`.
void expect_no_lock_held(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory() || !std::filesystem::exists(entry.path() / "writer.lock")) continue;
    for (StoreLockKind kind : {StoreLockKind::Writer, StoreLockKind::Readers}) {
      EXPECT_TRUE(try_lock_store_file_exclusive(entry.path().string(), kind).ok())
          << "still held: " << entry.path() << " kind " << static_cast<int>(kind);
    }
  }
}

// A filter "ts" == ts; the record points into the object.
struct TimestampFilter {
  explicit TimestampFilter(int64_t ts) {
    value.value_type = 2;
    value.i64_value = ts;
    node.op = QE_FILTER_EQ;
    node.values = &value;
    node.value_count = 1;
    filter.abi_size = sizeof filter;
    filter.nodes = &node;
    filter.node_count = 1;
  }
  TimestampFilter(const TimestampFilter&) = delete;
  qe_attribute_value value{};
  qe_filter_node node{};
  qe_filter filter{};
};

// What the writers acknowledged: the revision of each document (0 once
// deleted), and the writes a close cut short, which may or may not have
// landed (low -> the revision they carried).
struct AckedWrites {
  std::mutex mutex;
  std::map<uint64_t, uint64_t> revisions;
  std::map<uint64_t, uint64_t> uncertain;

  void expect_visible_through(uint64_t handle) {
    std::lock_guard lock(mutex);
    for (const auto& [low, revision] : revisions) {
      const Lookup found = revision_of(handle, low);
      ASSERT_EQ(found.status, QE_OK) << last_error(handle);
      const auto lost = uncertain.find(low);
      if (lost == uncertain.end() || found.revision != lost->second) {
        EXPECT_EQ(found.revision, revision) << "document " << low;
      }
    }
  }
};

// Documents the delete by filter and the purge of round r take, set aside
// from the writers' documents (w * 100000 + i).
constexpr int kRounds = 2;
constexpr uint64_t kSetAside = 10;
int64_t where_timestamp(int round) { return -7 - round; }
uint64_t where_first(int round) { return 8000 + 100 * round; }
uint64_t purge_first(int round) { return 9000 + 100 * round; }
// How far the delete by filter and the purge got: not yet, acknowledged,
// or cut short by the close.
enum class Outcome { Pending, Acked, Unknown };

class ConcurrentCallsTest : public CStoreFixture {
 protected:
  void seed_set_aside_documents() {
    for (int round = 0; round < kRounds; ++round) {
      for (uint64_t i = 0; i < kSetAside; ++i) {
        ASSERT_EQ(upsert_doc(handle_, where_first(round) + i, 1, where_timestamp(round)), QE_OK)
            << last_error(handle_);
        ASSERT_EQ(upsert_doc(handle_, purge_first(round) + i, 1), QE_OK) << last_error(handle_);
      }
    }
    ASSERT_EQ(seal(handle_), QE_OK) << last_error(handle_);
  }

  // Whether a thread goes on: its `steps`, then (while a close races) until
  // a call of its own fails because of the close.
  bool goes_on(int step, int steps) const { return step < steps || racing_close_; }
  void arrived(int step, int steps, bool& counted) {
    if (step >= steps && !counted && racing_close_) {
      counted = true;
      ready_->count_down();
    }
  }
  // A close-race failure ends a thread of the closing round.
  bool ended_by_close(qe_status status) const { return racing_close_ && kCloseRaces.count(status) != 0; }

  // New documents, higher revisions and deletes; a busy handle makes it try
  // another write. Publishes each newly written document that it never deletes
  // (i % 3 != 0) in `kept`.
  void writer(int w, int steps, std::atomic<uint64_t>& kept) {
    std::mt19937 rng(1000 + w);
    std::vector<uint64_t> written;
    uint64_t next = 1;
    bool counted = false;
    for (int step = 0; goes_on(step, steps); ++step) {
      arrived(step, steps, counted);
      const bool fresh = written.empty() || rng() % 10 < 6;
      uint64_t low = w * 100000 + next, revision = 1;
      if (!fresh) {
        low = written[rng() % written.size()];
        std::lock_guard lock(acked_.mutex);
        revision = acked_.revisions[low];
        if (revision == 0) {  // deleted for good: another write instead
          --step;
          continue;
        }
        revision = low % 3 == 0 && rng() % 2 == 0 ? 0 : revision + 1;
      }
      const qe_status status = revision == 0 ? delete_c_documents(handle_, {low}) : upsert_doc(handle_, low, revision);
      if (failed(status, "write", handle_, {QE_ERR_BUSY}, close_started_)) {
        if (!ended_by_close(status)) {
          --step;  // busy: another write instead
          std::this_thread::yield();
          continue;
        }
        std::lock_guard lock(acked_.mutex);
        acked_.uncertain[low] = revision;
        return;
      }
      std::lock_guard lock(acked_.mutex);
      acked_.revisions[low] = revision;
      if (!fresh) continue;
      ++next;
      written.push_back(low);
      if (low % 3 != 0) kept = low;
    }
  }

  // Every kind of read; a get checks that a kept document another thread
  // acknowledged is visible.
  void reader(int r, int steps, const std::atomic<uint64_t>* kept) {
    std::mt19937 rng(2000 + r);
    bool counted = false;
    for (int step = 0; goes_on(step, steps); ++step) {
      arrived(step, steps, counted);
      const uint64_t low = kept[rng() % 2].load();
      qe_status status = QE_OK;
      uint64_t count = 0;
      switch (step % 7) {
        case 0: {
          if (low == 0) break;
          const Lookup found = revision_of(handle_, low);
          status = found.status;
          if (status == QE_OK) {
            EXPECT_GE(found.revision, 1u) << "acknowledged document " << low << " is missing";
          }
          break;
        }
        case 1: status = run_query(handle_, 0); break;
        case 2: status = run_query(handle_, 1 + static_cast<int>(rng() % 2), token_); break;
        case 3: status = count_live(handle_, count); break;
        case 4: status = run_scan(handle_, token_); break;
        case 5: status = run_search_and_warm(handle_, token_); break;
        default: {
          stats_of(handle_, status);
          qe_state_result state{sizeof(qe_state_result), 0, 0, 0};
          if (status == QE_OK) status = qe_state(handle_, &state);
          break;
        }
      }
      // A freed token also fails with QE_ERR_CLOSED, but leaves the handle's message readable.
      if (failed(status, "read", handle_, {QE_ERR_SCAN_STALE}, close_started_) && status == QE_ERR_CLOSED &&
          shared_last_error(handle_) == "<unreadable>")
        return;
    }
  }

  // Seals, maintenance cycles, merges, the delete by filter and the purge.
  void maintainer(int steps) {
    TimestampFilter where(where_timestamp(round_));
    bool counted = false;
    for (int step = 0; goes_on(step, steps); ++step) {
      arrived(step, steps, counted);
      qe_status status;
      Outcome* outcome = nullptr;
      switch (step % 5) {
        case 0: status = seal(handle_); break;
        case 1: {
          qe_maintain_request request{sizeof(qe_maintain_request), 0, 100'000'000, 1 << 20};
          qe_maintain_result result{};
          result.abi_size = sizeof result;
          status = qe_maintain(handle_, &request, &result);
          break;
        }
        case 2: {
          qe_merge_sealed_request request{sizeof(qe_merge_sealed_request), 0, 0};
          qe_merge_sealed_result result{sizeof(qe_merge_sealed_result), 0, 0};
          status = qe_merge_sealed(handle_, &request, &result);
          break;
        }
        case 3: {
          if (where_[round_] != Outcome::Pending) continue;
          qe_delete_where_request request{sizeof(qe_delete_where_request), 0, &where.filter};
          qe_delete_where_result result{sizeof(qe_delete_where_result), 0, 0, 0};
          status = qe_delete_where(handle_, &request, &result);
          outcome = &where_[round_];
          break;
        }
        default: status = purge_step(outcome); break;
      }
      if (!failed(status, "maintenance", handle_, {QE_ERR_BUSY, QE_ERR_STORE_BUSY}, close_started_)) {
        if (outcome) *outcome = Outcome::Acked;
      } else if (ended_by_close(status)) {
        if (outcome) *outcome = Outcome::Unknown;
        return;
      } else {
        --step;  // busy: the same step again
        std::this_thread::yield();
      }
    }
  }

  // Admits the purge of the set-aside documents and awaits it; `outcome`
  // names what the admission decides.
  qe_status purge_step(Outcome*& outcome) {
    if (purge_[round_] == Outcome::Pending) {
      std::vector<uint64_t> words;
      for (uint64_t i = 0; i < kSetAside; ++i) words.insert(words.end(), {0, purge_first(round_) + i});
      qe_purge_request request{sizeof(qe_purge_request), 0, words.data(), kSetAside};
      qe_purge_result result{};
      result.abi_size = sizeof result;
      const qe_status status = qe_purge(handle_, &request, &result);
      outcome = &purge_[round_];
      if (status != QE_OK) return status;
      purge_[round_] = Outcome::Acked;
      purge_token_ = result.purge_token;
      outcome = nullptr;
    }
    return await_purge();
  }
  qe_status await_purge() {
    if (purge_token_ == 0) return QE_OK;
    qe_await_physical_purge_request request{sizeof(qe_await_physical_purge_request), 0, purge_token_};
    qe_await_physical_purge_result result{};
    result.abi_size = sizeof result;
    const qe_status status = qe_await_physical_purge(handle_, &request, &result);
    if (status == QE_OK) purge_token_ = 0;
    return status;
  }

  // Frozen views: a document acknowledged before the view opened is in it,
  // the view does not change, refuses writes and outlives a close of the
  // handle. Every fourth round also exports a copy of the store.
  void viewer(int steps, const std::atomic<uint64_t>* kept) {
    bool counted = false;
    for (int step = 0; goes_on(step, steps); ++step) {
      arrived(step, steps, counted);
      const uint64_t low = kept[step % 2].load();
      alignas(8) uint64_t view = 0;
      const qe_status opened = qe_open_snapshot(handle_, &view);
      if (failed(opened, "open snapshot", handle_, {}, close_started_)) return;
      uint64_t first = 0, second = 0;
      EXPECT_EQ(count_live(view, first), QE_OK) << last_error(view);
      if (low != 0) {
        EXPECT_GE(revision_of(view, low).revision, 1u) << "the view lacks document " << low;
      }
      EXPECT_EQ(run_query(view, step % 3), QE_OK) << last_error(view);
      EXPECT_EQ(count_live(view, second), QE_OK) << last_error(view);
      EXPECT_EQ(first, second) << "a frozen view changed";
      EXPECT_EQ(upsert_doc(view, 1, 1), QE_ERR_ACCESS_MODE);
      EXPECT_EQ(last_error(view), "store handle is read-only");
      EXPECT_EQ(qe_close(view), QE_OK) << last_error(0);
      if (step % 4 == 3 && !export_copy(step, low)) return;
    }
  }

  // Exports the store; the copy opens with document `low` in it.
  bool export_copy(int step, uint64_t low) {
    const std::string target = root_ + "/export-" + std::to_string(round_) + "-" + std::to_string(step);
    qe_snapshot_request request{sizeof(qe_snapshot_request), 0, reinterpret_cast<const uint8_t*>(target.data()),
                                target.size()};
    qe_snapshot_result result{sizeof(qe_snapshot_result), 0, 0};
    const qe_status status = qe_snapshot(handle_, &request, &result);
    if (failed(status, "snapshot export", handle_, {QE_ERR_UNSUPPORTED}, close_started_)) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "a failed export left its target";
      return !ended_by_close(status);
    }
    const uint64_t copy = open_c_store(target, 1);
    if (low != 0) {
      EXPECT_GE(revision_of(copy, low).revision, 1u) << "the export lacks document " << low;
    }
    EXPECT_EQ(qe_close(copy), QE_OK);
    return true;
  }

  // Runs two writers, two readers, the maintainer and the viewer; with
  // `race_close` the main thread cancels and frees the readers' cancel
  // token and two threads close the handle once each has done its steps,
  // while they go on.
  void run_round(bool race_close) {
    ASSERT_EQ(qe_cancel_token_create(&token_), QE_OK);
    racing_close_ = race_close;
    std::latch ready(6);
    ready_ = &ready;
    std::atomic<uint64_t> kept[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&, w] { writer(2 * round_ + w + 1, 120, kept[w]); });
    for (int r = 0; r < 2; ++r) threads.emplace_back([&, r] { reader(2 * round_ + r, 90, kept); });
    threads.emplace_back([&] { maintainer(15); });
    threads.emplace_back([&] { viewer(8, kept); });
    if (race_close) {
      ready.wait();
      close_started_ = true;
      EXPECT_EQ(qe_cancel_token_cancel(token_), QE_OK);
      EXPECT_EQ(qe_cancel_token_free(token_), QE_OK);
      std::atomic<int> closed{0};
      auto close = [&] {
        const qe_status status = qe_close(handle_);
        if (status == QE_OK) {
          ++closed;
        } else {
          EXPECT_TRUE(status == QE_ERR_CLOSING || status == QE_ERR_CLOSED) << qe_error_code_name(status);
        }
      };
      std::thread second(close);
      close();
      second.join();
      EXPECT_EQ(closed, 1);
    }
    for (std::thread& t : threads) t.join();
    if (!race_close) {
      EXPECT_EQ(qe_cancel_token_free(token_), QE_OK);
    }
    ++round_;
  }

  // The set-aside documents from `first` are gone when their removal was
  // acknowledged, all there when it never ran, and all or none when a close
  // cut it short.
  void expect_set_aside(Outcome outcome, uint64_t first) {
    const uint64_t expected = outcome == Outcome::Acked     ? 0
                              : outcome == Outcome::Pending ? 1
                                                            : revision_of(handle_, first).revision;
    for (uint64_t i = 0; i < kSetAside; ++i) {
      const Lookup found = revision_of(handle_, first + i);
      ASSERT_EQ(found.status, QE_OK) << last_error(handle_);
      EXPECT_EQ(found.revision, expected) << "document " << first + i;
    }
  }
  void expect_store_as_acknowledged() {
    acked_.expect_visible_through(handle_);
    for (int round = 0; round < kRounds; ++round) {
      expect_set_aside(where_[round], where_first(round));
      expect_set_aside(purge_[round], purge_first(round));
    }
  }

  AckedWrites acked_;
  std::latch* ready_ = nullptr;
  std::atomic<bool> racing_close_{false}, close_started_{false};
  alignas(8) uint64_t token_ = 0;
  Outcome where_[kRounds] = {Outcome::Pending, Outcome::Pending};
  Outcome purge_[kRounds] = {Outcome::Pending, Outcome::Pending};
  uint64_t purge_token_ = 0;
  int round_ = 0;
};

TEST_F(ConcurrentCallsTest, EveryKindOfCallOnOneHandleThenACloseRacingThem) {
  seed_set_aside_documents();

  run_round(false);
  ASSERT_EQ(await_purge(), QE_OK) << last_error(handle_);
  expect_no_pins(handle_);
  expect_store_as_acknowledged();
  reopen();
  expect_store_as_acknowledged();

  run_round(true);
  EXPECT_EQ(qe_close(handle_), QE_ERR_CLOSED);
  // Every view is closed, so the writer lock is free again.
  handle_ = open_c(0);
  ASSERT_NE(handle_, 0u);
  expect_store_as_acknowledged();
  expect_no_pins(handle_);
  ASSERT_EQ(qe_close(handle_), QE_OK);
  handle_ = 0;
  expect_verifies_clean(path_);
  expect_no_lock_held(root_);
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_TRUE(entry.path().filename() == "store" || entry.path().filename().string().rfind("export-", 0) == 0)
        << "left behind: " << entry.path();
}

// Two stores of one namespace root: live batches over both handles race
// direct writes and seals on each handle, frozen views of one store and
// reads. The writer mutexes admit one of them at a time per handle; each
// batch that is acknowledged is visible in both stores.
class ConcurrentNamespaceBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-concurrent-batch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    schema_.abi_size = sizeof schema_;
    for (int s = 0; s < 2; ++s) handles_[s] = open(s);
  }
  void TearDown() override {
    for (uint64_t handle : handles_)
      if (handle != 0) qe_close(handle);
    std::filesystem::remove_all(root_);
  }

  uint64_t open(int store) {
    const qe_namespace_open_request request = c_namespace_open_request(root_, kNames[store], &schema_);
    alignas(8) uint64_t handle = 0;
    EXPECT_EQ(qe_namespace_open(&request, &handle), QE_OK) << last_error(0);
    return handle;
  }

  static qe_upsert_document record_of(uint64_t low) { return c_upsert_record(0, low, 1, 0, {}, {}, {}, {}); }

  // One live batch: document `low` into both stores, and the deletion of
  // `removed` (when not 0) from both.
  qe_status batch(uint64_t low, uint64_t removed) {
    const qe_upsert_document document = record_of(low);
    const qe_revision_condition condition{};
    const uint64_t words[2] = {0, removed};
    qe_namespace_participant participants[2] = {};
    for (int s = 0; s < 2; ++s) {
      qe_namespace_participant& p = participants[s];
      p.abi_size = sizeof p;
      p.name = kNames[s];
      p.name_length = std::strlen(kNames[s]);
      p.schema = &schema_;
      p.upsert = {sizeof(qe_upsert_conditional_request), 0, {sizeof(qe_upsert_request), 0, &document, 1, 0},
                  &condition, 1};
      if (removed != 0) {
        p.delete_ids = reinterpret_cast<const uint8_t*>(words);
        p.delete_count = 1;
      }
    }
    uint64_t generations[2] = {0, 0};
    qe_namespace_batch_live_request request{};
    request.abi_size = sizeof request;
    request.batch = {sizeof(qe_namespace_batch_request), 0, root_.c_str(), root_.size(), participants, 2,
                     generations};
    request.handles = handles_;
    return qe_namespace_batch_live(&request);
  }

  void acknowledge(int store, uint64_t low, bool present) {
    std::lock_guard lock(mutex_);
    present_[store][low] = present;
  }

  // Batches of documents 500000 + i, every fifth deleting an earlier one;
  // publishes each acknowledged batch's document in `batched`.
  void batcher(int steps, std::atomic<uint64_t>& batched) {
    for (int i = 1; i <= steps; ++i) {
      const uint64_t low = 500000 + i, removed = i % 5 == 0 ? low - 3 : 0;
      const qe_status status = batch(low, removed);
      if (failed(status, "live batch", 0, {QE_ERR_BUSY, QE_ERR_STORE_BUSY})) {
        --i;  // a participant handle is busy or a view open: the same batch again
        std::this_thread::yield();
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        acknowledge(s, low, true);
        if (removed != 0) acknowledge(s, removed, false);
      }
      if (removed != low - 1) batched = low;
    }
  }

  // Upserts documents (s + 6) * 100000 + i through handle s, sealing every
  // tenth step.
  void direct_writer(int s, int steps) {
    for (int i = 1; i <= steps; ++i) {
      const uint64_t low = (s + 6) * 100000 + i;
      qe_status status;
      if (i % 10 == 0) {
        status = seal_c_store(handles_[s]);
      } else {
        const qe_upsert_document document = record_of(low);
        qe_upsert_request request{sizeof(qe_upsert_request), 0, &document, 1, 0};
        qe_write_result result{sizeof(qe_write_result), 0, 0, 0};
        status = qe_upsert(handles_[s], &request, &result);
      }
      if (failed(status, "direct write", handles_[s], {QE_ERR_BUSY})) {
        --i;
        std::this_thread::yield();
        continue;
      }
      if (i % 10 != 0) acknowledge(s, low, true);
    }
  }

  // Reads an acknowledged batch document through both handles and through
  // frozen views of the first store.
  void reader(int steps, const std::atomic<uint64_t>& batched) {
    for (int i = 0; i < steps; ++i) {
      const uint64_t low = batched.load();
      if (low == 0) continue;
      for (uint64_t handle : handles_) {
        const Lookup found = revision_of(handle, low);
        EXPECT_EQ(found.status, QE_OK) << last_error(handle);
        EXPECT_EQ(found.revision, 1u) << "acknowledged batch document " << low << " is missing";
      }
      if (i % 4 != 0) continue;
      alignas(8) uint64_t view = 0;
      ASSERT_EQ(qe_open_snapshot(handles_[0], &view), QE_OK) << last_error(handles_[0]);
      uint64_t first = 0, second = 0;
      EXPECT_EQ(count_live(view, first), QE_OK) << last_error(view);
      EXPECT_EQ(revision_of(view, low).revision, 1u) << "the view lacks batch document " << low;
      EXPECT_EQ(count_live(view, second), QE_OK) << last_error(view);
      EXPECT_EQ(first, second) << "a frozen view changed";
      EXPECT_EQ(qe_close(view), QE_OK) << last_error(0);
    }
  }

  void expect_acknowledged_writes() {
    std::lock_guard lock(mutex_);
    for (int s = 0; s < 2; ++s) {
      for (const auto& [low, present] : present_[s]) {
        const Lookup found = revision_of(handles_[s], low);
        ASSERT_EQ(found.status, QE_OK) << last_error(handles_[s]);
        EXPECT_EQ(found.revision, present ? 1u : 0u) << kNames[s] << " document " << low;
      }
    }
  }

  static constexpr const char* kNames[2] = {"A", "B"};
  std::string root_;
  qe_namespace_schema schema_{};
  alignas(8) uint64_t handles_[2] = {0, 0};
  std::mutex mutex_;
  std::map<uint64_t, bool> present_[2];
};

TEST_F(ConcurrentNamespaceBatchTest, LiveBatchesRaceDirectWritesOnTheirParticipants) {
  std::atomic<uint64_t> batched{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { batcher(40, batched); });
  for (int s = 0; s < 2; ++s) threads.emplace_back([&, s] { direct_writer(s, 60); });
  threads.emplace_back([&] { reader(60, batched); });
  for (std::thread& t : threads) t.join();

  expect_acknowledged_writes();
  for (int s = 0; s < 2; ++s) {
    expect_no_pins(handles_[s]);
    ASSERT_EQ(qe_close(handles_[s]), QE_OK) << last_error(0);
    handles_[s] = open(s);
  }
  expect_acknowledged_writes();
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(qe_close(handles_[s]), QE_OK) << last_error(0);
    handles_[s] = 0;
    expect_verifies_clean(root_ + "/" + kNames[s]);
  }
  expect_no_lock_held(root_);
}

}  // namespace
}  // namespace qe::test
