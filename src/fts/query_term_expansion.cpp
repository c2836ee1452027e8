/*
 * Turns a structured query term into weighted index terms by handing it to the code for its form
 * and passing errors straight up. Listed terms are copied as given, while the text of the other
 * forms is matched against the vocabulary by prefix, byte length or phonetic code. One countdown
 * is shared by the loops so that a long expansion can be stopped part-way. A null vocabulary
 * yields no matches rather than an error, but a malformed term still fails.
 */
#include "fts/query_term_expansion.h"

#include <algorithm>

#include "fts/controlled_sort.h"
#include "fts/phonetic.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

using Expansions = std::vector<TermExpansion>;
using ExpandResult = Result<Expansions, StructuredQueryError>;

// Indexed by edit distance, so a distance above kMaxFuzzyDistance would read past the end;
// expand_fuzzy rejects such a limit before any lookup.
constexpr uint16_t kFuzzyWeights[kMaxFuzzyDistance + 1] = {1000, 500, 250};

LexicalQueryFormError empty_query() { return LexicalQueryFormError::EmptyStructuredQuery{}; }

// Appends each listed term as an expansion of `kind` and full weight.
Result<void, StructuredQueryError> add_listed_terms(const std::vector<std::string>& terms, uint32_t kind,
                                                  Expansions& out, StopCountdown& countdown) {
  for (const std::string& t : terms) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(StructuredQueryError(*stop));
    // One empty term fails the whole expansion, even when the others are usable.
    if (t.empty()) return Err(StructuredQueryError(empty_query()));
    out.push_back(TermExpansion{t, kind, 0, kFullWeight});
  }
  return Ok{};
}

Result<void, StructuredQueryError> add_prefix_matches(const LexicalVocabulary* vocabulary, std::string_view prefix,
                                                    Expansions& out, StopCountdown& countdown) {
  if (vocabulary == nullptr) return Ok{};
  VocabularyPrefixIter iter = seek_vocabulary_prefix(*vocabulary, prefix);
  while (true) {
    auto next = next_vocabulary_prefix_match(iter, countdown);
    if (!next) return Err(StructuredQueryError(next.error()));
    if (!next->has_value()) return Ok{};
    out.push_back(std::move(**next));
  }
}

ExpandResult expand_trailing_prefix(const LexicalQueryTerm& term, const LexicalVocabulary* vocabulary,
                                    StopCountdown& countdown) {
  if (term.text.empty()) return Err(StructuredQueryError(empty_query()));
  Expansions out;
  if (auto r = add_listed_terms(term.terms, TermExpansion::kTerm, out, countdown); !r) return Err(r.error());
  // Marks where the prefix matches begin, so that the weighting below leaves the listed terms at
  // full weight.
  const size_t leading = out.size();
  if (auto r = add_prefix_matches(vocabulary, term.text, out, countdown); !r) return Err(r.error());
  // A longer prefix also finds the shorter words it was typed from. Only
  // the lengths the vocabulary holds are looked up, each among its terms of
  // that length, so a long prefix costs those lengths rather than a search
  // of the whole vocabulary for every length up to its own.
  if (vocabulary != nullptr && term.text.size() >= 4) {
    const auto& index = vocabulary->length_index;
    auto length_of = [](const TermRange& r) { return TermRangeLengthLess::length(r); };
    // The binary searches need length_index ordered by length and, within one length, by term
    // bytes. Terms under 3 bytes are skipped.
    auto group = std::partition_point(index.begin(), index.end(), [&](const TermRange& r) { return length_of(r) < 3; });
    // Each pass handles one length below the prefix's own; for "search" these can be 3, 4 and 5,
    // trying "sea", "sear" and "searc". Prefix matches are at least as long as the text, so these
    // shorter terms cannot repeat one of them.
    while (group != index.end() && length_of(*group) < term.text.size()) {
      if (auto stop = tick_stop_countdown(countdown)) return Err(StructuredQueryError(*stop));
      const uint64_t k = length_of(*group);
      const auto group_end =
          std::partition_point(group, index.end(), [&](const TermRange& r) { return length_of(r) <= k; });
      const std::string_view shorter = std::string_view(term.text).substr(0, k);
      const auto found = std::partition_point(group, group_end, [&](const TermRange& r) {
        return term_bytes_less(vocabulary->range_text(r), shorter);
      });
      if (found != group_end && vocabulary->range_text(*found) == shorter)
        out.push_back(TermExpansion{std::string(shorter), TermExpansion::kPrefix, 0, kFullWeight});
      group = group_end;
    }
  }
  const size_t matches = out.size() - leading;
  if (matches > 0) {
    // The matches share about one full weight: 3 matches get 333 each, and above 1000 matches the
    // division gives 0, so the floor of 1 keeps them from weighing nothing.
    const uint16_t weight = static_cast<uint16_t>(std::max<size_t>(1, 1000 / matches));
    for (size_t i = leading; i < out.size(); ++i) out[i].weight = weight;
  }
  return out;
}

