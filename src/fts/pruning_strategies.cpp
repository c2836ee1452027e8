/*
 * Ranks rows for a BM25 query in three ways: scoring every match, MaxScore, and block-max WAND.
 * Each run rewinds the clauses' cursors, walks the clauses by document id and hands finished
 * scores to the top-k through offer. The two pruning runs skip nothing until the top-k is full;
 * from then on they compare sums of score bounds with its threshold. The clauses and their cursors
 * are shared, mutable input, so one input must not serve two runs at once. An empty Stop means the
 * run completed, a set one that it was interrupted.
 */
#include "fts/pruning_strategies.h"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace qe {

namespace {

// Returns from the enclosing function when the countdown reports a stop. The do-while makes it a
// single statement, so it also works as an unbraced branch.
#define QE_TICK(countdown)                                            \
  do {                                                                \
    if (auto stop_ = tick_stop_countdown(countdown)) return stop_;    \
  } while (0)
// Unwraps a Result inside a function that returns Stop: an error is returned as the stop, a value
// goes to decl, which may be a declaration or an existing variable. It expands to several
// statements, so it needs a braced scope, and its temporary is named by line, so use it once per
// line.
#define QE_STOP_OR(decl, expr)                     \
  auto QE_CONCAT(r_, __LINE__) = (expr);           \
  if (!QE_CONCAT(r_, __LINE__).ok()) return QE_CONCAT(r_, __LINE__).error(); \
  decl = std::move(QE_CONCAT(r_, __LINE__)).value()

// The threshold the pruning tests use: a hair below the collector's, so
// that rounding in summed bounds never prunes a document that could enter.
double pruning_threshold(const LexicalTopK& topk) {
  const double theta = topk.threshold();
  // A threshold of 10 becomes 10 minus 1e-11, far below any meaningful score difference but above
  // the rounding error of a short sum.
  return theta - theta * 1e-12;
}

uint32_t row_length(const StrategyInput& in, uint32_t row) {
  // A row beyond the end of the length array counts as length 1: with five lengths, row 7 gets 1.
  return row < in.row_lengths.size() ? in.row_lengths[row] : 1;
}

bool on_doc(const TermClause& c, uint32_t d) { return c.has_doc && c.doc == d; }

// The clause must already stand on d. The term frequency comes from the clause's current postings,
// and d serves only to look up the row length.
Result<double, InterruptReason> term_score(const StrategyInput& in, TermClause& clause, uint32_t d,
                                           StopCountdown& countdown) {
  in.counters->term_scores_computed = saturating_add_u64(in.counters->term_scores_computed, 1);
  QE_TRY(const std::optional<uint32_t> tf, compute_clause_weighted_tf(clause, countdown));
  return score_bm25_term(clause.params, tf.value_or(0), row_length(in, d));
}

// Counts the candidate before the row filter, so rows outside selected_rows raise the counter
// without reaching the top-k.
void offer(const StrategyInput& in, uint32_t d, double score) {
  in.counters->candidates_scored = saturating_add_u64(in.counters->candidates_scored, 1);
  if (in.selected_rows != nullptr && !in.selected_rows->contains(d)) return;
  in.topk->offer(in.source, d, score);
}

// Brings each clause to its first match, or leaves has_doc false if there is none. The rewind is
// needed because the cursors belong to the input and keep the position an earlier run left them
// in.
Stop common_start(const StrategyInput& in, StopCountdown& countdown) {
  for (TermClause& c : in.clauses) {
    QE_TICK(countdown);
    for (PostingCursor& cursor : c.cursors) {
      QE_TICK(countdown);
      rewind_cursor(cursor);
    }
    if (auto stop = next_clause_match(c, countdown)) return stop;
  }
  return std::nullopt;
}

// The cursors must leave d first; otherwise the search for the next match would find d again.
Stop advance_clause(TermClause& c, uint32_t d, StopCountdown& countdown) {
  if (auto stop = advance_clause_cursors_past_doc(c.cursors, d, countdown)) return stop;
  return next_clause_match(c, countdown);
}

}  // namespace

