// BM25 scoring of one (term, row) pair, the corpus statistics behind it and
// the rank order of lexical hits.
//
// Every executor scores through score_bm25_term with the same operation
// order, so two executors that see the same weighted tf and row length give
// bit-identical scores, and ties between them are settled the same way.
#pragma once

#include <cmath>
#include <cstdint>

namespace qe {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

struct Bm25TermParams {
  double k1 = kBm25K1;
  double b = kBm25B;
  double idf = 0.0;
  double avgdl = 0.0;
};

// tf and row length are weighted and already divided by 1000.
[[nodiscard]] inline double score_bm25_term(const Bm25TermParams& p, uint32_t tf, uint32_t row_length) {
  if (tf == 0) return 0.0;
  const double t = static_cast<double>(tf);
  const double denominator = p.k1 * ((1.0 - p.b) + (p.b * static_cast<double>(row_length)) / p.avgdl) + t;
  if (!(denominator > 0.0)) return 0.0;
  return ((p.k1 + 1.0) * t) * p.idf / denominator;
}

// idf of a term found in `df` of `n` documents; a df above n counts as n.
[[nodiscard]] inline double bm25_idf(uint64_t n, uint32_t df) {
  const double total = static_cast<double>(n);
  const double d = static_cast<double>(df) < total ? static_cast<double>(df) : total;
  return std::log(((total - d) + 0.5) / (d + 0.5) + 1.0);
}

// avgdl = T / N over the whole view; n > 0.
[[nodiscard]] inline Bm25TermParams make_bm25_term_params(uint64_t n, uint64_t length_total, uint32_t df) {
  return Bm25TermParams{kBm25K1, kBm25B, bm25_idf(n, df),
                        static_cast<double>(length_total) / static_cast<double>(n)};
}

// A ranked row of one lexical source.
struct LexicalHit {
  uint32_t source = 0;
  uint32_t row = 0;
  double score = 0.0;
  bool operator==(const LexicalHit&) const = default;
};

// Score descending; equal or unordered scores (a NaN on either side) by
// source, then row, ascending.
[[nodiscard]] inline bool lexical_hit_ranks_before(const LexicalHit& a, const LexicalHit& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  if (a.source != b.source) return a.source < b.source;
  return a.row < b.row;
}

}  // namespace qe