struct ExpansionTextLess {
  bool operator()(const TermExpansion& a, const TermExpansion& b) const { return term_bytes_less(a.text, b.text); }
};

ExpandResult expand_fuzzy(const LexicalQueryTerm& term, const LexicalVocabulary* vocabulary,
                          StopCountdown& countdown) {
  if (term.text.empty()) return Err(StructuredQueryError(empty_query()));
  if (term.max_distance > kMaxFuzzyDistance)
    return Err(StructuredQueryError(LexicalQueryFormError(
        LexicalQueryFormError::FuzzyDistanceTooLarge{term.max_distance, kMaxFuzzyDistance})));
  Expansions out;
  if (vocabulary == nullptr) return out;
  const uint64_t len = term.text.size(), d = term.max_distance;
  // Each edit changes the length by at most one byte, so only these lengths can match: 5 bytes at
  // distance 2 gives 3 to 7, and 1 byte gives 0 to 3, clamped because the subtraction is unsigned.
  const uint64_t shortest = len > d ? len - d : 0, longest = len + d;
  const auto& index = vocabulary->length_index;
  auto first = std::partition_point(index.begin(), index.end(), [&](const TermRange& r) {
    return r.term_end - r.term_start < shortest;
  });
  for (auto it = first; it != index.end() && it->term_end - it->term_start <= longest; ++it) {
    if (auto stop = poll_query_interruption(countdown.control)) return Err(StructuredQueryError(*stop));
    const std::string_view candidate = vocabulary->range_text(*it);
    auto distance = banded_edit_distance(term.text, candidate, term.max_distance, countdown);
    if (!distance) return Err(StructuredQueryError(distance.error()));
    if (!distance->has_value()) continue;
    out.push_back(TermExpansion{std::string(candidate), TermExpansion::kFuzzy, **distance,
                                kFuzzyWeights[**distance]});
  }
  // Candidates were met in length order, so they are sorted here to come out in byte order.
  if (auto stop = heapsort_controlled(std::span<TermExpansion>(out), ExpansionTextLess{}, countdown))
    return Err(StructuredQueryError(*stop));
  return out;
}

ExpandResult expand_phonetic(const LexicalQueryTerm& term, const LexicalVocabulary* vocabulary,
                             StopCountdown& countdown, const PhoneticLookupContext& phonetic) {
  const ByteView bytes(reinterpret_cast<const uint8_t*>(term.text.data()), term.text.size());
  if (!is_valid_utf8(bytes)) return Err(StructuredQueryError(LexicalQueryFormError::PhoneticNotUtf8{}));
  const LexicalQueryFormError no_letters = LexicalQueryFormError::PhoneticNoEncodableLetters{};
  // An empty text is valid UTF-8 and is reported as having no letters, not as an empty query as in
  // the other forms.
  if (term.text.empty()) return Err(StructuredQueryError(no_letters));
  auto code = encode_phonetic(term.text, countdown);
  if (!code) return Err(StructuredQueryError(code.error()));
  if (code->empty()) return Err(StructuredQueryError(no_letters));
  if (vocabulary == nullptr) return Expansions{};
  auto found = lookup_phonetic_vocabulary(*vocabulary, phonetic.accountant, phonetic.control, *code);
  if (!found) return Err(StructuredQueryError(std::move(found).error()));
  return std::move(found).value();
}

