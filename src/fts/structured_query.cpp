/*
 * Brings field lists to normal form, gives a single-field query a one-entry list at full weight,
 * and adds up the bytes a query's expansions and fields will take. Lists with more than one field
 * go through sort_dedup_field_weights, so later code can count on ascending fields without
 * repeats. The two calls that take a control poll it on entry and hand a stop back as their error.
 */
#include "fts/structured_query.h"

#include <algorithm>

namespace qe {

std::vector<FieldWeight> make_default_field_weights(std::span<const uint16_t> fields) {
  std::vector<FieldWeight> weights;
  weights.reserve(fields.size());
  for (uint16_t f : fields) weights.push_back(FieldWeight{f, kFullWeight});
  sort_dedup_field_weights(weights);
  return weights;
}

// The terms keep their order and their repeats; only the field list is normalized.
LexicalTextQuery make_lexical_text_query(std::vector<std::string> terms, std::span<const uint16_t> fields) {
  return LexicalTextQuery{std::move(terms), make_default_field_weights(fields)};
}

Result<std::vector<FieldWeight>, InterruptReason> structured_query_field_weights(const LexicalQueryTerm& query,
                                                                                  const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  using Form = LexicalQueryTerm::Form;
  if (query.form == Form::Terms || query.form == Form::TermsWithTrailingPrefix) {
    StopCountdown countdown{control};
    FieldWeightCopy copy = copy_field_weights_controlled(query.field_weights, countdown);
    if (copy.interrupt) return Err(*copy.interrupt);
    // A list handed in out of order or with a field twice would otherwise
    // weigh that field's row length once per entry.
    sort_dedup_field_weights(copy.weights);
    // The explicit move is needed because a member of a local is not moved implicitly on return;
    // without it the list would be copied.
    return std::move(copy.weights);
  }
  return std::vector<FieldWeight>{FieldWeight{query.field, kFullWeight}};
}

// For example, capacity 4, two texts of 3 and 5 bytes and 2 fields give 160 + 66 + 70 + 16 = 312.
Result<std::optional<uint64_t>, InterruptReason> estimate_structured_query_bytes(
    const std::vector<TermExpansion>& expansions, uint64_t field_count, const QueryControl* control) {
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  uint64_t total = 0;
  bool overflow = __builtin_mul_overflow(uint64_t{40}, uint64_t{expansions.capacity()}, &total);
  for (size_t i = 0; i < expansions.size(); ++i) {
    if (i % 64 == 0)
      if (auto stop = poll_query_interruption(control)) return Err(*stop);
    // A text's allocation is counted as its exact length: the estimate must
    // not depend on how a string library rounds small allocations.
    const uint64_t length = expansions[i].text.size();
    // Once overflow is set, the || chain stops adding, so nothing is built on a wrapped total; the
    // loop itself goes on and keeps polling.
    overflow = overflow || __builtin_add_overflow(total, length, &total) ||
               __builtin_add_overflow(total, length, &total) || __builtin_add_overflow(total, uint64_t{60}, &total);
  }
  if (auto stop = poll_query_interruption(control)) return Err(*stop);
  uint64_t fields = 0;
  overflow = overflow || __builtin_mul_overflow(uint64_t{8}, field_count, &fields) ||
             __builtin_add_overflow(total, fields, &total);
  if (overflow) return std::optional<uint64_t>();
  return std::optional<uint64_t>(total);
}

}  // namespace qe
