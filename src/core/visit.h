// The visit of one item and the loop of sweeps over a chain: randomness,
// what each sweep records and the interrupt poll are injected; a visit that
// cannot go on throws a SamplerFault.
#ifndef CORVATH_CORE_VISIT_H
#define CORVATH_CORE_VISIT_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "exact.h"
#include "faults.h"
#include "state.h"

namespace corvathlib {
namespace core {

// A visit that cannot go on, in the order its checks come.
[[noreturn]] CORVATH_COLD inline void fail_visit_checks(const Chain& c, int l2,
                                                        double link_sum, Index sweep) {
  if (l2 >= c.prior_cols) fail_visit(Fault::prior_column_missing, l2, sweep);
  if (c.prior_rows < c.J) fail_visit(Fault::prior_rows_short, l2, sweep);
  if (link_sum == 0.0) fail_visit(Fault::link_term_zero, l2, sweep);
  fail_visit(Fault::prior_sum_zero, l2, sweep);
}

// A draw found no running sum above u. Weights scaled to sum 1 miss it only by
// the rounding of their running sums, at most about J ulps of the sum of their
// magnitudes: the draw then falls to the last class with a weight above zero.
// Anything else cannot be drawn from and ends the run.
CORVATH_COLD inline int recover_draw(const double* weights, int J, double weight_sum,
                                     double last_running_sum, int item, Index sweep) {
  bool any_nan = false, all_zero = true;
  double magnitude = 0.0;
  for (int a = 0; a < J; ++a) {
    any_nan = any_nan || std::isnan(weights[a]);
    all_zero = all_zero && weights[a] == 0.0;
    magnitude += std::fabs(weights[a]);
  }
  if (any_nan) fail_visit(Fault::weight_nan, item, sweep);
  const bool scaled = std::isfinite(weight_sum) && weight_sum > 0.0;
  if (scaled) {
    const double slack = 2.0 * J * DBL_EPSILON * magnitude;
    if (std::fabs(last_running_sum - 1.0) <= slack) {
      for (int a = J - 1; a >= 0; --a) {
        if (weights[a] > 0.0) return a;
      }
    }
    fail_visit(Fault::running_sum_short, item, sweep, last_running_sum);
  }
  if (all_zero) fail_visit(Fault::weights_all_zero, item, sweep);
  fail_visit(Fault::weights_not_summable, item, sweep, weight_sum);
}

// Weights that do not sum to more than zero reach the draw unscaled.
CORVATH_COLD inline int draw_unscaled(const double* w, int J, double u, double& running) {
  running = 0.0;
  for (int a = 0; a < J; ++a) {
    running += w[a];
    if (running > u) return a;
  }
  return -1;
}

// The draw from weights w (J entries, summing to `sum` > 0): the first class
// whose running sum of w / sum exceeds u; -1 if none does. w is scaled in
// place as far as the draw needs it. For few classes, every weight is scaled
// and the choice made without a branch per class; otherwise the scan stops at
// the first hit, scaling two weights at a time.
template <int kJ>
inline int draw_scaled(double* w, int J, double sum, double u, double& running) {
  if (kJ > 0) {
    // One bit per class whose running sum exceeds u; the lowest is drawn.
    unsigned above = 0;
    double acc = 0.0;
    int a = 0;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(sum);
    const __m128d uu = _mm_set1_pd(u);
    for (; a + 1 < J; a += 2) {
      const __m128d q = _mm_div_pd(_mm_loadu_pd(w + a), s);
      _mm_storeu_pd(w + a, q);
      const double first = acc + low(q);
      acc = first + high(q);
      const __m128d cdf = _mm_set_pd(acc, first);
      above |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(cdf, uu))) << a;
    }
#endif
    for (; a < J; ++a) {
      w[a] /= sum;
      acc += w[a];
      above |= static_cast<unsigned>(acc > u) << a;
    }
    running = acc;
    return above ? __builtin_ctz(above) : -1;
  }
  double acc = 0.0;
  int a = 0;
#if defined(__SSE2__)
  const __m128d s = _mm_set1_pd(sum);
  for (; a + 1 < J; a += 2) {
    const __m128d q = _mm_div_pd(_mm_loadu_pd(w + a), s);
    _mm_storeu_pd(w + a, q);
    acc += low(q);
    if (acc > u) {
      running = acc;
      return a;
    }
    acc += high(q);
    if (acc > u) {
      running = acc;
      return a + 1;
    }
  }
#endif
  for (; a < J; ++a) {
    w[a] /= sum;
    acc += w[a];
    if (acc > u) {
      running = acc;
      return a;
    }
  }
  running = acc;
  return -1;
}