// Works clause by clause, not document by document, so a row's score is complete only after the
// last clause. Nothing is offered before then.
Stop run_exhaustive_bm25(const StrategyInput& in) {
  if (auto stop = poll_query_interruption(in.control)) return stop;
  StopCountdown countdown{in.control};
  // Sorted by row with one entry per row, which the binary search below relies on.
  std::vector<std::pair<uint32_t, double>> accumulator;
  for (TermClause& c : in.clauses) {
    QE_TICK(countdown);
    for (PostingCursor& cursor : c.cursors) {
      QE_TICK(countdown);
      rewind_cursor(cursor);
    }
    if (auto stop = next_clause_match(c, countdown)) return stop;
    while (c.has_doc) {
      QE_TICK(countdown);
      const uint32_t d = c.doc;
      QE_STOP_OR(const double s, term_score(in, c, d, countdown));
      // Finds the row's entry or the place where it belongs. With entries for rows 3 and 9, row 5
      // is inserted between them, while row 9 adds to the existing sum.
      auto at = std::lower_bound(accumulator.begin(), accumulator.end(), d,
                                 [](const std::pair<uint32_t, double>& e, uint32_t row) { return e.first < row; });
      if (at != accumulator.end() && at->first == d) {
        at->second = s + at->second;
      } else {
        accumulator.insert(at, {d, s});
      }
      if (auto stop = advance_clause(c, d, countdown)) return stop;
    }
  }
  for (const auto& [row, score] : accumulator) {
    QE_TICK(countdown);
    offer(in, row, score);
  }
  return poll_query_interruption(in.control);
}

// Goes document by document. Once the top-k is full, clauses with small bounds no longer propose
// candidates and are consulted only for documents that the other clauses propose.
Stop run_maxscore(const StrategyInput& in) {
  if (auto stop = poll_query_interruption(in.control)) return stop;
  StopCountdown countdown{in.control};
  const size_t n = in.clauses.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Ascending by bound, so the clauses that matter least form a prefix. The stable sort keeps ties
  // in clause order, which makes the order repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return in.clauses[a].upper_bound < in.clauses[b].upper_bound; });
  if (auto stop = common_start(in, countdown)) return stop;
  // Negative zero is the exact identity of floating-point addition, so the sum of the bounds is
  // unchanged even in the sign of a zero.
  double total = -0.0;
  for (size_t i : order) total += in.clauses[i].upper_bound;
  std::vector<double> slots(n);
  while (true) {
    QE_TICK(countdown);
    const bool full = in.topk->full();
    const double theta = pruning_threshold(*in.topk);
    // Clauses before this position cannot beat the threshold even together. With bounds 1, 2, 4
    // and a threshold near 3.5 the running sums are 1, 3, 7, so essential is 2 and only the last
    // clause proposes documents. Before the top-k is full it stays 0 and all clauses propose.
    size_t essential = 0;
    if (full) {
      double running = 0.0;
      essential = n;
      for (size_t pos = 0; pos < n; ++pos) {
        QE_TICK(countdown);
        running += in.clauses[order[pos]].upper_bound;
        if (running > theta) {
          essential = pos;
          break;
        }
      }
      // Not even all bounds together pass the threshold, so no remaining document can enter.
      if (essential == n) return poll_query_interruption(in.control);
    }
    bool found = false;
    uint32_t d = 0;
    // The next candidate is the smallest current document of the essential clauses. The others may
    // lag behind it; the scoring loop seeks them when it needs them.
    for (size_t pos = essential; pos < n; ++pos) {
      QE_TICK(countdown);
      const TermClause& c = in.clauses[order[pos]];
      if (c.has_doc && (!found || c.doc < d)) d = c.doc, found = true;
    }
    if (!found) return poll_query_interruption(in.control);

    std::fill(slots.begin(), slots.end(), 0.0);
    // acc is the score found so far and rest the list bounds of the clauses not yet scored, so acc
    // + rest caps the final score.
    double acc = 0.0, rest = total;
    bool abandoned = false;
    // Largest bound first, so rest shrinks fastest and a hopeless document is dropped early.
    for (size_t pos = n; pos-- > 0;) {
      QE_TICK(countdown);
      const size_t ci = order[pos];
      TermClause& c = in.clauses[ci];
      // Before seeking, the clause's list bound is swapped for its bound in the block at d. With
      // acc 2, block bound 0.5, rest 3, list bound 2 and threshold 4, the cap is 2.5 + 1 = 3.5 and
      // d is abandoned without moving the cursors.
      if (full && !on_doc(c, d)) {
        QE_STOP_OR(const double bb, compute_clause_block_bound_at(c, d, countdown));
        if ((acc + bb) + (rest - c.upper_bound) < theta) {
          abandoned = true;
          break;
        }
      }
      for (PostingCursor& cursor : c.cursors) {
        QE_TICK(countdown);
        seek_cursor_to_doc(cursor, d);
      }
      // The clause's match has to be found anew after the seek. It may lie beyond d, in which case
      // the clause adds 0.
      if (auto stop = next_clause_match(c, countdown)) return stop;
      double score = 0.0;
      if (on_doc(c, d)) {
        QE_STOP_OR(score, term_score(in, c, d, countdown));
      }
      slots[ci] = score;
      acc += score;
      rest -= c.upper_bound;
      if (full && acc + rest < theta) {
        abandoned = true;
        break;
      }
    }
    if (!abandoned) {
      // Summed by clause index and not in evaluation order, so rounding agrees with the exhaustive
      // run, which also adds in clause order.
      double s = -0.0;
      for (double v : slots) s += v;
      offer(in, d, s);
    }
    bool any = false;
    for (TermClause& c : in.clauses) {
      QE_TICK(countdown);
      // Also runs for an abandoned document. The clause that proposed d stands on it and moves on
      // here, which is what guarantees progress; clauses elsewhere stay put.
      if (on_doc(c, d)) {
        if (auto stop = advance_clause(c, d, countdown)) return stop;
      }
      any = any || c.has_doc;
    }
    if (!any) return poll_query_interruption(in.control);
  }
}

