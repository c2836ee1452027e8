// Decoding of the 160-byte query request (qe_query, qe_query_filtered) into
// checked values: the legs present, k, the search tier, the fusion options
// of a two-leg query, the lexical query built from the analysed text and the
// interruption settings. The checks run in a fixed order and the first
// failure is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi_error.h"
#include "fts/bm25_execution.h"
#include "fts/query_term.h"
#include "fts/token.h"
#include "fts/tokenizer_config.h"
#include "qe.h"
#include "query/hybrid_fusion.h"
#include "query/vector_search_options.h"
#include "sys/interrupt.h"

namespace qe {

class Store;

inline constexpr uint32_t kQueryRequestPrefix = 160;
inline constexpr uint32_t kQueryOptionsPrefix = 40;
inline constexpr uint32_t kQueryResultPrefix = 128;
inline constexpr uint32_t kQuerySnippetsPrefix = 24;

// The text leg: every analysed term over field 0 (a term query), or, when
// the last word became a prefix, the other terms and that prefix (a
// structured query of the trailing-prefix form).
struct LexicalQuery {
  enum class Kind : uint64_t { Term = 0, Prefix = 1 };
  Kind kind = Kind::Term;
  LexicalTermQuery terms;      // Term
  LexicalQueryTerm structured;  // Prefix
  std::optional<Tokenizer> tokenizer;  // the analyzer the text went through
};

struct QueryRequest {
  std::vector<float> vector;  // empty: no vector leg
  uint64_t k = 0;
  SearchTier tier;
  std::optional<FusionOptions> fusion;  // both legs only
  std::optional<LexicalQuery> lexical;
  uint64_t max_scan_workers = 0;
  QueryDeadline deadline;
};

// The request's checks and decoding, in order; `snippet_bytes` is the
// snippet window asked for (0 = none).
[[nodiscard]] FfiResult<QueryRequest> decode_query_request(const Store& store, const qe_query_request& request,
                                                           uint64_t snippet_bytes);

// The trailing-prefix rule: the token ending the text (among several, the one
// at the greatest position; at an equal position a synthetic token does not
// replace a real one) becomes the prefix when its term is longer than 2 bytes;
// otherwise the text is a term query. None means a term query.
struct TrailingPrefixSplit {
  std::vector<std::string> leading;
  std::string prefix;
};
[[nodiscard]] FfiResult<std::optional<TrailingPrefixSplit>> split_trailing_prefix(const std::vector<Token>& tokens,
                                                                                  uint64_t text_len);

}  // namespace qe
