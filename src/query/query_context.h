// QueryContext: the execution summary every query driver attaches to its
// outcome; the statistics words of the query result records are copied from
// it. Built on the thread that finishes the driver, whose quality-of-service
// class it records. The constructors cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/segment_plan_entry.h"
#include "sys/thread_qos.h"

namespace qe {

// A duration; nanoseconds 1,000,000,000 means absent.
struct QueryDuration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 1'000'000'000;
  bool present() const { return nanoseconds != 1'000'000'000; }
  bool operator==(const QueryDuration&) const = default;
};

struct OptionalFingerprint {
  bool present = false;
  uint64_t fingerprint = 0;
  bool operator==(const OptionalFingerprint&) const = default;
};

// Five sums over the rescorings of a vector leg: rows scored by the scans
// that produced the candidates, selected rows, candidates rescored, bytes
// read by those scans, bytes read by the rescoring.
using RescoreSummaryWords = std::array<uint64_t, 5>;

// The last round's fusion result of a hybrid query.
struct FusionSummary {
  double effective_weight = 0.0;
  uint32_t rounds = 0;
  uint8_t reserved = 0;
  uint8_t forced_window = 0;
  uint8_t termination = 0;
  bool operator==(const FusionSummary&) const = default;
};

struct VectorPlanWords {
  std::vector<SegmentPlanEntry> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t worker_count = 0;
  std::array<uint64_t, 7> graph_words{};  // plan-summary words 4 to 10
};

// Active-segment generation, highest visible log sequence, k, and the number
// of ranked candidates or entries.
using OutcomeWords = std::array<uint64_t, 4>;

inline constexpr uint8_t kAbsentByte = 2;

struct QueryContext {
  std::optional<RescoreSummaryWords> rescore_summary;
  OptionalFingerprint embedding;
  OptionalFingerprint tokenizer;
  std::optional<FusionSummary> fusion;
  VectorPlanWords vector_plan;
  std::array<uint64_t, 6> lexical_words{};  // four statistics, then two cache words
  QueryDuration elapsed{0, 0};
  QueryDuration second_duration;            // absent in every constructor
  std::vector<uint64_t> hybrid_words;       // filled by the hybrid constructor only
  uint8_t hybrid_option = kAbsentByte;
  ThreadQos qos;
  OutcomeWords outcome{};
  std::array<uint8_t, 3> plan_flags{};
  uint8_t plan_fourth = kAbsentByte;
};

// The vector search's summary, in the order that search hands it over.
struct VectorQuerySummary {
  bool epoch_present = false;
  uint64_t embedding_fingerprint = 0;
  uint64_t tokenizer_fingerprint = 0;
  std::vector<SegmentPlanEntry> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t worker_count = 0;
  QueryDuration elapsed{0, 0};
  uint64_t generation = 0;
  uint64_t sequence = 0;
  uint64_t k = 0;
  uint64_t candidates = 0;
  std::array<uint64_t, 7> graph_words{};
  uint8_t partial_rescore = 0;
  uint8_t all_exact = 0;
  uint8_t exact_fallback = 0;
};

// The lexical drivers' summary: four statistics words, two cache words,
// four outcome words and the elapsed time.
struct LexicalDriverSummary {
  // The fingerprint of the tokenizer the query was analysed with; none
  // stands for the built-in default profile.
  std::optional<uint64_t> tokenizer_fingerprint;
  std::array<uint64_t, 4> statistics{};
  std::array<uint64_t, 2> cache_words{};
  OutcomeWords outcome{};
  QueryDuration elapsed{0, 0};
};

// What the hybrid driver assembles.
struct HybridContextValues {
  OptionalFingerprint embedding;
  std::optional<uint64_t> tokenizer_fingerprint;  // as in LexicalDriverSummary
  std::optional<RescoreSummaryWords> rescore_summary;
  std::optional<FusionSummary> fusion;
  VectorPlanWords vector_plan;
  std::array<uint64_t, 6> lexical_words{};
  std::vector<uint64_t> hybrid_words;
  uint8_t hybrid_option = kAbsentByte;
  QueryDuration elapsed{0, 0};
  OutcomeWords outcome{};
  std::array<uint8_t, 3> plan_flags{};
  uint8_t plan_fourth = kAbsentByte;
};

[[nodiscard]] QueryContext build_vector_query_context(VectorQuerySummary summary);
[[nodiscard]] QueryContext build_lexical_query_context(const LexicalDriverSummary& summary);
[[nodiscard]] QueryContext build_pooled_lexical_context(HybridContextValues values);

}  // namespace qe
