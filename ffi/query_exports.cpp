// qe_query: request checks and decoding, dispatch by the legs present, and
// the hit arena. Text-only requests run the lexical term driver; requests
// with a vector leg are refused as unsupported until the vector and hybrid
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
FfiOutcome check_query_request_fields(const qe_query_request& r) {
  if (r.lexical_flags > QE_QUERY_LAST_AS_PREFIX) return invalid_argument("query lexical_flags contains unknown bits");
  if (r.lexical_flags != 0 && r.text_len == 0)
    return invalid_argument("QE_QUERY_LAST_AS_PREFIX requires a lexical leg");
  if (r.k == 0) return invalid_argument("query k must be nonzero");
  if (r.k > QE_MAX_K) return invalid_argument("query k exceeds QE_MAX_K");
  if (r.vector_len != r.dimension)
    return Err(FfiError("query vector length does not match its declared dimension", QE_ERR_DIMENSION_MISMATCH));
  if (r.vector_len == 0 && r.text_len == 0) return invalid_argument("query needs a vector leg, a lexical leg, or both");
  QE_TRY_VOID(check_query_tier(r));
  QE_TRY_VOID(check_fusion_fields(r));
  if (r.vector_len >= (uint64_t{1} << 62)) return invalid_argument("query dimension byte length overflows");
  return Ok{};
}

// The analysed terms of the text, in token order, repeats kept, over field 0.
FfiResult<LexicalTermQuery> decode_term_query(const Store& store, const qe_query_request& r) {
  if (r.text_len > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (r.text == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  auto tokens = analyze_query_text(tokenizer, reinterpret_cast<const uint8_t*>(r.text), r.text_len);
  if (!tokens.ok()) return Err(map_text_analysis_error_to_status(tokens.error()));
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