// The class the exact draw gives, found without a division from the
// products A[c] * n[c] of the unscaled link term and the scaled prior, when
// no rounding can change it; -1 when it cannot tell, or when a product is
// negative or not a number, and the exact draw decides. Both ways of forming
// a running sum of non-negative terms are within (J + 2) ulps of the real
// ratio, so a running sum that clears u * total by a margin of (4J + 16)
// epsilons on the right side does so in the exact draw too; and with no
// negative term, every running sum before the first above u is below it.
template <int kJ>
inline int sure_class(const double* A, const double* n, double u, double link_sum) {
  double running[kJ];
  double total = 0.0;
  bool usable = true;
  for (int a = 0; a < kJ; ++a) {
    const double q = A[a] * n[a];
    usable = usable & (q >= 0.0);
    total += q;
    running[a] = total;
  }
  // Far from the subnormal range in both ways of forming the weights.
  if (!usable || !(total > 1e-280 * link_sum) || !(total < 1e300)) return -1;
  constexpr double margin = (4 * kJ + 16) * DBL_EPSILON;
  const double above_at = u * total * (1.0 + margin);
  const double below_at = u * total * (1.0 - margin);
  unsigned above = 0, below = 0;
  for (int a = 0; a < kJ; ++a) {
    above |= static_cast<unsigned>(running[a] > above_at) << a;
    below |= static_cast<unsigned>(running[a] < below_at) << a;
  }
  if (above == 0) return -1;
  const int pos = __builtin_ctz(above);
  const unsigned before = (1u << pos) - 1;
  return (below & before) == before ? pos : -1;
}

constexpr int kPrefetchAhead = 8;

// One visit of item order[position] in sweep `sweep`. `weight_column`, when not
// null, receives the weight of the drawn class at the item's row.
template <int kJ, typename Order, typename Random>
inline __attribute__((always_inline)) void visit(Chain& c, const Order* order,
                                                 Index position, Index sweep,
                                                 Random& random, double* weight_column) {
  const int J = kJ > 0 ? kJ : c.J;
  const Index I = c.n_items;

  if (position + kPrefetchAhead < I) {
    const Index ahead = static_cast<Index>(order[position + kPrefetchAhead]);
    if (ahead >= 0 && ahead < I) {
      __builtin_prefetch(c.codes + ahead, 1);
      __builtin_prefetch(c.scaled + static_cast<Index>(J) * ahead, 0);
      if (weight_column) __builtin_prefetch(weight_column + ahead, 1);
    }
  }

  const Index item = static_cast<Index>(order[position]);
  if (item < 0 || item >= I) fail_visit(Fault::item_out_of_range, -1, sweep);
  const int l2 = static_cast<int>(item);

  // betaM, the link sums over all other items, and the link term betaM + 1
  // with its sum. Every sum is a single pass in index order from 0.0.
  const std::int32_t code = c.codes[item];
  const int column = code & kColumnMask;
  const double* own = c.columns.of(code);
  const double* support = c.support;
  double* betaM = c.betaM;
  double* Prob = c.Prob;
  double link_sum = 0.0;
  int k = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0);
  for (; k + 1 < J; k += 2) {
    const __m128d m = _mm_sub_pd(_mm_loadu_pd(support + k), _mm_loadu_pd(own + k));
    _mm_storeu_pd(betaM + k, m);
    const __m128d p = _mm_add_pd(m, one);
    _mm_storeu_pd(Prob + k, p);
    link_sum += low(p);
    link_sum += high(p);
  }
#endif
  for (; k < J; ++k) {
    const double m = support[k] - own[k];
    betaM[k] = m;
    Prob[k] = m + 1.0;
    link_sum += Prob[k];
  }
  link_sum = opaque(link_sum);
  if (code < 0 || link_sum == 0.0) fail_visit_checks(c, l2, link_sum, sweep);

  // The visit's one uniform. Drawn before the weights are formed, so that no
  // running sum has to outlive the call.
  const double u = random.uniform();

  const double* prior = c.scaled + static_cast<Index>(J) * item;
  double* w = c.betaP;
  const int old_class = column >= J ? column - J : column;

  // The link term scaled to sum 1, times the scaled prior: the class weights,
  // and their sum.
  auto exact_weights = [&]() {
    double sum = 0.0;
    int k = 0;
#if defined(__SSE2__)
    const __m128d ls = _mm_set1_pd(link_sum);
    for (; k + 1 < J; k += 2) {
      const __m128d p = _mm_div_pd(_mm_loadu_pd(Prob + k), ls);
      _mm_storeu_pd(Prob + k, p);
      const __m128d product = opaque(_mm_mul_pd(p, _mm_loadu_pd(prior + k)));
      _mm_storeu_pd(w + k, product);
      sum += low(product);
      sum += high(product);
    }
#endif
    for (; k < J; ++k) {
      Prob[k] /= link_sum;
      w[k] = opaque(Prob[k] * prior[k]);
      sum += w[k];
    }
    return sum;
  };

  // The move: support changes only when the class does, and is brought up to
  // date from betaM, never recomputed. For few classes the new support is
  // chosen without a branch: whether an item moves is a coin toss.
  auto move = [&](int pos) {
#if defined(__SSE2__)
    if (kJ > 0) {
      const bool moves = pos != old_class;
      const double* moved = c.columns.links + static_cast<Index>(J) * pos;
      const __m128d keep = _mm_castsi128_pd(_mm_set1_epi64x(moves ? 0 : -1));
      double* support_out = c.support;
      int r = 0;
      for (; r + 1 < J; r += 2) {
        const __m128d updated =
            _mm_add_pd(_mm_loadu_pd(betaM + r), _mm_loadu_pd(moved + r));
        const __m128d current = _mm_loadu_pd(support_out + r);
        _mm_storeu_pd(support_out + r,
                      _mm_or_pd(_mm_and_pd(keep, current), _mm_andnot_pd(keep, updated)));
      }
      if (r < J && moves) support_out[r] = betaM[r] + moved[r];
      c.codes[item] = moves ? pos : code;
      return;
    }
#endif
    if (pos != old_class) {
      c.codes[item] = pos;
      add(betaM, c.columns.links + static_cast<Index>(J) * pos, c.support, J);
    }
  };

  // For few classes the class is first sought without a division; when that
  // settles it, the move comes first and the exact weights, which only the
  // trace needs, are formed off the path to the next visit.
  int pos = kJ > 0 ? sure_class<kJ>(Prob, prior, u, link_sum) : -1;
  double weight = 0.0;
  if (pos >= 0) {
    move(pos);
    // Nothing else needs the exact weights: a sweep whose weights are not
    // kept skips them.
    if (weight_column) {
      const double sum = exact_weights();
      weight = w[pos] / sum;
    }
  } else {
    const double sum = exact_weights();
    double running = 0.0;
    pos = sum > 0.0 ? draw_scaled<kJ>(w, J, sum, u, running)
                    : draw_unscaled(w, J, u, running);
    if (pos < 0) pos = recover_draw(w, J, sum, running, l2, sweep);
    move(pos);
    weight = w[pos];
  }

  if (weight_column) weight_column[item] = weight;
  c.l2 = l2;
  c.oldval = old_class;
  c.pos = pos;
}

