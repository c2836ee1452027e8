// The values of a document scan: its order, the cursor a page hands back,
// the decoded request, one candidate row and one page; and the interruption
// probe every scan loop runs.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/filter_expr.h"
#include "scan/query_error.h"
#include "query/stored_document.h"
#include "segment/doc_id.h"
#include "sys/segment_id.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kMaxDocumentScanLimit = 1048576;

enum class ScanDirection : uint8_t { Ascending, Descending };

struct ScanOrder {
  enum class Kind : uint8_t { Storage, TimestampAscending, TimestampDescending, Attribute };
  Kind kind = Kind::Storage;
  uint32_t column = 0;                                 // Attribute only
  ScanDirection direction = ScanDirection::Ascending;  // Attribute only
  bool operator==(const ScanOrder&) const = default;
};

// "Storage", "TimestampAscending", "TimestampDescending" or
// "Attribute { column: 7, direction: Descending }".
[[nodiscard]] std::string format_scan_order(const ScanOrder& order);

enum class ScanPhase : uint8_t { Sealed = 0, Active = 1 };

// Names the first row of the next page; valid under its generation only.
struct ScanCursor {
  ScanOrder order;
  uint64_t generation = 0;
  uint32_t start = 0;
  ScanPhase phase = ScanPhase::Sealed;
  SegmentId segment_id;  // Sealed only
};

struct ScanRequest {
  std::optional<TimeRange> time_range;
  QueryDeadline deadline;
  std::optional<ScanCursor> cursor;
  ScanOrder order;
  uint64_t limit = 0;
  std::optional<FilterExpr> filter;
  uint8_t include = 0;  // kInclude* bits
};

struct ScanPosition {
  std::optional<uint64_t> key;  // attribute orders only
  DocId doc_id{};
  int64_t timestamp = 0;
  uint32_t row = 0;
  ScanPhase phase = ScanPhase::Sealed;
  SegmentId segment_id;
};

struct ScanPage {
  std::vector<StoredDocument> documents;
  std::optional<ScanCursor> next_cursor;
  uint64_t generation = 0;
};

// The scans' interruption check: a saturating step counter raised for every
// row examined and document read, probing at every 64th step.
class ScanProbe {
 public:
  ScanProbe(const QueryDeadline& deadline, const std::atomic<bool>* close_cancel)
      : deadline_(deadline), close_cancel_(close_cancel) {}
  [[nodiscard]] Result<void, QueryError> step() {
    if (steps_ != UINT64_MAX) ++steps_;
    if (steps_ % 64 != 0) return Ok{};
    return probe();
  }
  // Deadline passed: cancel state 0 -> 2; then cancelled, deadline expired,
  // and a store close (ReadCancelled), in that order.
  [[nodiscard]] Result<void, QueryError> probe() const;

 private:
  const QueryDeadline& deadline_;
  const std::atomic<bool>* close_cancel_;
  uint64_t steps_ = 0;
};

// Document ids ordered as unsigned 128-bit numbers.
[[nodiscard]] std::strong_ordering compare_doc_ids(const DocId& a, const DocId& b);
// Segment ids ordered as big-endian numbers.
[[nodiscard]] std::strong_ordering compare_segment_ids(const SegmentId& a, const SegmentId& b);

}  // namespace qe
