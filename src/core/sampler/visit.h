// The visit of one item and the loop of sweeps over a chain: randomness,
// what each sweep records and the interrupt poll are injected; a visit that
// cannot go on throws a SamplerFault.
#ifndef CORVATH_CORE_VISIT_H
#define CORVATH_CORE_VISIT_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/sampler/exact.h"
#include "core/sampler/faults.h"
#include "core/sampler/few_avx512.h"
#include "core/sampler/kernels.h"
#include "core/sampler/state.h"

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
// products A[c] * n[c] of the unscaled link term A = (support - own) + 1 and
// the scaled prior, when no rounding can change it; -1 when it cannot tell,
// or when a product is negative or not a number, and the exact draw decides.
// `link_sum` is the sum of A, in any order. Any way of forming a running sum
// of non-negative terms is within (J + 2) ulps of the real ratio, so a
// running sum that clears u * total by a margin of (4J + 16) epsilons on the
// right side does so in the exact draw too; and with no negative term, every
// running sum before the first above u is below it. `above_u` and `below_u`
// are u * (1 + margin) and u * (1 - margin) (few_margins()), and the link
// terms are formed again from support rather than read back from where the
// visit stored them, so that the path from the last move to this class runs
// through registers.
template <int kJ>
inline void few_margins(double u, double& above_u, double& below_u) {
  constexpr double margin = (4 * kJ + 16) * DBL_EPSILON;
  above_u = u * (1.0 + margin);
  below_u = u * (1.0 - margin);
}

template <int kJ>
inline int sure_class(const double* support, const double* own, const double* n,
                      double above_u, double below_u, double link_sum) {
  double running[kJ];
  bool usable = true;
#pragma GCC unroll 16
  for (int a = 0; a < kJ; ++a) {
    const double q = opaque(((support[a] - own[a]) + 1.0) * n[a]);
    usable = usable & (q >= 0.0);
    running[a] = q;
  }
  // The running sums by doubling steps: log2(kJ) additions deep rather
  // than kJ - 1.
#pragma GCC unroll 4
  for (int d = 1; d < kJ; d *= 2) {
#pragma GCC unroll 16
    for (int a = kJ - 1; a >= d; --a) running[a] += running[a - d];
  }
  const double total = running[kJ - 1];
  if (!usable || !sure_draw_in_range(total, link_sum)) return -1;
  const double above_at = total * above_u;
  const double below_at = total * below_u;
  unsigned above = 0, below = 0;
#pragma GCC unroll 16
  for (int a = 0; a < kJ; ++a) {
    above |= static_cast<unsigned>(running[a] > above_at) << a;
    below |= static_cast<unsigned>(running[a] < below_at) << a;
  }
  if (above == 0) return -1;
  const int pos = __builtin_ctz(above);
  const unsigned before = (1u << pos) - 1;
  return (below & before) == before ? pos : -1;
}

// The same for any number of classes: from the running sums of link term x
// prior over blocks of classes, the block in which they pass u x total, then
// the class inside it. The exact running sums never fall, as no term is
// negative, so a running sum surely below u just before the class and one
// surely above it at the class settle the draw.
inline int sure_class_wide(const double* running_blocks, const double* A, const double* n,
                           int J, double u, double link_sum) {
  const int blocks = search_blocks(J);
  const double total = running_blocks[blocks - 1];
  if (!sure_draw_in_range(total, link_sum)) return -1;
  const double margin = (4.0 * J + 16.0) * DBL_EPSILON;
  const double at = u * total;
  const double above_at = at * (1.0 + margin);
  const double below_at = at * (1.0 - margin);
  int b = 0;
  while (b < blocks && !(running_blocks[b] > at)) ++b;
  if (b == blocks) return -1;
  const int end = std::min(J, (b + 1) * kSearchBlock);
  double running = b > 0 ? running_blocks[b - 1] : 0.0;
  for (int k = b * kSearchBlock; k < end; ++k) {
    const double previous = running;
    running += A[k] * n[k];
    if (running > at) return running > above_at && previous < below_at ? k : -1;
  }
  return -1;
}