// run_sweeps (below) for a visit compiled for kJ classes, or any count (0).
template <int kJ, typename Order, typename Random, typename Record, typename Poll>
void run_sweeps_of(Chain& c, Order* order, Index first_sweep, Index nsweeps,
                   Random& random, Record& record, Poll& poll) {
  constexpr std::int64_t kWorkBetweenPolls = std::int64_t{1} << 21;
  const std::int64_t work_per_visit =
      4 * static_cast<std::int64_t>(c.J) + c.prior_rows + 16;
  std::int64_t work = 0;
  const Index I = c.n_items;
  for (Index s = 0; s < nsweeps; ++s) {
    const Index sweep = first_sweep + s;
    for (Index k = 1; k < I; ++k) {
      const Index j = random.index(static_cast<int>(k + 1));
      std::swap(order[k], order[j]);
    }
    double* weight_column = record.weights(sweep);
    for (Index position = 0; position < I; ++position) {
      visit<kJ>(c, order, position, sweep, random, weight_column);
      work += work_per_visit;
      if (work >= kWorkBetweenPolls) {
        work = 0;
        poll();
      }
    }
    record.end_sweep(sweep, c.codes);
  }
}

// Runs sweeps first_sweep .. first_sweep + nsweeps - 1 (numbers from 0).
// Each sweep shuffles `order` (for k = 1 .. I-1, exchange entries k and
// random.index(k + 1); the order builds on that of the previous sweep), then
// visits every item once. record.weights(sweep) gives the column that
// receives the drawn weights, or null; record.end_sweep(sweep, codes) sees the
// class every item holds after the sweep, which is the class drawn at its
// visit. `poll` is called every few milliseconds of work and may throw.
template <typename Order, typename Random, typename Record, typename Poll>
void run_sweeps(Chain& c, Order* order, Index first_sweep, Index nsweeps, Random& random,
                Record& record, Poll& poll) {
  // Up to 16 classes, the visit is compiled for each count, its loops
  // unrolled and the draw and the move made without branches.
  switch (c.J) {
#define CORVATH_FEW(n) \
  case n:              \
    return run_sweeps_of<n>(c, order, first_sweep, nsweeps, random, record, poll);
    CORVATH_FEW(1)
    CORVATH_FEW(2)
    CORVATH_FEW(3)
    CORVATH_FEW(4)
    CORVATH_FEW(5)
    CORVATH_FEW(6)
    CORVATH_FEW(7)
    CORVATH_FEW(8)
    CORVATH_FEW(9)
    CORVATH_FEW(10)
    CORVATH_FEW(11)
    CORVATH_FEW(12)
    CORVATH_FEW(13)
    CORVATH_FEW(14)
    CORVATH_FEW(15)
    CORVATH_FEW(16)
#undef CORVATH_FEW
    default:
      return run_sweeps_of<0>(c, order, first_sweep, nsweeps, random, record, poll);
  }
}

// The class weights of the last visit in full, as the visit formed them:
// Prob times the item's scaled prior, scaled when their sum is above zero.
inline void final_weights(const Chain& c, double* betaP) {
  const double* prior = c.scaled + static_cast<Index>(c.J) * c.l2;
  double sum = 0.0;
  for (int k = 0; k < c.J; ++k) {
    betaP[k] = opaque(c.Prob[k] * prior[k]);
    sum += betaP[k];
  }
  if (sum > 0.0) divide(betaP, c.J, sum);
}

}  // namespace core
}  // namespace corvathlib

#endif