namespace {

// The clauses that have a current document as (document, clause index)
// pairs in ascending order, kept sorted from pass to pass. Every step of a
// pass moves on only a run of the smallest pairs (those before the pivot,
// those on the evaluated document, those before the window's end), so that
// run is taken off and merged back in once moved, instead of every clause
// being listed and sorted again each pass. Stored descending, so the
// smallest pairs sit at the back.
class DocOrderedClauses {
 public:
  using Pair = std::pair<uint32_t, uint32_t>;  // (document, clause index)

  // Appends without regard to order, so sort must run before any of the methods that rely on it.
  void add(Pair p) { desc_.push_back(p); }
  void sort() { std::sort(desc_.begin(), desc_.end(), std::greater<Pair>()); }
  bool empty() const { return desc_.empty(); }
  size_t size() const { return desc_.size(); }
  // The i-th smallest pair.
  const Pair& at(size_t i) const { return desc_[desc_.size() - 1 - i]; }
  // Removes the `count` smallest pairs and lists their clauses, smallest first.
  void take_smallest(size_t count, std::vector<uint32_t>& taken) {
    // count must not exceed size(), or at would index outside the vector.
    taken.clear();
    for (size_t i = 0; i < count; ++i) taken.push_back(at(i).second);
    desc_.resize(desc_.size() - count);
  }
  // Puts the taken clauses that still have a document back in order.
  void put_back(std::span<const TermClause> clauses, const std::vector<uint32_t>& taken) {
    // A clause that has run out is not put back and so leaves the set for good. batch_ is a member
    // so that its storage is reused between passes.
    batch_.clear();
    for (uint32_t i : taken)
      if (clauses[i].has_doc) batch_.emplace_back(clauses[i].doc, i);
    if (batch_.empty()) return;
    std::sort(batch_.begin(), batch_.end(), std::greater<Pair>());
    // From the smallest moved pair up: the run of pairs below it moves
    // back in one block, so only the pairs below the largest moved one
    // change place.
    size_t old_end = desc_.size(), out = desc_.size() + batch_.size();
    desc_.resize(out);
    // With documents 9, 7, 4 stored and 8, 5 moved, 5 goes first: 4 shifts to the last slot and 5
    // lands before it. Then 7 shifts and 8 lands before it, giving 9, 8, 7, 5, 4. The gap between
    // old_end and out always equals the number of pairs still to place, so nothing unread is
    // overwritten.
    for (size_t b = batch_.size(); b > 0; --b) {
      const Pair& e = batch_[b - 1];
      const auto below = std::partition_point(desc_.begin(), desc_.begin() + old_end,
                                              [&](const Pair& q) { return q > e; });
      const size_t split = static_cast<size_t>(below - desc_.begin());
      std::move_backward(below, desc_.begin() + old_end, desc_.begin() + out);
      out -= old_end - split;
      old_end = split;
      desc_[--out] = e;
    }
  }

