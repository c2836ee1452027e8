/*
 * Decodes the C query record into owned, checked values that the search can use after the call's
 * input buffers are gone. Scalar fields are checked first, then the tier, the fusion flags, the
 * vector copy, the text analysis and the interruption settings, so a request with several mistakes
 * reports the earliest one in that order. For the text leg, a tokenizer matching the store's index
 * is chosen, the text is analysed, and the tokens become either a plain term query or leading
 * terms plus a prefix. Failures travel back as status values through QE_TRY.
 */
#include "query_request.h"

#include "cancel_registry.h"
#include "fts/analyzer.h"
#include "higher_error_status.h"
#include "record_checks.h"
#include "search_request.h"
#include "store/active_lexical_map.h"
#include "store/store.h"
#include "store/store_epoch.h"

namespace qe {
namespace {

constexpr uint64_t kDefaultMaxRounds = 8;

// The six fusion flags in their checking order; with one leg all must be 0.
FfiResult<std::optional<FusionOptions>> decode_fusion_options(const qe_query_request& r) {
  const std::pair<uint32_t, const char*> flags[] = {
      {r.has_alpha, "has_alpha"},           {r.rules_enabled, "rules_enabled"},
      {r.has_max_rounds, "has_max_rounds"}, {r.quoted_phrase, "quoted_phrase"},
      {r.identifier_token, "identifier_token"},
      {r.has_rarest_exact_document_frequency, "has_rarest_exact_document_frequency"}};
  bool any = false;
  for (const auto& [value, name] : flags) {
    // Each flag is validated before the legs are looked at, so a value of 2 is reported as a bad
    // flag even in a one-leg query where 1 would be refused too.
    QE_TRY(bool set, decode_zero_or_one_flag(value, name));
    any = any || set;
  }
  if (r.vector_len == 0 || r.text_len == 0) {
    if (any) return invalid_argument("fusion parameters require both a vector and a lexical leg");
    return std::optional<FusionOptions>{};
  }
  FusionOptions o;
  o.has_alpha = r.has_alpha == 1;
  // The number is copied as given, without a range check here; has_alpha tells whether it was
  // supplied. The rarest document frequency below follows the same pattern.
  o.alpha = r.alpha;
  o.has_rarest_exact_document_frequency = r.has_rarest_exact_document_frequency == 1;
  o.rarest_exact_document_frequency = r.rarest_exact_document_frequency;
  o.quoted_phrase = r.quoted_phrase == 1;
  o.identifier_token = r.identifier_token == 1;
  o.k = r.k;
  // An explicit max_rounds is passed on unchanged, 0 included; the default of 8 applies just when
  // the flag is 0.
  o.max_rounds = r.has_max_rounds == 1 ? r.max_rounds : kDefaultMaxRounds;
  o.rules_enabled = r.rules_enabled == 1;
  return std::optional<FusionOptions>{o};
}

// The analyzer of the store's stamped epoch: the built-in profile whose
// fingerprint is its tokenizer half. Without a stamp, the analyzer the store
// indexes with (the default profile unless the open named another), so that
// query terms meet the indexed ones.
FfiResult<Tokenizer> query_tokenizer(const Store& store) {
  const std::optional<EpochIdentity> stamped = read_stamped_epoch_identity(store);
  if (!stamped) return active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  // The store's own tokenizer wins when its fingerprint equals the stamp. Otherwise the stamp is
  // looked up among the profiles, and a fingerprint that cannot be resolved fails the query
  // instead of analysing the text with a tokenizer that may cut it differently from the index.
  if (store.tokenizer && store.tokenizer->fingerprint() == stamped->tokenizer) return *store.tokenizer;
  auto config = resolve_tokenizer_profile_for_epoch(stamped->tokenizer);
  if (!config.ok()) return invalid_argument(config.error());
  return make_tokenizer(std::move(config).value());
}

// Expects a nonzero text_len, which its caller has tested. The tokenizer is resolved before the
// text pointer is looked at, so a tokenizer error is reported ahead of a null pointer.
FfiResult<LexicalQuery> decode_lexical_query(const Store& store, const qe_query_request& r) {
  QE_TRY(const Tokenizer tokenizer, query_tokenizer(store));
  if (r.text == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (r.text_len > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  auto tokens = analyze_query_text(tokenizer, reinterpret_cast<const uint8_t*>(r.text), r.text_len);
  if (!tokens.ok()) return Err(map_text_analysis_error_to_status(tokens.error()));
  LexicalQuery query;
  query.tokenizer = tokenizer;
  std::optional<TrailingPrefixSplit> split;
  if (r.lexical_flags == QE_QUERY_LAST_AS_PREFIX) {
    QE_TRY(split, split_trailing_prefix(*tokens, r.text_len));
  }
  // With the prefix flag set but no token fit to be a prefix, split stays empty and the code falls
  // through to the plain term query.
  if (split) {
    query.kind = LexicalQuery::Kind::Prefix;
    query.structured.form = LexicalQueryTerm::Form::TermsWithTrailingPrefix;
    query.structured.terms = std::move(split->leading);
    query.structured.text = std::move(split->prefix);
    query.structured.field_weights = {FieldWeight{0, kFullWeight}};
    return query;
  }
  query.terms.terms.reserve(tokens->size());
  // Terms are moved out, so the tokens must not be read after this loop. The split above copies
  // its terms and so leaves the tokens intact for this path.
  for (Token& t : *tokens) query.terms.terms.push_back(std::move(t.term));
  query.terms.field_weights = {FieldWeight{0, kFullWeight}};
  return query;
}

}  // namespace

FfiResult<std::optional<TrailingPrefixSplit>> split_trailing_prefix(const std::vector<Token>& tokens,
                                                                    uint64_t text_len) {
  constexpr uint8_t kSyntheticBit = 2;
  // Reads the token kind as a number and tests one bit, so the numeric values of the kinds matter:
  // renumbering them would change which tokens count as synthetic.
  const auto synthetic = [](const Token& t) { return (static_cast<uint8_t>(t.kind) & kSyntheticBit) != 0; };
  std::optional<size_t> kept;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Only a token that reaches the very end can become the prefix. For a text of 8 bytes with
    // tokens "red" (end 3) and "shoe" (end 8), "shoe" is picked and "red" is leading. If one more
    // byte followed, such as a space, no token would end at 9 and there would be no prefix.
    if (t.end != text_len) continue;
    if (!kept) {
      kept = i;
      continue;
    }
    const Token& k = tokens[*kept];
    // At equal positions the later token wins unless it is synthetic and the kept one is real:
    // real then synthetic keeps the first, synthetic then real takes the second, two real ones
    // take the second.
    if (t.position > k.position || (t.position == k.position && !(!synthetic(k) && synthetic(t)))) kept = i;
  }
  // size() counts bytes, not characters, so a single character of three UTF-8 bytes is long enough
  // while "sh" is not.
  if (!kept || tokens[*kept].term.size() <= 2) return std::optional<TrailingPrefixSplit>{};
  TrailingPrefixSplit split;
  bool found = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i == *kept) {
      split.prefix = tokens[i].term;
      found = true;
    } else {
      // Tokens that also ended the text but lost the choice land here as well, so they remain
      // required input to the query as ordinary terms, in token order.
      split.leading.push_back(tokens[i].term);
    }
  }
  // The kept index comes from this same vector, so reaching this line means a broken invariant
  // rather than bad input, hence the internal status.
  if (!found) return ffi_err("analyzed trailing token index was not present", QE_ERR_INTERNAL);
  return std::optional<TrailingPrefixSplit>{std::move(split)};
}