// The link term scaled to sum 1, times the scaled prior: the class weights,
// and their sum. Prob is scaled in place.
inline double exact_weights(double* Prob, const double* prior, double* w, int J,
                            double link_sum) {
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
}

// The exact draw, for a visit the search could not settle: the class
// weights, the first class whose running sum of them passes u, and that
// class's weight.
template <int kJ>
inline int exact_draw(double* Prob, const double* prior, double* w, int J,
                      double link_sum, double u, int item, Index sweep, double& weight) {
  const double sum = exact_weights(Prob, prior, w, J, link_sum);
  double running = 0.0;
  int pos = sum > 0.0 ? draw_scaled<kJ>(w, J, sum, u, running)
                      : draw_unscaled(w, J, u, running);
  if (pos < 0) pos = recover_draw(w, J, sum, running, item, sweep);
  weight = w[pos];
  return pos;
}

// A flagged item's visit fails; the checks need its link sum.
[[noreturn]] CORVATH_COLD inline void fail_flagged_visit(const Chain& c,
                                                         const double* own, int item,
                                                         Index sweep) {
  double link_sum = 0.0;
  for (int k = 0; k < c.J; ++k) link_sum += (c.support[k] - own[k]) + 1.0;
  fail_visit_checks(c, item, opaque(link_sum), sweep);
}

inline double in_order_sum(const double* x, int n) {
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += x[k];
  return opaque(sum);
}

// The element-wise kernels of one build.
struct KernelSet {
  // (base, moved, support, own, prior, betaM, P, J, running block sums)
  TermSums (*form_terms)(const double*, const double*, double*, const double*,
                         const double*, double*, double*, int, double*);
  void (*exact_weight)(const PendingWeight&, int);
  // (fresh group, its link sums, linked group, its link sums, J)
  void (*group_pass)(const PendingWeight*, double*, const PendingWeight*, const double*,
                     int);
  // sure_class_wide's search, from the running block sums.
  int (*search)(const double*, const double*, const double*, int, double, double);
};

inline KernelSet kernel_set(Kernels kernels) {
#if CORVATH_HAVE_AVX2_KERNELS
  if (kernels == Kernels::avx512) {
    return KernelSet{form_terms_avx512, exact_weight_avx512, group_pass_avx512,
                     sure_class_avx512};
  }
  if (kernels == Kernels::avx2) {
    return KernelSet{form_terms_avx2, exact_weight_avx2, group_pass_avx2,
                     sure_class_wide};
  }
#endif
  if (kernels == Kernels::sse2) {
    return KernelSet{form_terms_sse2, exact_weight_sse2, group_pass_sse2,
                     sure_class_wide};
  }
  return KernelSet{form_terms_plain, exact_weight_plain, group_pass_plain,
                   sure_class_wide};
}

// How far ahead along the visiting order a visit asks for the entries of a
// later item (its code, its scaled prior column, its weight cell), and how
// many of the shuffle's integers are drawn ahead of their exchange. Far
// beyond the caches, each such entry is a miss to memory of about 100 ns;
// these distances were chosen by timing the sweeps at 20,000 to 10,000,000
// items (bench/sweep-cost.cpp builds the core with other values).
#ifndef CORVATH_PREFETCH_AHEAD
#define CORVATH_PREFETCH_AHEAD 16
#endif
#ifndef CORVATH_SHUFFLE_AHEAD
#define CORVATH_SHUFFLE_AHEAD 64
#endif
constexpr int kPrefetchAhead = CORVATH_PREFETCH_AHEAD;

