#include "quant/bits4/controlled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "quant/int8.h"

namespace qe {
namespace {

// The encoder's choice is defined by a sweep over every breakpoint in
// (threshold, dimension, level) order (sweep_all_breakpoints). The bucketed
// search reaches the same choice faster whenever every running sum of that
// sweep is exact in f64, which holds for all but vectors whose magnitudes
// span a very wide range of exponents; those take the sweep.

// A coordinate with |x_i| != 0, whose level rises from t - 1 to t at the scale
// threshold t / |x_i| (t = 1..7).
struct Magnitude {
  double abs_x;
  uint32_t dim;
};

// One breakpoint. In the sweep `key` = dim << 3 | t orders equal thresholds
// by dimension, then level; in the bucketed search it is the breakpoint's
// place in the bucket table times 8, plus t. |x_dim| is exact in f32.
using Breakpoint = Bit4Breakpoint;

inline bool breakpoint_less(const Breakpoint& a, const Breakpoint& b) {
  return a.threshold < b.threshold || (a.threshold == b.threshold && a.key < b.key);
}

// Merges two ascending runs into `out`, choosing without branches: the order
// of the two runs' elements is unpredictable.
void merge_runs(const Breakpoint* a, size_t na, const Breakpoint* b, size_t nb, Breakpoint* out) {
  size_t i = 0, j = 0, k = 0;
  while (i < na && j < nb) {
    const bool take_b = breakpoint_less(b[j], a[i]);
    out[k++] = *(take_b ? &b[j] : &a[i]);
    j += take_b;
    i += !take_b;
  }
  for (; i < na; ++i) out[k++] = a[i];
  for (; j < nb; ++j) out[k++] = b[j];
}

// The sums over x the encoder starts from, in dimension order.
struct VectorSums {
  double s1 = 0.0;   // sum |x_i|
  double s2 = 0.0;   // sum x_i^2
  double max = 0.0;  // max |x_i|
  uint32_t nonzero = 0;
  // The smallest e such that every |x_i| is a multiple of 2^e.
  int lowest_bit = 0;
};

// Kept out of line: inlined into the encoder, whose values live across
// calls, the running sums were kept in memory, each add then waiting on a
// store.
[[gnu::noinline]] VectorSums vector_sums(std::span<const float> x) {
  // The sums run in registers, one dependent add per element each; the
  // lowest bit is integer work beside them, without a branch per element.
  double s1 = 0.0, s2 = 0.0, max = 0.0;
  uint32_t nonzero = 0;
  int lowest = 1 << 20;
  for (size_t i = 0; i < x.size(); ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    s1 += a;
    s2 += a * a;
    max = a > max ? a : max;
    uint32_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    bits &= 0x7fffffffu;
    // |x_i| = significand * 2^(exponent - 150) with the implicit bit in the
    // significand; a subnormal's exponent field 0 stands for 1. A zero
    // takes no part.
    const uint32_t exponent = bits >> 23;
    const uint32_t significand = exponent ? (bits & 0x7fffffu) | 0x800000u : bits;
    const int bit = static_cast<int>(std::max<uint32_t>(exponent, 1)) - 150 + std::countr_zero(significand);
    nonzero += bits != 0;
    lowest = bits != 0 && bit < lowest ? bit : lowest;
  }
  VectorSums sums;
  sums.s1 = s1;
  sums.s2 = s2;
  sums.max = max;
  sums.nonzero = nonzero;
  sums.lowest_bit = lowest;
  return sums;
}

// Working memory of one thread's encodes, kept between calls up to a bound.
struct EncodeScratch {
  std::vector<Magnitude> dims;
  std::vector<Breakpoint> breakpoints;
  std::vector<uint16_t> buckets;  // 7d: level t of dimension i at (t - 1) * d + i
  std::vector<double> sum_a;      // per bucket
  std::vector<uint64_t> tally;
  std::vector<double> l_end;      // L and J after each bucket
  std::vector<double> j_end;
  std::vector<uint32_t> first;  // where each swept bucket's breakpoints begin
  std::vector<uint32_t> fill;
  std::vector<uint32_t> places;
  std::vector<uint8_t> level;