 private:
  std::vector<Pair> desc_, batch_;
};

// The number of smallest pairs whose document is below `target`.
size_t count_before(const DocOrderedClauses& pairs, uint32_t target) {
  // Walks from the smallest pair, so the cost follows the number of clauses to move and not the
  // size of the set.
  size_t q = 0;
  while (q < pairs.size() && pairs.at(q).first < target) ++q;
  return q;
}

// Scores d over every clause on it (the smallest pairs, in clause order),
// moves those clauses on and offers it.
Stop evaluate_wand_doc(const StrategyInput& in, DocOrderedClauses& pairs, std::vector<uint32_t>& moved, uint32_t d,
                       StopCountdown& countdown) {
  // Counts from the smallest pair, so d must be the smallest current document; otherwise nothing
  // would be scored or moved.
  size_t on_d = 0;
  while (on_d < pairs.size() && pairs.at(on_d).first == d) ++on_d;
  pairs.take_smallest(on_d, moved);
  double score = 0.0;
  for (uint32_t i : moved) {
    QE_TICK(countdown);
    TermClause& c = in.clauses[i];
    // Must come before the advance, which moves the clause off the postings being scored.
    QE_STOP_OR(const double s, term_score(in, c, d, countdown));
    score += s;
    if (auto stop = advance_clause(c, d, countdown)) return stop;
  }
  pairs.put_back(in.clauses, moved);
  offer(in, d, score);
  return std::nullopt;
}

// Moves every clause before `target` to it.
Stop seek_clauses_before(const StrategyInput& in, DocOrderedClauses& pairs, std::vector<uint32_t>& moved,
                         uint32_t target, StopCountdown& countdown) {
  // The clauses are taken out before they move, because their stored documents go stale with the
  // seek; put_back reads the new ones.
  pairs.take_smallest(count_before(pairs, target), moved);
  for (uint32_t i : moved) {
    QE_TICK(countdown);
    if (auto stop = seek_clause_to_doc(in.clauses[i], target, countdown)) return stop;
  }
  pairs.put_back(in.clauses, moved);
  return std::nullopt;
}

}  // namespace

