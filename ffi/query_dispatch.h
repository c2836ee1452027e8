// The dispatch of a decoded query to its driver, and the records every query
// export writes: the hit arena (64-byte hits in the driver's rank order) and
// bytes 24 to 127 of the result record.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "ffi_error.h"
#include "qe.h"
#include "query/filter_expr.h"
#include "query/hybrid_query.h"
#include "query_request.h"
#include "result_arena.h"
#include "sys/bytes.h"

namespace qe {

class Store;

inline constexpr uint32_t kVectorQueryKind = 0;
inline constexpr uint32_t kLexicalQueryKind = 1;
inline constexpr uint32_t kHybridQueryKind = 2;

// Bytes 24 to 127 of the result record, addressed by their record offset.
struct ResultWords {
  std::array<uint8_t, 104> bytes{};
  void put32(size_t at, uint32_t v) { store_u32(bytes.data() + at - 24, v); }
  void put64(size_t at, uint64_t v) { store_u64(bytes.data() + at - 24, v); }
  void putf64(size_t at, double v) { std::memcpy(bytes.data() + at - 24, &v, 8); }
};

struct DispatchedQuery {
  HitVector hits;
  ResultWords words;
};

// Decodes the request and runs the driver its legs choose; `prepared` is the
// filter of qe_query_filtered (null: none), `snippet_bytes` 0 without
// snippets.
[[nodiscard]] FfiResult<DispatchedQuery> decode_and_dispatch_query(Store& store, const qe_query_request& request,
                                                                   uint64_t snippet_bytes,
                                                                   const PreparedQueryFilter* prepared);

// The hits and words of a hybrid outcome.
[[nodiscard]] FfiResult<DispatchedQuery> hybrid_result(const HybridOutcome& outcome);

// Registers the hit arena and writes the result record.
[[nodiscard]] FfiOutcome write_query_records(DispatchedQuery& outcome, qe_query_result* result);

}  // namespace qe