  // Drops what a very large vector grew beyond what is worth keeping.
  void trim() {
    constexpr size_t kKeepBytes = size_t{1} << 20;
    auto trim_one = [](auto& v) {
      if (v.capacity() * sizeof(v[0]) > kKeepBytes) std::remove_reference_t<decltype(v)>().swap(v);
    };
    trim_one(dims);
    trim_one(breakpoints);
    trim_one(buckets);
    trim_one(places);
    trim_one(level);
  }
};

EncodeScratch& encode_scratch() {
  thread_local EncodeScratch scratch;
  return scratch;
}

// The sweep's choice: the last threshold taken (when any) and L there.
struct ScaleChoice {
  bool scaled = false;
  double threshold = 0.0;
  double l = 0.0;
};

// Sweeps the breakpoints [begin, end), ascending, upwards: raising c_i from
// t - 1 to t adds |x_i| to L and 2t to J = sum (c_i + 1/2)^2. Groups of equal
// thresholds are taken whole, and only a strictly better objective L^2 / J
// than `best` moves the choice (ties keep the smaller scale): then
// take(group, L) runs, `group` pointing at the group's last breakpoint.
template <class Take>
void sweep_groups(const Breakpoint* begin, const Breakpoint* end, double& l, double& j, double& best, Take take) {
  for (const Breakpoint* p = begin; p < end;) {
    const double group = p->threshold;
    for (; p < end && p->threshold == group; ++p) {
      l += static_cast<double>(p->abs_x);
      j += static_cast<double>(2 * (p->key & 7));
    }
    // The quotient decides; skip it when the product test shows it falls
    // clearly short of the best (a margin far above the rounding error).
    const double l2 = l * l;
    if (l2 < best * j * (1.0 - 0x1p-30)) continue;
    const double objective = l2 / j;
    if (best < objective) {
      best = objective;
      take(p - 1, l);
    }
  }
}

ScaleChoice sweep_all_breakpoints(std::span<const float> x, const VectorSums& sums, EncodeScratch& scratch) {
  const size_t d = x.size();
  std::vector<Magnitude>& dims = scratch.dims;
  dims.clear();
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    if (a != 0.0) dims.push_back({a, static_cast<uint32_t>(i)});
  }
  // The breakpoints in ascending (threshold, dimension, level) order, without
  // sorting all 7d of them: with the magnitudes sorted by size descending
  // (dimension ascending on equal size), the breakpoints of one level t
  // already come in that order, so seven runs need only be merged. (For one
  // t, the f64 quotients of distinct f32 magnitudes never round to the same
  // value, so equal thresholds within a run mean equal magnitudes.)
  std::sort(dims.begin(), dims.end(), [](const Magnitude& p, const Magnitude& q) {
    return p.abs_x != q.abs_x ? p.abs_x > q.abs_x : p.dim < q.dim;
  });
  const size_t m = dims.size();
  scratch.breakpoints.resize(14 * m);  // two arrays of 7m breakpoints
  Breakpoint* runs = scratch.breakpoints.data();  // run t at (t - 1) * m
  Breakpoint* merged = runs + 7 * m;
  for (uint32_t t = 1; t <= 7; ++t) {
    for (size_t p = 0; p < m; ++p) {
      runs[(t - 1) * m + p] = {static_cast<double>(t) / dims[p].abs_x, dims[p].dim << 3 | t,
                               static_cast<float>(dims[p].abs_x)};
    }
  }
  // A tree of two-way merges, reusing consumed space:
  // (1,2) (3,4) (5,6) -> merged; (56,7) and (12,34) -> runs; all -> merged.
  Breakpoint* r = runs;
  merge_runs(r, m, r + m, m, merged);
  merge_runs(r + 2 * m, m, r + 3 * m, m, merged + 2 * m);
  merge_runs(r + 4 * m, m, r + 5 * m, m, merged + 4 * m);
  merge_runs(merged + 4 * m, 2 * m, r + 6 * m, m, r);
  merge_runs(merged, 2 * m, merged + 2 * m, 2 * m, r + 3 * m);
  merge_runs(r, 3 * m, r + 3 * m, 4 * m, merged);
  const size_t total = 7 * m;