// Keeps the clauses ordered by current document and looks for the pivot, the first position at
// which the summed list bounds pass the threshold. Documents before the pivot's are skipped, and
// the pivot's own is scored only if its tighter block bounds pass too.
Stop run_block_max_wand(const StrategyInput& in) {
  if (auto stop = poll_query_interruption(in.control)) return stop;
  StopCountdown countdown{in.control};
  if (auto stop = common_start(in, countdown)) return stop;
  DocOrderedClauses pairs;
  for (uint32_t i = 0; i < in.clauses.size(); ++i) {
    QE_TICK(countdown);
    if (in.clauses[i].has_doc) pairs.add({in.clauses[i].doc, i});
  }
  pairs.sort();
  std::vector<uint32_t> moved;
  while (true) {
    QE_TICK(countdown);
    if (pairs.empty()) return poll_query_interruption(in.control);
    const bool full = in.topk->full();
    const double theta = pruning_threshold(*in.topk);
    size_t p = 0;
    double running = 0.0;
    if (full) {
      // With documents 3, 5, 8, bounds 1, 2, 4 and a threshold near 3.5, the running sums are 1,
      // 3, 7. The pivot is the clause on 8, since documents below 8 can reach 3 at most.
      p = pairs.size();
      for (size_t pos = 0; pos < pairs.size(); ++pos) {
        QE_TICK(countdown);
        running += in.clauses[pairs.at(pos).second].upper_bound;
        if (running > theta) {
          p = pos;
          break;
        }
      }
      if (p == pairs.size()) return poll_query_interruption(in.control);
    }
    const uint32_t d = pairs.at(p).first;
    // Clauses before the pivot must catch up first. The order may change as they move, so the
    // pivot is chosen again afterwards.
    if (pairs.at(0).first != d) {
      if (auto stop = seek_clauses_before(in, pairs, moved, d, countdown)) return stop;
      continue;
    }
    if (!full) {
      if (auto stop = evaluate_wand_doc(in, pairs, moved, d, countdown)) return stop;
      continue;
    }
    // Block refinement: swap each clause's list bound for its block bound.
    double r = running;
    {
      TermClause& c = in.clauses[pairs.at(p).second];
      QE_TICK(countdown);
      QE_STOP_OR(const double bb, compute_clause_block_bound(c, c.params, countdown));
      // running already holds this clause's list bound, so the block bound replaces it instead of
      // adding to it.
      r = (r + bb) - c.upper_bound;
    }
    // Clauses behind the pivot on the same document are not in running, so their block bounds are
    // added with nothing taken off.
    for (size_t pos = p + 1; pos < pairs.size() && pairs.at(pos).first == d; ++pos) {
      QE_TICK(countdown);
      TermClause& c = in.clauses[pairs.at(pos).second];
      QE_STOP_OR(const double bb, compute_clause_block_bound(c, c.params, countdown));
      r = r + bb;
    }
    // These all stand on d as well by now. In the example above, block bounds of 0.5, 1 and 1.5
    // bring r from 7 down to 3, below 3.5, so d is not scored here.
    for (size_t pos = p; pos-- > 0;) {
      QE_TICK(countdown);
      TermClause& c = in.clauses[pairs.at(pos).second];
      QE_STOP_OR(const double bb, compute_clause_block_bound(c, c.params, countdown));
      r = (r + bb) - c.upper_bound;
    }
    if (r > theta) {
      if (auto stop = evaluate_wand_doc(in, pairs, moved, d, countdown)) return stop;
      continue;
    }
    // Window skip: move past every document whose blocks cannot reach θ.
    uint32_t t = d;
    bool advanced = false;
    // Each pass sums the block bounds at t and finds m, the last document for which those bounds
    // still hold. If the sum cannot pass the threshold, t jumps to m + 1 and the test repeats
    // there.
    while (true) {
      QE_TICK(countdown);
      double s = 0.0;
      bool any = false;
      uint32_t m = 0;
      // Takes in clauses that are already past d too, since the window may grow to reach their
      // documents.
      for (TermClause& c : in.clauses) {
        QE_TICK(countdown);
        if (!c.has_doc) continue;
        QE_STOP_OR(const double bb, compute_clause_block_bound_at(c, t, countdown));
        s += bb;
        for (const PostingCursor& cursor : c.cursors) {
          QE_TICK(countdown);
          if (cursor.exhausted()) continue;
          uint32_t candidate = 0;
          if (cursor.position < cursor.block_postings && cursor.doc() > t) {
            // This cursor has no posting between t and its current document, so its share of the
            // bound holds up to the document before that one. The document is above t, so the
            // subtraction cannot wrap.
            candidate = cursor.doc() - 1;
          } else {
            const uint64_t current = static_cast<uint64_t>(cursor.current_block);
            uint64_t block = current;
            // The current block is of no use if it cannot be read or ends before t, so the search
            // goes on from the block after it.
            if (!cursor_block_readable(cursor, current, 4) || cursor_block_last_doc(cursor, current) < t)
              block = find_cursor_block(cursor, current + 1, t);
            // A cursor without a readable block for t sets no limit on the window.
            if (block >= cursor.block_count || !cursor_block_readable(cursor, block, 4)) continue;
            candidate = cursor_block_last_doc(cursor, block);
          }
          if (!any || candidate < m) m = candidate, any = true;
        }
      }
      // Either a document from t on might pass the threshold, or no cursor limits the window; both
      // end the skipping.
      if (s > theta || !any) break;
      // Held at the largest id so that it does not wrap to 0; the next test then ends the loop
      // once t can no longer grow.
      const uint32_t next = m == UINT32_MAX ? UINT32_MAX : m + 1;
      if (next <= t) break;
      t = next;
      advanced = true;
    }
    // t is above d here, so at least the clauses on d move and the outer loop makes progress.
    if (advanced) {
      if (auto stop = seek_clauses_before(in, pairs, moved, t, countdown)) return stop;
      continue;
    }
    // The window could not move, so d is scored after all; without this the same pivot would be
    // chosen forever.
    if (auto stop = evaluate_wand_doc(in, pairs, moved, d, countdown)) return stop;
  }
}

}  // namespace qe