ExpandResult expand_form(const LexicalQueryTerm& term, const LexicalVocabulary* vocabulary,
                         StopCountdown& countdown, const PhoneticLookupContext& phonetic) {
  using Form = LexicalQueryTerm::Form;
  switch (term.form) {
    case Form::Terms:
    case Form::Phrase: {
      if (term.terms.empty()) return Err(StructuredQueryError(empty_query()));
      Expansions out;
      const uint32_t kind = term.form == Form::Terms ? TermExpansion::kTerm : TermExpansion::kPhraseTerm;
      if (auto r = add_listed_terms(term.terms, kind, out, countdown); !r) return Err(r.error());
      return out;
    }
    case Form::Prefix: {
      if (term.text.empty()) return Err(StructuredQueryError(empty_query()));
      Expansions out;
      if (auto r = add_prefix_matches(vocabulary, term.text, out, countdown); !r) return Err(r.error());
      return out;
    }
    case Form::TermsWithTrailingPrefix:
      return expand_trailing_prefix(term, vocabulary, countdown);
    case Form::Fuzzy:
      return expand_fuzzy(term, vocabulary, countdown);
    case Form::Phonetic:
      return expand_phonetic(term, vocabulary, countdown, phonetic);
  }
  // Reached only when form holds a value outside the six enumerators.
  return Err(StructuredQueryError(empty_query()));
}

}  // namespace

// Keeps two rows of the edit table; in step i, prev[j] is the distance from the first i - 1 bytes
// of a to the first j of b. For "cat" and "cart" with maximum 1 the rows, capped at 2, are 0 1 2 2
// 2, then 1 0 1 2 2, then 2 1 0 1 2, then 2 2 1 1 1, so the result is 1.
Result<std::optional<uint32_t>, InterruptReason> banded_edit_distance(std::string_view a, std::string_view b,
                                                                      uint32_t maximum, StopCountdown& countdown) {
  const size_t m = a.size(), n = b.size();
  const size_t d = maximum;
  // The length difference is a lower bound on the distance. Passing this test also keeps the band
  // within b: i - d never exceeds n.
  if ((m > n ? m - n : n - m) > d) return std::optional<uint32_t>();
  const uint32_t over = maximum + 1;  // stands for every value above the maximum
  std::vector<uint32_t> prev(n + 1, over), cur(n + 1, over);
  for (size_t j = 0; j <= std::min(n, d); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= m; ++i) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(*stop);
    const size_t lo = i > d ? i - d : 0, hi = std::min(n, i + d);
    // After a swap cur holds an older row. Cells just beside the band are read by the recurrence,
    // so they must count as over instead of keeping stale values.
    std::fill(cur.begin(), cur.end(), over);
    uint32_t row_min = over;
    for (size_t j = lo; j <= hi; ++j) {
      uint32_t v;
      if (j == 0) {
        v = static_cast<uint32_t>(std::min<size_t>(i, over));
      } else {
        const uint32_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
        const uint32_t del = prev[j] + 1, ins = cur[j - 1] + 1;
        v = std::min({sub, del, ins, over});
      }
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    // A later row's minimum is never below this one's, since no step has a negative cost, so the
    // result can no longer come back within the maximum.
    if (row_min > maximum) return std::optional<uint32_t>();
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev; when a is empty, prev is still the initial row and
  // the distance is n.
  if (prev[n] > maximum) return std::optional<uint32_t>();
  return std::optional<uint32_t>(prev[n]);
}

Result<std::vector<TermExpansion>, StructuredQueryError> expand_query_term(const LexicalQueryTerm& term,
                                                                         const LexicalVocabulary* vocabulary,
                                                                         StopCountdown& countdown,
                                                                         const PhoneticLookupContext& phonetic) {
  if (auto stop = poll_query_interruption(countdown.control)) return Err(StructuredQueryError(*stop));
  auto out = expand_form(term, vocabulary, countdown, phonetic);
  if (!out) return out;
  // Polled again so that a stop which arrived during the work is returned in place of the finished
  // terms.
  if (auto stop = poll_query_interruption(countdown.control)) return Err(StructuredQueryError(*stop));
  return out;
}

}  // namespace qe