  // Sweep the scale upwards through all the breakpoints (in breakpoint
  // order, so the f64 sums are reproducible).
  double l = 0.5 * sums.s1;
  double j = 0.25 * static_cast<double>(d);
  double best = l * l / j;
  ScaleChoice choice{false, 0.0, l};
  sweep_groups(merged, merged + total, l, j, best,
               [&](const Breakpoint* group, double taken_l) { choice = {true, group->threshold, taken_l}; });
  return choice;
}

// Each level is the number of a dimension's thresholds not above the last
// group the sweep took (the same f64 quotients).
void sweep_levels(std::span<const float> x, const ScaleChoice& choice, uint8_t* level) {
  for (size_t i = 0; i < x.size(); ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    uint8_t c = 0;
    if (choice.scaled && a != 0.0)
      for (uint8_t k = 1; k <= 7 && static_cast<double>(k) / a <= choice.threshold; ++k) c = k;
    level[i] = c;
  }
}

// Byte j: dimension 2j in the high nibble, 2j + 1 in the low one.
void pack_levels(std::span<const float> x, const uint8_t* level, uint8_t* out) {
  const size_t d = x.size();
  for (size_t byte = 0; byte < bit4_code_bytes(d); ++byte) {
    uint8_t packed = 0;
    for (size_t half = 0; half < 2; ++half) {
      const size_t i = 2 * byte + half;
      if (i >= d) break;
      // -0.0 >= 0 holds, so both zeros code as the non-negative level.
      const uint8_t nibble = x[i] >= 0.0f ? static_cast<uint8_t>(level[i] + 8) : static_cast<uint8_t>(7 - level[i]);
      packed |= static_cast<uint8_t>(half == 0 ? nibble << 4 : nibble);
    }
    out[byte] = packed;
  }
}

// The bucketed search.
//
// When every |x_i| is a multiple of 2^e and 7.5 * sum |x_i| < 2^(e + 52),
// every partial sum the sweep forms (L starts at s1 / 2 and gains |x_i| per
// breakpoint) is a multiple of 2^(e - 1) below 2^(e + 52): exact in f64,
// whatever the order of the additions. L and J after a group then depend only
// on which breakpoints lie at or below its threshold, and the sweep's choice
// is the first group, in threshold order, whose objective fl(fl(L * L) / J)
// is the largest. (The sweep's product test only skips groups whose objective
// is below the best.)
//
// The thresholds go into buckets of ascending threshold ranges (see
// encode_loops.h). Sums over whole buckets give L and J at each bucket's end,
// whose objectives are exact candidates, and a bound for the groups inside
// each bucket; only the thresholds of buckets whose bound reaches the best
// bucket end are sorted and swept group by group.
bool sums_are_exact(const VectorSums& sums) {
  // s1 < 2^(e + 48) gives 7.5 * sum |x_i| < 2^(e + 52) with room for the
  // rounding of s1 itself.
  return sums.nonzero > 0 && sums.s1 < std::ldexp(1.0, sums.lowest_bit + 48);
}

// Thresholds from 1/max to kBucketSpan/max get buckets of equal width; the
// choice lies near 8/max to 12/max for typical vectors.
constexpr double kBucketSpan = 24.0;

// The bucketed choice: level c_i counts the thresholds of dimension i in
// buckets below `limit` (the search moves the thresholds of the chosen bucket
// above the chosen one out of it when the choice lies inside a bucket). `l`
// is L there.
struct BucketChoice {
  uint32_t limit = 0;
  double l = 0.0;
};

// Fills L and J at each bucket's end and returns the largest of `start` and
// the ends' objectives, each found as the walk in search_buckets finds it,
// so the walk reaches at least this value: any end's objective serves as a
// lower bound of the best. (The quotients do not wait on each other; out
// of line, the running values stay in registers.)
[[gnu::noinline]] double bucket_ends(const double* sum_a, const uint64_t* tally, uint32_t ranges, double l0,
                                     double j0, double start, double* l_end, double* j_end) {
  double l = l0, j = j0, best = start;
  for (uint32_t b = 0; b < ranges; ++b) {
    l += sum_a[b];
    j += static_cast<double>(2 * static_cast<uint32_t>(tally[b]));
    l_end[b] = l;
    j_end[b] = j;
    const double objective = l * l / j;
    best = objective > best ? objective : best;
  }
  return best;
}

BucketChoice search_buckets(std::span<const float> x, const VectorSums& sums, const Bit4EncodeLoops& loops,
                            EncodeScratch& scratch) {
  const size_t d = x.size();
  constexpr uint32_t kMostBuckets = 2048;
  static_assert(kMostBuckets <= kBit4MaxBuckets, "the bucket loops compare bucket numbers in 16 bits");
  const uint32_t count = std::clamp<uint32_t>(std::bit_ceil(static_cast<uint32_t>(d)) / 4, 64, kMostBuckets);
  const double low = 1.0 / sums.max;  // the smallest threshold
  const double scale = static_cast<double>(count) * sums.max / (kBucketSpan - 1.0);
  scratch.buckets.resize(7 * d);
  uint16_t* buckets = scratch.buckets.data();
  loops.assign_buckets(x.data(), d, low, scale, count, buckets);

  // Per bucket below `count`: the sum of its breakpoints' |x_i|, and their
  // number (high half) with the sum of their t (low half). The thresholds
  // above the buckets, often the most, take the rest of the totals (7 * s1,
  // and 7 and 28 per non-zero coordinate): every sum here is exact.
  //
  // Entries at or above `count` go, without a branch, to a spare slot per
  // t past the table (count + 1 + t), never read: a dimension's seven
  // entries land in seven distinct slots, so no add waits on the one before.
  const uint32_t slots = count + 9;
  scratch.sum_a.assign(slots, 0.0);
  scratch.tally.assign(slots, 0);
  double* sum_a = scratch.sum_a.data();
  uint64_t* tally = scratch.tally.data();
  for (size_t i = 0; i < d; ++i) {
    const double a = std::fabs(static_cast<double>(x[i]));
    for (uint32_t t = 1; t <= 7; ++t) {
      const uint32_t b = buckets[(t - 1) * d + i];
      const uint32_t past = 0u - static_cast<uint32_t>(b >= count);  // all ones past the buckets
      const uint32_t slot = (b & ~past) | ((count + 1 + t) & past);
      sum_a[slot] += a;
      tally[slot] += uint64_t{1} << 32 | t;
    }
  }
  {
    double rest_a = 0.0;
    uint64_t rest_tally = 0;
    for (uint32_t b = 0; b < count; ++b) {
      rest_a += sum_a[b];
      rest_tally += tally[b];
    }
    sum_a[count] = 7.0 * sums.s1 - rest_a;
    tally[count] = static_cast<uint64_t>(sums.nonzero) * (uint64_t{7} << 32 | 28) - rest_tally;
  }
  auto in_bucket = [&](uint32_t b) { return static_cast<uint32_t>(tally[b] >> 32); };

  // L and J at each bucket's end, and the best of those objectives (the
  // zero coordinates' bucket, count + 1, holds no thresholds).
  const uint32_t ranges = count + 1;
  const double l0 = 0.5 * sums.s1;
  const double j0 = 0.25 * static_cast<double>(d);
  const double start_objective = l0 * l0 / j0;
  scratch.l_end.resize(ranges);
  scratch.j_end.resize(ranges);
  double* l_end = scratch.l_end.data();
  double* j_end = scratch.j_end.data();
  const double best_end = bucket_ends(sum_a, tally, ranges, l0, j0, start_objective, l_end, j_end);

  // Each breakpoint of bucket b adds a = t / threshold to L and 2t =
  // 2 * a * threshold >= 2 * a * floor(b) to J, floor(b) being the bucket's
  // lowest threshold. After a gain u in L inside the bucket the objective is
  // at most (L_start + u)^2 / (J_start + 2 * floor(b) * u), which falls and
  // then rises in u: its ends bound the bucket. The start is the previous
  // bucket's end, a candidate already; the other end decides whether the
  // bucket's groups must be swept one by one. The breakpoints of the swept
  // buckets are placed bucket by bucket, bucket b's from first[b].
  scratch.first.resize(ranges + 1);
  uint32_t* first = scratch.first.data();
  const double width = 1.0 / scale;
  const double cut = best_end * (1.0 - 0x1p-30);
  uint32_t swept = 0, swept_low = ranges, swept_high = 0;
  for (uint32_t b = 0; b < ranges; ++b) {
    first[b] = swept;
    if (in_bucket(b) < 2) continue;
    const double floor = (low + static_cast<double>(b) * width) * (1.0 - 0x1p-30);
    const double j_start = b ? j_end[b - 1] : j0;
    if (l_end[b] * l_end[b] < cut * (j_start + 2.0 * floor * sum_a[b])) continue;
    swept += in_bucket(b);
    swept_low = std::min(swept_low, b);
    swept_high = b;
  }
  first[ranges] = swept;
  auto is_swept = [&](uint32_t b) { return first[b + 1] != first[b]; };

  Breakpoint* candidates = nullptr;
  if (swept) {
    scratch.breakpoints.resize(swept);
    candidates = scratch.breakpoints.data();
    scratch.places.resize(7 * d);
    const size_t found = loops.find_buckets(buckets, 7 * d, swept_low, swept_high, scratch.places.data());
    scratch.fill.assign(first, first + ranges);
    uint32_t* fill = scratch.fill.data();
    // The places ascend, so the row (t) they lie in only steps forward.
    uint32_t t = 1;
    size_t row_start = 0;
    for (size_t k = 0; k < found; ++k) {
      const uint32_t place = scratch.places[k];
      const uint16_t b = buckets[place];
      if (!is_swept(b)) continue;
      while (place >= row_start + d) {
        row_start += d;
        ++t;
      }
      const double a = std::fabs(static_cast<double>(x[place - row_start]));
      candidates[fill[b]++] = {static_cast<double>(t) / a, place << 3 | t, static_cast<float>(a)};
    }
    // Each bucket's thresholds in ascending order, equal thresholds in key
    // order (the order they arrive in). A bucket may hold most of the
    // thresholds (the last one, above the widest bucket, when one large
    // value dominates): every form sorts many in n log n.
    for (uint32_t b = swept_low; b <= swept_high; ++b)
      loops.sort_breakpoints(candidates + first[b], first[b + 1] - first[b]);
  }

  // Walk the buckets in order, the first strictly better objective moving
  // the choice: a bucket's end, or a group inside a swept bucket (taking the
  // bucket's breakpoints before `taken`).
  double best = start_objective;
  BucketChoice choice{0, l0};
  uint32_t taken_bucket = 0, taken = 0;
  bool inside = false;
  for (uint32_t b = 0; b < ranges; ++b) {
    if (!in_bucket(b)) continue;
    if (!is_swept(b)) {
      // Far below the best (the product test), or the quotient decides.
      const double l2 = l_end[b] * l_end[b];
      if (l2 < best * j_end[b] * (1.0 - 0x1p-30)) continue;
      const double objective = l2 / j_end[b];
      if (best < objective) {
        best = objective;
        choice = {b + 1, l_end[b]};
        inside = false;
      }
      continue;
    }
    double l = b ? l_end[b - 1] : l0;
    double j = b ? j_end[b - 1] : j0;
    sweep_groups(candidates + first[b], candidates + first[b + 1], l, j, best,
                 [&](const Breakpoint* group, double taken_l) {
                   choice = {b + 1, taken_l};
                   inside = true;
                   taken_bucket = b;
                   taken = static_cast<uint32_t>(group - candidates) + 1;
                 });
  }
  // A choice inside a bucket: its breakpoints not taken move above the
  // limit.
  if (inside)
    for (uint32_t k = taken; k < first[taken_bucket + 1]; ++k)
      buckets[candidates[k].key >> 3] = static_cast<uint16_t>(taken_bucket + 1);
  return choice;
}

}  // namespace

