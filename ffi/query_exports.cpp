// qe_query and qe_query_filtered: record checks, the request decoding, the
// choice of driver by the legs present, and the hit arena with the
// statistics words of the result record.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "export_envelope.h"
#include "filter_record.h"
#include "higher_error_status.h"
#include "qe.h"
#include "fts/snippet_window.h"
#include "query/hybrid_query.h"
#include "query/lexical_term_query.h"
#include "query/structured_lexical_query.h"
#include "query/vector_query.h"
#include "query_dispatch.h"
#include "query_request.h"
#include "read_documents.h"
#include "record_checks.h"
#include "result_arena.h"
#include "store/store.h"
#include "store/write_document.h"
#include "sys/bytes.h"

namespace qe {
namespace {


// Every offset is a record offset, from which ResultWords takes 24, so put32(72) lands at byte 48
// of the array. The flags at 72 and 76 let a reader tell an absent fingerprint from one whose
// value is 0, since both leave zero in the 64-bit word.
void put_fingerprints(ResultWords& w, const QueryContext& c) {
  w.put32(72, c.embedding.present ? 1 : 0);
  w.put32(76, c.tokenizer.present ? 1 : 0);
  w.put64(80, c.embedding.present ? c.embedding.fingerprint : 0);
  w.put64(88, c.tokenizer.present ? c.tokenizer.fingerprint : 0);
}

// The copy length comes from the hit and is not checked against the record, so qe_query_hit must
// stay trivially copyable and no larger than HitRecord's bytes.
HitRecord hit_record(const qe_query_hit& hit) {
  HitRecord record;
  std::memcpy(record.bytes.data(), &hit, sizeof hit);
  return record;
}

// Sets only the two halves of the id. The has_doc_id flag is left to the caller, because a vector
// candidate may have no id at all.
void put_doc_id(qe_query_hit& hit, const DocId& id) {
  hit.doc_id_high = doc_id_high(id);
  hit.doc_id_low = doc_id_low(id);
}

// Runs the vector leg alone. The deadline is moved out of the request, so the same QueryRequest
// cannot be run a second time.
FfiResult<DispatchedQuery> vector_only(Store& store, QueryRequest& q, const FilterExpr* filter) {
  VectorSearchOptions options;
  options.tier = q.tier;
  options.max_scan_workers = q.max_scan_workers;
  auto ran = run_vector_query(store, q.vector, filter, q.k, options, std::move(q.deadline));
  if (!ran.ok()) return Err(map_query_error_to_status(ran.error()));
  DispatchedQuery out;
  if (!out.hits.reserve(ran->candidates.size())) return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  for (const GlobalVectorCandidate& c : ran->candidates) {
    qe_query_hit hit{};
    // A candidate without a version is still emitted: both flags and the id and revision stay 0,
    // and the hit count remains equal to the candidate count.
    hit.has_doc_id = hit.has_revision = c.version ? 1 : 0;
    if (c.version) {
      put_doc_id(hit, c.version->doc_id);
      hit.revision = c.version->revision;
    }
    // The score serves as the rank and its negation as the vector value: a score of -0.25 gives
    // rank_score -0.25 and vector_value 0.25.
    hit.rank_score = static_cast<double>(c.score);
    hit.vector_ranked = 1;
    hit.vector_value = -static_cast<double>(c.score);
    if (!out.hits.push_back(hit_record(hit))) return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  const QueryContext& c = ran->context;
  out.words.put64(24, ran->generation);
  out.words.put32(32, kVectorQueryKind);
  out.words.put32(36, c.plan_flags[0]);
  out.words.put32(40, c.plan_flags[1]);
  put_fingerprints(out.words, c);
  // Words this driver has no figures for, such as the fusion words from 48 and the lexical ones at
  // 112 and 120, keep the zeros ResultWords starts with.
  out.words.put64(96, ran->words[kScannedElementsWord]);
  out.words.put64(104, ran->words[kScannedBytesWord]);
  return out;
}

// The hits and statistics words of a text-only outcome.
FfiResult<DispatchedQuery> lexical_result(const LexicalQueryOutcome& outcome) {
  DispatchedQuery out;
  if (!out.hits.reserve(outcome.entries.size()))
    return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  // Unlike a vector candidate, each lexical entry carries an id and a revision, so both flags are
  // set unconditionally. With no fusion step, rank_score and lexical_score hold the same number.
  for (const LexicalResultEntry& e : outcome.entries) {
    qe_query_hit hit{};
    hit.has_doc_id = hit.has_revision = 1;
    put_doc_id(hit, e.doc_id);
    hit.revision = e.revision;
    hit.rank_score = e.score;
    hit.lexical_ranked = 1;
    hit.lexical_score = e.score;
    if (!out.hits.push_back(hit_record(hit))) return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  const QueryContext& c = outcome.context;
  out.words.put64(24, outcome.generation);
  out.words.put32(32, kLexicalQueryKind);
  put_fingerprints(out.words, c);
  // Only the lexical counters follow the fingerprints; the plan flags at 36 to 44 and the scan
  // counters at 96 and 104 stay zero because no vector plan ran.
  out.words.put64(112, c.lexical_words[0]);
  out.words.put64(120, c.lexical_words[1]);
  return out;
}

FfiResult<DispatchedQuery> lexical_terms_only(Store& store, QueryRequest& q, const FilterExpr* filter) {
  auto ran = run_lexical_term_query(store, q.lexical->terms, q.k, std::move(q.deadline), filter);
  if (!ran.ok()) return Err(map_lexical_search_error_to_status(ran.error()));
  return lexical_result(*ran);
}

// Yields exactly one engaged element per record, in the same order. Callers depend on this, since
// a snippet is tied to its hit by index alone.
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

FfiResult<DispatchedQuery> lexical_terms_with_snippets(Store& store, QueryRequest& q, const FilterExpr* filter,
                                                       uint64_t snippet_bytes) {
  auto ran = run_lexical_query_with_snippets(store, q.lexical->terms, q.k, snippet_bytes, std::move(q.deadline), filter);
  if (!ran.ok()) return Err(map_lexical_search_error_to_status(ran.error()));
  // Entries and snippets are paired only by position, so a differing count would attach text to
  // the wrong hit. The whole query fails instead of returning hits with doubtful snippets.
  if (ran->snippets.size() != ran->entries.size())
    return ffi_err("query snippets are not aligned with its hits", QE_ERR_INTERNAL);
  QE_TRY(DispatchedQuery out, lexical_result(*ran));
  out.snippets = snippet_sources(ran->snippets);
  return out;
}

// The prefix driver cuts a snippet for every hit; they are kept only when
// snippets were asked for.
FfiResult<DispatchedQuery> lexical_prefix_only(Store& store, QueryRequest& q, const FilterExpr* filter,
                                               uint64_t snippet_bytes) {
  // The driver needs a window even when no snippets were requested, so 0 is replaced by the
  // default, while a request for 160 is passed on as 160.
  const uint64_t window = snippet_bytes != 0 ? snippet_bytes : kDefaultStructuredSnippetWindow;
  auto ran = run_structured_lexical_query(store, q.lexical->structured, q.k, std::move(q.deadline), filter, window);
  if (!ran.ok()) return Err(map_lexical_search_error_to_status(ran.error()));
  if (ran->snippets.size() != ran->entries.size())
    return ffi_err("query snippets are not aligned with its hits", QE_ERR_INTERNAL);
  QE_TRY(DispatchedQuery out, lexical_result(*ran));
  // Leaving the optional unset makes write_query_records skip the snippet arena altogether.
  if (snippet_bytes != 0) out.snippets = snippet_sources(ran->snippets);
  return out;
}

// The result borrows from its arguments: terms, structured and tokenizer point into q.lexical, and
// filter is passed through as a pointer. Both must outlive the driver run, and q.lexical must not
// be moved or reset meanwhile. Lexical and fusion are dereferenced unchecked, so call this only
// after the dispatch has found both present.
HybridQueryInput hybrid_input(QueryRequest& q, const FilterExpr* filter) {
  HybridQueryInput in;
  in.vector = q.vector;
  in.filter = filter;
  in.prefix_query = q.lexical->kind == LexicalQuery::Kind::Prefix;
  // Both query forms are pointed at whatever the kind is; prefix_query records which kind the
  // request holds.
  in.terms = &q.lexical->terms;
  in.structured = &q.lexical->structured;
  in.fusion = *q.fusion;
  in.options.tier = q.tier;
  in.options.max_scan_workers = q.max_scan_workers;
  in.tokenizer = q.lexical->tokenizer ? &*q.lexical->tokenizer : nullptr;
  return in;
}

FfiResult<DispatchedQuery> hybrid(Store& store, QueryRequest& q, const FilterExpr* filter) {
  const HybridQueryInput in = hybrid_input(q, filter);
  // Moving the deadline after building the input is harmless, because the input holds no pointer
  // to it.
  auto ran = run_hybrid_query(store, in, std::move(q.deadline));
  if (!ran.ok()) return Err(map_hybrid_query_error_to_status(ran.error()));
  return hybrid_result(*ran);
}

// A term query's snippets are cut around its own terms; a prefix query's
// around the expansions its prefix found.
FfiResult<DispatchedQuery> hybrid_with_snippets(Store& store, QueryRequest& q, const FilterExpr* filter,
                                                uint64_t snippet_bytes) {
  const HybridQueryInput in = hybrid_input(q, filter);
  HybridSnippetRequest request;
  request.window_length = snippet_bytes;
  if (q.lexical->kind == LexicalQuery::Kind::Term) request.terms = &q.lexical->terms.terms;
  auto ran = run_hybrid_query_with_snippets(store, in, filter, std::move(q.deadline), request);
  if (!ran.ok()) return Err(map_hybrid_query_error_to_status(ran.error()));
  // A successful run can still lack usable snippets, so three things are tested in order: that the
  // snippet step ran, that it succeeded, and that it gave one slot per hit. The later tests read
  // what the earlier ones establish.
  if (!ran->snippet_step) return ffi_err("query snippets are not aligned with its hits", QE_ERR_INTERNAL);
  const FusedHitSnippets& snippets = ran->snippet_step->snippets;
  if (!snippets.ok()) return Err(map_result_materialization_error_to_status(snippets.error()));
  if (snippets->size() != ran->hits.size())
    return ffi_err("query snippets are not aligned with its hits", QE_ERR_INTERNAL);
  std::vector<std::optional<SnippetSource>> sources;
  sources.reserve(snippets->size());
  for (size_t i = 0; i < snippets->size(); ++i) {
    const std::optional<SnippetRecord>& s = (*snippets)[i];
    const FusedHit& hit = ran->hits[i];
    // A missing snippet is acceptable for a hit the lexical leg did not score, or scored at 0.0.
    // With a bm25 of 1.7 the text must have matched something, so a missing snippet there means
    // inconsistent data and fails the query.
    if (!s) {
      if (hit.has_lexical_score && hit.bm25 > 0.0)
        return ffi_err("a lexical hit's stored text contains none of its matched terms", QE_ERR_INTERNAL);
      // The empty slot keeps later snippets at the index of their own hit.
      sources.emplace_back();
      continue;
    }
    // Reuses the list converter on a single record; one record in gives one element out, so
    // front() is valid.
    sources.push_back(std::move(snippet_sources({*s}).front()));
  }
  QE_TRY(DispatchedQuery out, hybrid_result(*ran));
  out.snippets = std::move(sources);
  return out;
}

}  // namespace

// Builds hits in the fused order it is given. FusedHit supplies no revision here, so has_revision
// and revision stay 0, unlike in the single-leg results.
FfiResult<DispatchedQuery> hybrid_result(const HybridOutcome& outcome) {
  DispatchedQuery out;
  if (!out.hits.reserve(outcome.hits.size())) return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  for (const FusedHit& f : outcome.hits) {
    qe_query_hit hit{};
    hit.has_doc_id = 1;
    put_doc_id(hit, f.doc_id);
    hit.rank_score = f.fused;
    // A hit found by one leg only has the other leg's flag at 0 and its value at 0.0. The flag is
    // what separates that from a genuine distance or score of 0.0.
    hit.vector_ranked = f.has_vector_score ? 1 : 0;
    hit.lexical_ranked = f.has_lexical_score ? 1 : 0;
    hit.vector_value = f.has_vector_score ? f.distance : 0.0;
    hit.lexical_score = f.has_lexical_score ? f.bm25 : 0.0;
    if (!out.hits.push_back(hit_record(hit))) return ffi_err("query hit allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  const QueryContext& c = outcome.context;
  out.words.put64(24, outcome.generation);
  out.words.put32(32, kHybridQueryKind);
  out.words.put32(36, c.plan_flags[0]);
  out.words.put32(40, c.plan_flags[1]);
  out.words.put32(44, c.plan_flags[2]);
  // Word 48 says whether the weight at 56 and the rounds at 64 are meaningful; without fusion data
  // all three remain zero.
  if (c.fusion) {
    out.words.put32(48, 1);
    out.words.putf64(56, c.fusion->effective_weight);
    out.words.put64(64, c.fusion->rounds);
  }
  put_fingerprints(out.words, c);
  out.words.put64(96, c.vector_plan.scanned_elements);
  out.words.put64(104, c.vector_plan.scanned_bytes);
  out.words.put64(112, c.lexical_words[0]);
  out.words.put64(120, c.lexical_words[1]);
  return out;
}

// Accepts three combinations: vector alone, lexical alone, or both with fusion. Anything else,
// such as two legs without fusion or no leg at all, ends in the internal error at the bottom. The
// filter is borrowed from `prepared`, which must live until the driver returns.
FfiResult<DispatchedQuery> decode_and_dispatch_query(Store& store, const qe_query_request& request,
                                                     uint64_t snippet_bytes, const PreparedQueryFilter* prepared) {
  QE_TRY(QueryRequest q, decode_query_request(store, request, snippet_bytes));
  // A prepared filter with no expression inside is treated just like no prepared filter.
  const FilterExpr* filter = prepared && prepared->filter ? &*prepared->filter : nullptr;
  // The vector leg has no separate presence flag: an empty vector means the leg is absent.
  const bool has_vector = !q.vector.empty();
  if (has_vector && !q.lexical) {
    if (q.fusion) return ffi_err("query leg dispatch reached an impossible combination", QE_ERR_INTERNAL);
    return vector_only(store, q, filter);
  }
  if (!has_vector && q.lexical) {
    if (q.fusion) return ffi_err("query leg dispatch reached an impossible combination", QE_ERR_INTERNAL);
    // Only term queries have a separate driver for snippets. A prefix query goes to one driver
    // either way and is given snippet_bytes to decide whether to keep them.
    if (snippet_bytes != 0 && q.lexical->kind == LexicalQuery::Kind::Term)
      return lexical_terms_with_snippets(store, q, filter, snippet_bytes);
    if (q.lexical->kind == LexicalQuery::Kind::Prefix) return lexical_prefix_only(store, q, filter, snippet_bytes);
    return lexical_terms_only(store, q, filter);
  }
  if (has_vector && q.lexical && q.fusion) {
    if (snippet_bytes != 0) return hybrid_with_snippets(store, q, filter, snippet_bytes);
    return hybrid(store, q, filter);
  }
  return ffi_err("query leg dispatch reached an impossible combination", QE_ERR_INTERNAL);
}

// Both arenas are built before either output record is written, so a failure here leaves the
// records as they were. The outcome's hits and snippets are moved out, so it can be written only
// once.
FfiOutcome write_query_records(DispatchedQuery& outcome, qe_query_result* result, qe_query_snippets* snippets) {
  std::optional<WordArena> snippet_arena;
  uint64_t snippet_count = 0;
  if (outcome.snippets && snippets != nullptr) {
    // The count is read before the vector is moved away, since its size cannot be relied on
    // afterwards.
    snippet_count = outcome.snippets->size();
    QE_TRY(snippet_arena, build_query_snippet_arena(std::move(*outcome.snippets)));
  }
  auto arena = register_hit_arena_for_query(std::move(outcome.hits));
  if (!arena.ok()) {
    // The caller has not yet been given the snippet arena's address and could never free it, so it
    // is released here. A null address means there is nothing to release.
    if (snippet_arena && snippet_arena->address != nullptr)
      (void)release_result_allocation(reinterpret_cast<uint64_t>(snippet_arena->address), snippet_count,
                                      snippet_arena->generation);
    return Err(std::move(arena).error());
  }
  // The generation travels in abi_reserved; together with address and count it forms the triple
  // that release_result_allocation takes.
  result->abi_reserved = arena->generation;
  result->hits = arena->address;
  result->hit_count = arena->count;
  // Copies 104 bytes to offsets 24 to 127. The start must match the 24 that ResultWords subtracts,
  // or every statistic would land in the wrong field.
  std::memcpy(reinterpret_cast<uint8_t*>(result) + 24, outcome.words.bytes.data(), outcome.words.bytes.size());
  if (snippet_arena) {
    snippets->abi_reserved = snippet_arena->generation;
    snippets->snippets = static_cast<const qe_snippet_record*>(snippet_arena->address);
    // A null address is reported with count 0, so a caller looping over the count never reads
    // through it.
    snippets->snippet_count = snippet_arena->address != nullptr ? snippet_count : 0;
  }
  return Ok{};
}

}  // namespace qe

using namespace qe;

namespace {


// The export checks in order: the handle, the request record, the options
// record and its filter (qe_query_filtered), the record-only rule, the
// output records; both output records are zeroed only once all checks pass.
FfiOutcome query_export(ResolvedHandle& resolved, const qe_query_request* request, const qe_query_options* options,
                        uint64_t snippet_bytes, qe_query_result* result, qe_query_snippets* snippets,
                        bool snippets_required = false) {
  // Comes first because later steps read fields of the request, such as vector_len.
  QE_TRY_VOID(check_request_record(request, kQueryRequestPrefix));
  QE_TRY(Store * store, store_of_handle(resolved));
  std::optional<PreparedQueryFilter> prepared;
  if (options != nullptr) {
    QE_TRY_VOID(check_request_record(options, kQueryOptionsPrefix));
    QE_TRY(const bool has_range, decode_zero_or_one_flag(options->has_timestamp_range, "has_timestamp_range"));
    // Stray bounds are rejected, not ignored: a start of 5 with the flag at 0 is an error. With
    // the flag at 1, bounds of 0 and 0 are passed on as a real range.
    if (!has_range && (options->timestamp_start != 0 || options->timestamp_end != 0))
      return invalid_argument("query timestamp bounds require has_timestamp_range");
    QE_TRY(std::optional<FilterExpr> filter, decode_filter_record(options->filter, store->schema.columns()));
    std::optional<TimeRange> range;
    if (has_range) range = TimeRange{options->timestamp_start, options->timestamp_end};
    auto made = prepare_query_filter(store->schema.columns(), filter, range);
    if (!made.ok()) return Err(map_query_error_to_status(made.error()));
    // This local owns the filter that the drivers borrow, so it has to stay in scope until the
    // dispatch below has returned.
    prepared = std::move(made).value();
  }
  if (resolved.record_only && request->vector_len != 0)
    return ffi_err("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE);
  // Both output records are checked before either is cleared, so a bad snippets record leaves the
  // result record untouched. When snippets are not wanted, the snippets pointer is never examined
  // and may be null.
  QE_TRY_VOID(check_output_record(result, kQueryResultPrefix));
  const bool with_snippets = snippet_bytes != 0 || snippets_required;
  if (with_snippets) QE_TRY_VOID(check_output_record(snippets, kQuerySnippetsPrefix));
  QE_TRY_VOID(check_and_clear_result_record(result, kQueryResultPrefix));
  if (with_snippets) QE_TRY_VOID(check_and_clear_result_record(snippets, kQuerySnippetsPrefix));
  // This test follows the clearing, so a zero snippet_bytes returns its error with both records
  // already cleared.
  if (snippets_required && snippet_bytes == 0) return invalid_argument("snippet_bytes must be nonzero");
  // The copy fixes the record's own fields for the rest of the call. It is shallow, so any memory
  // the request points to still belongs to the caller and must stay valid.
  const qe_query_request copy = *request;
  QE_TRY(DispatchedQuery outcome,
         decode_and_dispatch_query(*store, copy, snippet_bytes, prepared ? &*prepared : nullptr));
  return write_query_records(outcome, result, with_snippets ? snippets : nullptr);
}

}  // namespace

// The plain form passes null options and no snippets, which skips the filter block and all
// handling of a snippets record.
extern "C" QE_API qe_status qe_query(uint64_t handle, const qe_query_request* request, qe_query_result* result) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) {
    return query_export(resolved, request, nullptr, 0, result, nullptr);
  });
}

// Null options are accepted and mean no filter; a snippet_bytes of 0 turns snippets off, and the
// snippets pointer is then ignored.
extern "C" QE_API qe_status qe_query_filtered(uint64_t handle, const qe_query_request* request,
                                              const qe_query_options* options, uint64_t snippet_bytes,
                                              qe_query_result* result, qe_query_snippets* snippets) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) {
    return query_export(resolved, request, options, snippet_bytes, result, snippets);
  });
}

// The final true makes the snippets record mandatory, so here 0 for snippet_bytes is an error
// where qe_query_filtered takes it as a request without snippets.
extern "C" QE_API qe_status qe_query_with_snippets(uint64_t handle, const qe_query_request* request,
                                                   uint64_t snippet_bytes, qe_query_result* result,
                                                   qe_query_snippets* snippets) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) {
    return query_export(resolved, request, nullptr, snippet_bytes, result, snippets, true);
  });
}