FfiResult<QueryRequest> decode_query_request(const Store& store, const qe_query_request& r, uint64_t snippet_bytes) {
  if (r.lexical_flags > QE_QUERY_LAST_AS_PREFIX) return invalid_argument("query lexical_flags contains unknown bits");
  if (r.lexical_flags != 0 && r.text_len == 0)
    return invalid_argument("QE_QUERY_LAST_AS_PREFIX requires a lexical leg");
  if (r.k == 0) return invalid_argument("query k must be nonzero");
  if (r.k > QE_MAX_K) return invalid_argument("query k exceeds QE_MAX_K");
  // Runs before the test for a missing leg, so vector_len 0 with dimension 4 is a dimension
  // mismatch and not a query without legs.
  if (r.vector_len != r.dimension)
    return ffi_err("query vector length does not match its declared dimension", QE_ERR_DIMENSION_MISMATCH);
  if (r.vector_len == 0 && r.text_len == 0) return invalid_argument("query needs a vector leg, a lexical leg, or both");
  if (snippet_bytes != 0 && r.text_len == 0) return invalid_argument("query snippets require a lexical leg");
  QueryRequest out;
  QE_TRY(out.tier, decode_search_tier(r.has_tier, r.tier, r.graph_profile, r.graph_width, r.graph_extra));
  if (out.tier.kind != SearchTierKind::NoPreference && r.vector_len == 0)
    return invalid_argument("a search tier requires a vector leg");
  QE_TRY(out.fusion, decode_fusion_options(r));
  // 2^62 floats of 4 bytes are 2^64 bytes, one more than 64 bits can count. Testing here gives the
  // query's own message before the copy routine applies its general limits.
  if (r.vector_len >= (uint64_t{1} << 62)) return invalid_argument("query dimension byte length overflows");
  QE_TRY(out.vector, copy_f32_input_buffer(r.vector, r.vector_len));
  out.k = r.k;
  if (r.text_len != 0) {
    QE_TRY(out.lexical, decode_lexical_query(store, r));
  }
  out.max_scan_workers = r.max_scan_workers;
  // Zero means absent for both fields. This runs after the vector copy and text analysis, so
  // errors from those steps take precedence.
  if (r.cancel_token != 0 && r.deadline_ns != 0)
    return invalid_argument("search accepts either a cancel token or a deadline, not both");
  QE_TRY(out.deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
  return out;
}

}  // namespace qe