Result<Bit4Factors, QuantizationError> encode_bit4_controlled(std::span<const float> x, std::span<uint8_t> out,
                                                               const Bit4EncodeLoops& loops) {
  QE_TRY_VOID(check_quantization_input(x));
  const size_t d = x.size();
  if (out.size() != bit4_code_bytes(d))
    return Err(QuantizationError::output_length(bit4_code_bytes(d), out.size()));

  EncodeScratch& scratch = encode_scratch();
  const VectorSums sums = vector_sums(x);
  double best_l = 0.5 * sums.s1;
  try {
    if (sums_are_exact(sums)) {
      const BucketChoice choice = search_buckets(x, sums, loops, scratch);
      loops.pack_levels(x.data(), d, scratch.buckets.data(), choice.limit, out.data());
      best_l = choice.l;
    } else {
      ScaleChoice choice;
      if (sums.nonzero > 0) choice = sweep_all_breakpoints(x, sums, scratch);
      scratch.level.resize(d);
      sweep_levels(x, choice, scratch.level.data());
      pack_levels(x, scratch.level.data(), out.data());
      best_l = choice.l;
    }
  } catch (const std::bad_alloc&) {
    scratch.trim();
    return Err(QuantizationError::allocation_failed());
  }
  scratch.trim();

  if (sums.s2 == 0.0) return Bit4Factors{};
  return Bit4Factors{static_cast<float>(sums.max), static_cast<float>(std::sqrt(sums.s2) / sums.max),
                     static_cast<float>(sums.s2 / (sums.max * best_l))};
}

}  // namespace qe
