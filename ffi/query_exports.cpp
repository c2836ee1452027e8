// qe_query: request checks and decoding, dispatch by the legs present, and
// the hit arena. Text-only term queries run the lexical term driver;
// requests with a vector leg, and texts whose last word becomes a prefix
// term, are refused as unsupported until the vector, hybrid and structured
// drivers are wired in here.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cancel_registry.h"
#include "export_envelope.h"
#include "fts/analyzer.h"
#include "higher_error_status.h"
#include "qe.h"
#include "query/lexical_term_query.h"
#include "fts/snippet_window.h"
#include "read_documents.h"
#include "record_checks.h"
#include "result_arena.h"
#include "store/active_lexical_map.h"
#include "store/store.h"

namespace qe {
namespace {

constexpr uint32_t kQueryRequestPrefix = 160;
constexpr uint32_t kQueryResultPrefix = 128;
constexpr uint32_t kLexicalOnlyKind = 1;

FfiOutcome check_query_tier(const qe_query_request& r) {
  if (r.graph_profile > 1) return invalid_argument("graph_profile discriminant is out of range");
  if (r.has_tier == 0) {
    if (r.tier != 0) return invalid_argument("tier must be zero when has_tier expresses no preference");
  } else if (r.has_tier == 1) {
    if (r.tier > 3) return invalid_argument("tier discriminant is out of range");
  } else {
    return invalid_argument("has_tier must be zero or one");
  }
  if (r.has_tier == 1 && r.vector_len == 0) return invalid_argument("a search tier requires a vector leg");
  return Ok{};
}

FfiOutcome check_fusion_fields(const qe_query_request& r) {
  const std::pair<uint32_t, const char*> flags[] = {
      {r.has_alpha, "has_alpha"},           {r.rules_enabled, "rules_enabled"},
      {r.has_max_rounds, "has_max_rounds"}, {r.quoted_phrase, "quoted_phrase"},
      {r.identifier_token, "identifier_token"},
      {r.has_rarest_exact_document_frequency, "has_rarest_exact_document_frequency"}};
  bool any = false;
  for (const auto& [value, name] : flags) {
    QE_TRY(bool set, decode_zero_or_one_flag(value, name));
    any = any || set;
  }
  const bool both_legs = r.vector_len != 0 && r.text_len != 0;
  if (!both_legs && any) return invalid_argument("fusion parameters require both a vector and a lexical leg");
  return Ok{};
}

// The checks of the request's fields, in the order the decoding runs them.
FfiOutcome check_query_request_fields(const qe_query_request& r, uint64_t snippet_bytes = 0) {
  if (r.lexical_flags > QE_QUERY_LAST_AS_PREFIX) return invalid_argument("query lexical_flags contains unknown bits");
  if (r.lexical_flags != 0 && r.text_len == 0)
    return invalid_argument("QE_QUERY_LAST_AS_PREFIX requires a lexical leg");
  if (r.k == 0) return invalid_argument("query k must be nonzero");
  if (r.k > QE_MAX_K) return invalid_argument("query k exceeds QE_MAX_K");
  if (r.vector_len != r.dimension)
    return Err(FfiError("query vector length does not match its declared dimension", QE_ERR_DIMENSION_MISMATCH));
  if (r.vector_len == 0 && r.text_len == 0) return invalid_argument("query needs a vector leg, a lexical leg, or both");
  if (snippet_bytes != 0 && r.text_len == 0) return invalid_argument("query snippets require a lexical leg");
  QE_TRY_VOID(check_query_tier(r));
  QE_TRY_VOID(check_fusion_fields(r));
  if (r.vector_len >= (uint64_t{1} << 62)) return invalid_argument("query dimension byte length overflows");
  return Ok{};
}

// With QE_QUERY_LAST_AS_PREFIX: whether the token ending the text becomes a
// prefix term (its term is longer than 2 bytes). Among the tokens ending
// there, a later one replaces the kept one at a greater position, or at the
// same position unless only the later one is synthetic.
bool ends_in_prefix_term(const std::vector<Token>& tokens, uint64_t text_len) {
  const Token* kept = nullptr;
  for (const Token& t : tokens) {
    if (t.end != text_len) continue;
    if (kept == nullptr || t.position > kept->position ||
        (t.position == kept->position &&
         !(kept->kind != TokenKind::Synthetic && t.kind == TokenKind::Synthetic)))
      kept = &t;
  }
  return kept != nullptr && kept->term.size() > 2;
}

// The analysed terms of the text, in token order, repeats kept, over field 0.
FfiResult<LexicalTermQuery> decode_term_query(const Store& store, const qe_query_request& r) {
  if (r.text_len > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (r.text == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  auto tokens = analyze_query_text(tokenizer, reinterpret_cast<const uint8_t*>(r.text), r.text_len);
  if (!tokens.ok()) return Err(map_text_analysis_error_to_status(tokens.error()));
  if (r.lexical_flags == QE_QUERY_LAST_AS_PREFIX && ends_in_prefix_term(*tokens, r.text_len))
    return Err(FfiError("prefix queries are not supported by this build", QE_ERR_UNSUPPORTED));
  LexicalTermQuery query;
  query.terms.reserve(tokens->size());
  for (const Token& t : *tokens) query.terms.push_back(t.term);
  query.field_weights = {FieldWeight{0, 1000}};
  return query;
}

HitRecord lexical_hit_record(const LexicalResultEntry& entry) {
  qe_query_hit hit{};
  hit.has_doc_id = 1;
  hit.has_revision = 1;
  const std::array<uint8_t, 16> id = doc_id_c_form(entry.doc_id);
  std::memcpy(&hit.doc_id_high, id.data(), 16);
  hit.revision = entry.revision;
  hit.rank_score = entry.score;
  hit.lexical_ranked = 1;
  hit.lexical_score = entry.score;
  HitRecord record;
  std::memcpy(record.bytes.data(), &hit, sizeof hit);
  return record;
}

// Bytes 24 to 127 of the result record from the outcome's context.
void write_lexical_figures(qe_query_result& result, const LexicalQueryOutcome& outcome) {
  const QueryContext& c = outcome.context;
  uint8_t* base = reinterpret_cast<uint8_t*>(&result);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(base + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(base + at, &v, 8); };
  put64(24, outcome.generation);
  put32(32, kLexicalOnlyKind);
  put32(72, c.embedding.present ? 1 : 0);
  put32(76, c.tokenizer.present ? 1 : 0);
  put64(80, c.embedding.present ? c.embedding.fingerprint : 0);
  put64(88, c.tokenizer.present ? c.tokenizer.fingerprint : 0);
  put64(112, c.lexical_words[0]);
  put64(120, c.lexical_words[1]);
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_query(uint64_t handle, const qe_query_request* request, qe_query_result* result) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kQueryRequestPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    if (store->is_record_only_store() && request->vector_len != 0)
      return Err(FfiError("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE));
    QE_TRY_VOID(check_and_clear_result_record(result, kQueryResultPrefix));
    const qe_query_request r = *request;
    QE_TRY_VOID(check_query_request_fields(r));
    if (r.vector_len != 0)
      return Err(FfiError("queries with a vector leg are not supported by this build", QE_ERR_UNSUPPORTED));
    QE_TRY(LexicalTermQuery query, decode_term_query(*store, r));
    if (r.cancel_token != 0 && r.deadline_ns != 0)
      return invalid_argument("search accepts either a cancel token or a deadline, not both");
    QE_TRY(QueryDeadline deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
    auto ran = run_lexical_term_query(*store, query, r.k, std::move(deadline), nullptr);
    if (!ran.ok()) return Err(map_lexical_search_error_to_status(ran.error()));
    HitVector hits;
    if (!hits.reserve(ran->entries.size()))
      return Err(FfiError("query hit allocation failed", QE_ERR_OUT_OF_MEMORY));
    for (const LexicalResultEntry& entry : ran->entries) {
      if (!hits.push_back(lexical_hit_record(entry)))
        return Err(FfiError("query hit allocation failed", QE_ERR_OUT_OF_MEMORY));
    }
    QE_TRY(HitArena arena, register_hit_arena_for_query(std::move(hits)));
    result->abi_reserved = arena.generation;
    result->hits = arena.address;
    result->hit_count = arena.count;
    write_lexical_figures(*result, *ran);
    return Ok{};
  });
}

// ---- qe_query_with_snippets ----------------------------------------------
// A text query whose hits each come with a window of their stored text
// around the query's terms. The snippet arena is built before the hit arena
// and released again when the hit arena fails.

namespace qe {
namespace {

constexpr uint32_t kQuerySnippetsPrefix = 24;

std::vector<std::optional<SnippetSource>> snippet_sources(const std::vector<SnippetRecord>& snippets) {
  std::vector<std::optional<SnippetSource>> out;
  out.reserve(snippets.size());
  for (const SnippetRecord& s : snippets) {
    SnippetSource source{s.text, s.start, s.end, s.source_length, {}};
    source.highlights.reserve(s.spans.size());
    for (const MatchSpan& span : s.spans) source.highlights.emplace_back(span.start, span.end);
    out.emplace_back(std::move(source));
  }
  return out;
}

}  // namespace
}  // namespace qe

extern "C" QE_API qe_status qe_query_with_snippets(uint64_t handle, const qe_query_request* request,
                                                   uint64_t snippet_bytes, qe_query_result* result,
                                                   qe_query_snippets* snippets) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kQueryRequestPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    if (store->is_record_only_store() && request->vector_len != 0)
      return Err(FfiError("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE));
    QE_TRY_VOID(check_and_clear_result_record(result, kQueryResultPrefix));
    QE_TRY_VOID(check_and_clear_result_record(snippets, kQuerySnippetsPrefix));
    if (snippet_bytes == 0) return invalid_argument("snippet_bytes must be nonzero");
    const qe_query_request r = *request;
    QE_TRY_VOID(check_query_request_fields(r, snippet_bytes));
    if (r.vector_len != 0)
      return Err(FfiError("queries with a vector leg are not supported by this build", QE_ERR_UNSUPPORTED));
    QE_TRY(LexicalTermQuery query, decode_term_query(*store, r));
    if (r.cancel_token != 0 && r.deadline_ns != 0)
      return invalid_argument("search accepts either a cancel token or a deadline, not both");
    QE_TRY(QueryDeadline deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
    auto ran = run_lexical_query_with_snippets(*store, query, r.k, snippet_bytes, std::move(deadline), nullptr);
    if (!ran.ok()) return Err(map_lexical_search_error_to_status(ran.error()));
    if (ran->snippets.size() != ran->entries.size())
      return Err(FfiError("query snippets are not aligned with its hits", QE_ERR_INTERNAL));
    HitVector hits;
    if (!hits.reserve(ran->entries.size()))
      return Err(FfiError("query hit allocation failed", QE_ERR_OUT_OF_MEMORY));
    for (const LexicalResultEntry& entry : ran->entries) {
      if (!hits.push_back(lexical_hit_record(entry)))
        return Err(FfiError("query hit allocation failed", QE_ERR_OUT_OF_MEMORY));
    }
    QE_TRY(WordArena snippet_arena, build_query_snippet_arena(snippet_sources(ran->snippets)));
    auto arena = register_hit_arena_for_query(std::move(hits));
    if (!arena.ok()) {
      if (snippet_arena.address != nullptr)
        (void)release_result_allocation(reinterpret_cast<uint64_t>(snippet_arena.address), ran->snippets.size(),
                                        snippet_arena.generation);
      return Err(std::move(arena).error());
    }
    result->abi_reserved = arena->generation;
    result->hits = arena->address;
    result->hit_count = arena->count;
    write_lexical_figures(*result, *ran);
    snippets->abi_reserved = snippet_arena.generation;
    snippets->snippets = static_cast<const qe_snippet_record*>(snippet_arena.address);
    snippets->snippet_count = snippet_arena.address != nullptr ? ran->snippets.size() : 0;
    return Ok{};
  });
}