// Whether p starts on a cache line: the few-class visit's AVX-512 build then
// loads and stores all of a chain's vector at once.
inline bool on_cache_line(const double* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

// The visits of one run of sweeps, compiled for kJ classes (1 to 16), or for
// any number (kJ = 0). The class is found by sure_class, with no sum formed
// in order on the path to the next visit. The weight the trace records needs
// two sums in order over all classes; with many classes it is formed for
// groups of visits side by side, off that path (see kGroupVisits), and a
// move's update of support is made in the pass that forms the next visit's
// link terms. Only a visit the search cannot settle makes the exact draw on
// the spot.
template <int kJ>
class Visits {
 public:
  static constexpr int kSlots = kWeightSlots;

  explicit Visits(const Chain& c)
      : J_(kJ > 0 ? kJ : c.J),
        kernels_(kernel_set(kernels_in_use())),
        terms_(kJ > 0 ? 0 : static_cast<std::size_t>(kSlots) * J_),
        blocks_(kJ > 0 ? 0 : search_blocks(J_)),
        few_avx512_(kJ > 0 && kJ <= 16 && kernels_in_use() == Kernels::avx512 &&
                    on_cache_line(c.support) && on_cache_line(c.betaM) &&
                    on_cache_line(c.Prob)) {}

  // One visit of item order[position] in sweep `sweep`; `weight_column`, when
  // not null, receives the weight of the drawn class at the item's row.
  template <typename Order, typename Random>
  inline __attribute__((always_inline)) void visit(Chain& c, const Order* order,
                                                   Index position, Index sweep,
                                                   Random& random,
                                                   double* weight_column) {
    const int J = kJ > 0 ? kJ : J_;
    const Index I = c.n_items;
    if (position + kPrefetchAhead < I) {
      const Index ahead = static_cast<Index>(order[position + kPrefetchAhead]);
      if (ahead >= 0 && ahead < I) {
        __builtin_prefetch(c.codes + ahead, 1);
        // The column's first and last entries: a column that does not start
        // on a cache line spans two.
        const double* column = c.scaled + static_cast<Index>(J) * ahead;
        __builtin_prefetch(column, 0);
        if (J > 1) __builtin_prefetch(column + (J - 1), 0);
        if (weight_column) __builtin_prefetch(weight_column + ahead, 1);
      }
    }
    const Index item = static_cast<Index>(order[position]);
    if (item < 0 || item >= I) fail_item_out_of_range(c, sweep);
    const int l2 = static_cast<int>(item);
    const std::int32_t code = c.codes[item];
    const double* own = c.columns.of(code);
    if (code < 0) fail_flagged(c, own, l2, sweep);
    const int old_class = class_of(code, J);
    const double* prior = c.scaled + static_cast<Index>(J) * item;

    if (kJ > 0) {
      visit_few(c, item, code, own, old_class, prior, sweep, random, weight_column);
    } else {
      visit_wide(c, item, code, own, old_class, prior, sweep, random, weight_column);
    }
    c.l2 = l2;
    c.oldval = old_class;
  }

  // Few classes: the link sum in order comes with the link terms; the exact
  // weight is formed right after the move, and the processor forms it while
  // the next visit begins.
  template <typename Random>
  inline __attribute__((always_inline)) void visit_few(
      Chain& c, Index item, std::int32_t code, const double* own, int old_class,
      const double* prior, Index sweep, Random& random, double* weight_column) {
    constexpr int J = kJ > 0 ? kJ : 1;
    const int l2 = static_cast<int>(item);
    const double* support = c.support;
    double* betaM = c.betaM;
    double* P = c.Prob;
    // The AVX-512 build (one vector up to eight classes, two up to sixteen)
    // gives the same bits.
    constexpr int kWide = kJ > 0 && kJ <= 8 ? kJ : 8;
    constexpr int kTwo = kJ > 8 && kJ <= 16 ? kJ : 16;
    const bool wide = kJ <= 16 && few_avx512_;
    double link_sum = 0.0;
    if (wide && kJ <= 8) {
      link_sum = few_link_terms_avx512<kWide>(support, own, betaM, P);
    } else if (wide) {
      link_sum = few_link_terms_avx512_two<kTwo>(support, own, betaM, P);
    } else {
      int k = 0;
#if defined(__SSE2__)
      const __m128d one = _mm_set1_pd(1.0);
      for (; k + 1 < J; k += 2) {
        const __m128d m = _mm_sub_pd(_mm_loadu_pd(support + k), _mm_loadu_pd(own + k));
        _mm_storeu_pd(betaM + k, m);
        const __m128d p = _mm_add_pd(m, one);
        _mm_storeu_pd(P + k, p);
        link_sum += low(p);
        link_sum += high(p);
      }
#endif
      for (; k < J; ++k) {
        const double m = support[k] - own[k];
        betaM[k] = m;
        P[k] = m + 1.0;
        link_sum += P[k];
      }
    }
    link_sum = opaque(link_sum);
    if (link_sum == 0.0) fail_visit_checks(c, l2, link_sum, sweep);

    // The visit's one uniform. Drawn after the checks and before the weights
    // are formed, so that no running sum has to outlive the call.
    const double u = random.uniform();

    double above_u, below_u;
    few_margins<J>(u, above_u, below_u);
    double* w = c.betaP;
    double weight = 0.0;
    int pos;
    if (wide) {
      pos = kJ <= 8 ? few_draw_avx512<kWide>(c.support, own, prior, c.columns.links,
                                             old_class, above_u, below_u, link_sum, P,
                                             weight_column ? &weight : nullptr)
                    : few_draw_avx512_two<kTwo>(c.support, own, prior, c.columns.links,
                                                old_class, above_u, below_u, link_sum, P,
                                                weight_column ? &weight : nullptr);
      if (pos >= 0) c.codes[item] = pos != old_class ? pos : code;
    } else {
      pos = sure_class<J>(c.support, own, prior, above_u, below_u, link_sum);
      if (pos >= 0) {
        move(c, item, code, old_class, pos, J);
        // Nothing else needs the exact weights: a sweep whose weights are not
        // kept skips them.
        if (weight_column) {
          const double sum = exact_weights(P, prior, w, J, link_sum);
          weight = w[pos] / sum;
        }
      }
    }
    if (pos < 0) {
      pos = exact_draw<J>(P, prior, w, J, link_sum, u, l2, sweep, weight);
      move(c, item, code, old_class, pos, J);
    }
    if (weight_column) weight_column[item] = weight;
    c.pos = pos;
  }

  // Many classes: see the class comment.
  template <typename Random>
  inline __attribute__((always_inline)) void visit_wide(
      Chain& c, Index item, std::int32_t code, const double* own, int old_class,
      const double* prior, Index sweep, Random& random, double* weight_column) {
    const int J = J_;
    const int l2 = static_cast<int>(item);
    // support (after the last move), betaM and the link term P = betaM + 1.
    // When every term is >= 0 and one is above 0, so is their sum in order;
    // otherwise that sum is formed now, for the check.
    const int slot = kGroupVisits * filling_ + count_;
    double* P = terms_.data() + static_cast<std::size_t>(slot) * J;
    const TermSums sums =
        kernels_.form_terms(moved_ ? c.betaM : c.support, moved_, c.support, own, prior,
                            c.betaM, P, J, blocks_.data());
    moved_ = nullptr;
    const bool searchable = sums.plain && sums.link_sum > 0.0;
    double link_sum = 0.0;
    if (!searchable) {
      link_sum = in_order_sum(P, J);
      if (link_sum == 0.0) fail_visit_checks(c, l2, link_sum, sweep);
    }

    // The visit's one uniform, after the checks.
    const double u = random.uniform();

    int pos =
        searchable ? kernels_.search(blocks_.data(), P, prior, J, u, sums.link_sum) : -1;
    if (pos >= 0) {
      move(c, item, code, old_class, pos, J);
      if (weight_column) {
        pending_[slot] = PendingWeight{P, prior, weight_column + item, pos};
        if (++count_ == kGroupVisits) close_group();
      }
      last_pending_ = weight_column != nullptr;
    } else {
      // The exact draw scales P in place.
      if (searchable) link_sum = in_order_sum(P, J);
      double weight = 0.0;
      pos = exact_draw<0>(P, prior, c.betaP, J, link_sum, u, l2, sweep, weight);
      move(c, item, code, old_class, pos, J);
      if (weight_column) weight_column[item] = weight;
      last_pending_ = false;
    }
    last_terms_ = P;
    c.pos = pos;
  }

  // Writes the weights still pending and brings support up to date, so that
  // whatever stops the sweeps here (the poll, the end of a sweep) leaves the
  // chain as its last visit left it.
  void settle(Chain& c) {
    bring_support_up_to_date(c);
    if (linked_) {
      kernels_.group_pass(nullptr, nullptr, group(1 - filling_), links_[1 - filling_],
                          J_);
      linked_ = false;
    }
    for (int i = 0; i < count_; ++i) kernels_.exact_weight(group(filling_)[i], J_);
    count_ = 0;
  }

  // After the last visit: the pending weights, support after the last move,
  // and the last visit's link term (scaled when its weight was formed) in
  // Prob.
  void finish(Chain& c) {
    settle(c);
    // Few classes form the link term in Prob itself.
    if (!last_terms_) return;
    if (last_pending_) {
      const double links = in_order_sum(last_terms_, J_);
      for (int k = 0; k < J_; ++k) c.Prob[k] = last_terms_[k] / links;
    } else {
      std::copy(last_terms_, last_terms_ + J_, c.Prob);
    }
  }

 private:
  // The move: support changes only when the class does, and is brought up to
  // date from betaM, never recomputed. For few classes the new support is
  // chosen without a branch: whether an item moves is a coin toss.
  void move(Chain& c, Index item, std::int32_t code, int old_class, int pos, int J) {
    const double* moved = c.columns.links + static_cast<Index>(J) * pos;
#if defined(__SSE2__)
    if (kJ > 0) {
      const bool moves = pos != old_class;
      const __m128d keep = _mm_castsi128_pd(_mm_set1_epi64x(moves ? 0 : -1));
      double* support = c.support;
      const double* betaM = c.betaM;
      int r = 0;
      for (; r + 1 < J; r += 2) {
        const __m128d updated =
            _mm_add_pd(_mm_loadu_pd(betaM + r), _mm_loadu_pd(moved + r));
        const __m128d current = _mm_loadu_pd(support + r);
        _mm_storeu_pd(support + r,
                      _mm_or_pd(_mm_and_pd(keep, current), _mm_andnot_pd(keep, updated)));
      }
      if (r < J && moves) support[r] = betaM[r] + moved[r];
      c.codes[item] = moves ? pos : code;
      return;
    }
#endif
    (void)code;
    if (pos != old_class) {
      c.codes[item] = pos;
      // Many classes: support = betaM + moved is formed with the next visit's
      // link terms (or by bring_support_up_to_date).
      if (kJ > 0) {
        add(c.betaM, moved, c.support, J);
      } else {
        moved_ = moved;
      }
    }
  }

  void bring_support_up_to_date(Chain& c) {
    if (!moved_) return;
    add(c.betaM, moved_, c.support, J_);
    moved_ = nullptr;
  }

  [[noreturn]] CORVATH_COLD void fail_item_out_of_range(Chain& c, Index sweep) {
    bring_support_up_to_date(c);
    fail_visit(Fault::item_out_of_range, -1, sweep);
  }

  [[noreturn]] CORVATH_COLD void fail_flagged(Chain& c, const double* own, int item,
                                              Index sweep) {
    bring_support_up_to_date(c);
    fail_flagged_visit(c, own, item, sweep);
  }

  PendingWeight* group(int g) { return pending_ + kGroupVisits * g; }

  // A full group: its link sums, in the same pass as the weights of the
  // group linked before it, whose slots then take the next visits.
  void close_group() {
    const int other = 1 - filling_;
    kernels_.group_pass(group(filling_), links_[filling_],
                        linked_ ? group(other) : nullptr, links_[other], J_);
    linked_ = true;
    filling_ = other;
    count_ = 0;
  }

  int J_;
  KernelSet kernels_;
  std::vector<double> terms_;   // kSlots x J: the link terms of the pending visits
  std::vector<double> blocks_;  // the last visit's running block sums (any J)
  PendingWeight pending_[kSlots];
  double links_[2][kGroupVisits];  // each group's link sums, once formed
  int filling_ = 0;                // the group that takes the next visits
  int count_ = 0;                  // its visits so far
  bool linked_ = false;            // whether the other group waits for its weights
  const double* last_terms_ = nullptr;
  bool last_pending_ = false;      // whether the last visit's weight was pending
  const double* moved_ = nullptr;  // the link column support still lacks, or null
  bool few_avx512_;                // the few-class visit's AVX-512 build runs
};

// A sweep's shuffle: for k = 1 .. I-1, exchange entries k and
// random.index(k + 1). The integers are drawn a few positions ahead of their
// exchange, in the same order, so that the entry each one names is on its way
// into the cache when it is needed; nothing between the first draw and the
// last exchange can fail or be interrupted, so no caller sees the difference.
template <typename Order, typename Random>
inline void shuffle(Order* order, Index I, Random& random) {
  constexpr Index kAhead = CORVATH_SHUFFLE_AHEAD;
  Index drawn[kAhead];
  const Index first = std::min<Index>(I, kAhead + 1);
  for (Index k = 1; k < first; ++k) {
    drawn[k % kAhead] = random.index(static_cast<int>(k + 1));
    __builtin_prefetch(order + drawn[k % kAhead], 1);
  }
  for (Index k = 1; k < I; ++k) {
    const Index j = drawn[k % kAhead];
    if (k + kAhead < I) {
      const Index next = random.index(static_cast<int>(k + kAhead + 1));
      drawn[k % kAhead] = next;
      __builtin_prefetch(order + next, 1);
    }
    std::swap(order[k], order[j]);
  }
}

template <typename Visits, typename Order, typename Random, typename Record,
          typename Poll>
void run_sweeps_of(Visits& visits, Chain& c, Order* order, Index first_sweep,
                   Index nsweeps, Random& random, Record& record, Poll& poll) {
  constexpr std::int64_t kWorkBetweenPolls = std::int64_t{1} << 21;
  const std::int64_t work_per_visit =
      4 * static_cast<std::int64_t>(c.J) + c.prior_rows + 16;
  std::int64_t work = 0;
  const Index I = c.n_items;
  for (Index s = 0; s < nsweeps; ++s) {
    const Index sweep = first_sweep + s;
    shuffle(order, I, random);
    double* weight_column = record.weights(sweep);
    for (Index position = 0; position < I; ++position) {
      visits.visit(c, order, position, sweep, random, weight_column);
      work += work_per_visit;
      if (work >= kWorkBetweenPolls) {
        work = 0;
        visits.settle(c);
        poll();
      }
    }
    visits.settle(c);
    record.end_sweep(sweep, c.codes);
  }
  visits.finish(c);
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
#define CORVATH_FEW(n)                                                                  \
  case n: {                                                                             \
    Visits<n> visits(c);                                                                \
    return run_sweeps_of(visits, c, order, first_sweep, nsweeps, random, record, poll); \
  }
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
    default: {
      Visits<0> visits(c);
      return run_sweeps_of(visits, c, order, first_sweep, nsweeps, random, record, poll);
    }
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
