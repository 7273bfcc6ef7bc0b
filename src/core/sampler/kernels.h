// The element-wise work of a visit with many classes, in four builds: plain
// C++, SSE2 (every x86-64), AVX2 and AVX-512, chosen at run time by what the
// processor has (function target attributes, no compiler flags). Every variant forms each
// result with the same operations in the same order where the bits matter (the link term,
// the exact sums, the divisions), so all four give the same bits; only sums whose order
// does not matter (the ones the class search uses, which it checks with a margin) are
// formed in the order that suits the variant.
#ifndef CORVATH_CORE_KERNELS_H
#define CORVATH_CORE_KERNELS_H

#include <cfloat>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/sampler/exact.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVATH_HAVE_AVX2_KERNELS 1
#define CORVATH_AVX2 __attribute__((target("avx2")))
// AVX-512 brings FMA with it: every product that is added is put out of the
// compiler's reach first (opaque512), so that none is fused with the sum.
#define CORVATH_AVX512 __attribute__((target("avx2,avx512f")))
#else
#define CORVATH_HAVE_AVX2_KERNELS 0
#endif

namespace corvathlib {
namespace core {

// The class search works on sums of link term x prior over blocks of this
// many classes: forming the link terms leaves, for every block, the running
// sum of those block sums up to and including it.
constexpr int kSearchBlock = 8;

inline int search_blocks(int J) { return (J + kSearchBlock - 1) / kSearchBlock; }

// Whether a draw whose products of link term and prior sum to `total` (of
// non-negative terms, in any order) and whose link terms sum to `link_sum`
// is far from the subnormal range and from overflow in both ways of forming
// the weights: the exact weights sum to about total / link_sum. A link term
// above zero is at least 2^-53, as it is betaM + 1. The last test also turns
// away a link sum below zero, which would turn the signs of the exact weights.
inline bool sure_draw_in_range(double total, double link_sum) {
  return total > 1e-280 * link_sum && total < 1e300 && total < 1e300 * link_sum;
}

// What forming a visit's link terms tells the class search.
struct TermSums {
  double link_sum;  // the sum of the link terms, in no set order
  bool plain;       // every link term and every product with the prior is
                    // >= 0, and none is NaN
};

// A visit waiting for the weight of its drawn class: its link terms (left as
// they are), its scaled prior, the class drawn and the cell that receives
// the weight.
struct PendingWeight {
  double* terms;
  const double* prior;
  double* cell;
  int pos;
};

// The weights of the drawn classes are formed for groups of kGroupVisits
// pending visits, one lane each, in two passes over their link terms: the
// link sums, then the weights. Each visit's two sums stay one chain of
// additions in class order; a group's link sums are formed in the same pass
// as the weights of the group before it, so that the divisions of the one
// overlap the chains of the other. Two groups: one filling, one with its
// link sums formed and its weights to come.
constexpr int kGroupVisits = 8;
constexpr int kWeightSlots = 2 * kGroupVisits;

// Which build of the kernels runs.
enum class Kernels { plain = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// ---- Plain C++ and SSE2 --------------------------------------------------------

// Forming a visit's link terms, in every build: support (when `moved` is not
// null, support = base + moved, the update of the move before, written to
// `support`; otherwise base is the support), betaM = support - own,
// P = betaM + 1, and per block the running sum of the block sums of
// P x prior. betaM may be base itself: each entry is read before it is
// written.
//
// The plain build, from class `from` (a multiple of kSearchBlock) on, one
// class at a time, after the blocks before it (`running` is their sum).
template <bool kMoved>
inline TermSums form_terms_from(int from, const double* base, const double* moved,
                                double* support, const double* own, const double* prior,
                                double* betaM, double* P, int J, double* running_blocks,
                                TermSums sums, double running) {
  double block = 0.0;
  for (int r = from; r < J; ++r) {
    double s = base[r];
    if (kMoved) {
      s = s + moved[r];
      support[r] = s;
    }
    const double m = s - own[r];
    betaM[r] = m;
    const double p = m + 1.0;
    P[r] = p;
    const double t = p * prior[r];
    sums.plain = sums.plain && p >= 0.0 && t >= 0.0;
    sums.link_sum += p;
    block += t;
    if ((r + 1) % kSearchBlock == 0 || r + 1 == J) {
      running += block;
      running_blocks[r / kSearchBlock] = running;
      block = 0.0;
    }
  }
  return sums;
}

inline TermSums form_terms_plain(const double* base, const double* moved, double* support,
                                 const double* own, const double* prior, double* betaM,
                                 double* P, int J, double* running_blocks) {
  const TermSums start{0.0, true};
  return moved ? form_terms_from<true>(0, base, moved, support, own, prior, betaM, P, J,
                                       running_blocks, start, 0.0)
               : form_terms_from<false>(0, base, moved, support, own, prior, betaM, P, J,
                                        running_blocks, start, 0.0);
}

#if defined(__SSE2__)
// The same, two classes at a time.
template <bool kMoved>
inline TermSums form_terms_sse2_of(const double* base, const double* moved,
                                   double* support, const double* own,
                                   const double* prior, double* betaM, double* P, int J,
                                   double* running_blocks) {
  int k = 0, b = 0;
  double running = 0.0;
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d zero = _mm_setzero_pd();
  __m128d ok = _mm_cmpeq_pd(zero, zero);
  __m128d links0 = zero, links1 = zero;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    __m128d block0 = zero, block1 = zero;
    for (int i = 0; i < kSearchBlock; i += 4) {
      __m128d s0 = _mm_loadu_pd(base + k + i);
      __m128d s1 = _mm_loadu_pd(base + k + i + 2);
      if (kMoved) {
        s0 = _mm_add_pd(s0, _mm_loadu_pd(moved + k + i));
        s1 = _mm_add_pd(s1, _mm_loadu_pd(moved + k + i + 2));
        _mm_storeu_pd(support + k + i, s0);
        _mm_storeu_pd(support + k + i + 2, s1);
      }
      const __m128d m0 = _mm_sub_pd(s0, _mm_loadu_pd(own + k + i));
      const __m128d m1 = _mm_sub_pd(s1, _mm_loadu_pd(own + k + i + 2));
      _mm_storeu_pd(betaM + k + i, m0);
      _mm_storeu_pd(betaM + k + i + 2, m1);
      const __m128d p0 = _mm_add_pd(m0, one);
      const __m128d p1 = _mm_add_pd(m1, one);
      _mm_storeu_pd(P + k + i, p0);
      _mm_storeu_pd(P + k + i + 2, p1);
      const __m128d t0 = _mm_mul_pd(p0, _mm_loadu_pd(prior + k + i));
      const __m128d t1 = _mm_mul_pd(p1, _mm_loadu_pd(prior + k + i + 2));
      ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(p0, zero), _mm_cmpge_pd(p1, zero)));
      ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(t0, zero), _mm_cmpge_pd(t1, zero)));
      links0 = _mm_add_pd(links0, p0);
      links1 = _mm_add_pd(links1, p1);
      block0 = _mm_add_pd(block0, t0);
      block1 = _mm_add_pd(block1, t1);
    }
    const __m128d block = _mm_add_pd(block0, block1);
    running += low(block) + high(block);
    running_blocks[b] = running;
  }
  const bool plain = _mm_movemask_pd(ok) == 3;
  const __m128d links = _mm_add_pd(links0, links1);
  // The classes after the last whole block.
  return form_terms_from<kMoved>(k, base, moved, support, own, prior, betaM, P, J,
                                 running_blocks,
                                 TermSums{low(links) + high(links), plain}, running);
}
#endif

inline TermSums form_terms_sse2(const double* base, const double* moved, double* support,
                                const double* own, const double* prior, double* betaM,
                                double* P, int J, double* running_blocks) {
#if defined(__SSE2__)
  return moved ? form_terms_sse2_of<true>(base, moved, support, own, prior, betaM, P, J,
                                          running_blocks)
               : form_terms_sse2_of<false>(base, moved, support, own, prior, betaM, P, J,
                                           running_blocks);
#else
  return form_terms_plain(base, moved, support, own, prior, betaM, P, J, running_blocks);
#endif
}

// The weight of a visit's drawn class, as the exact draw forms it: the link
// terms scaled by their sum (in order from 0.0), times the prior, summed in
// order from 0.0; the drawn class's product over that sum. The link terms
// are left as they are.
inline void exact_weight_plain(const PendingWeight& visit, int J) {
  const double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  double sum = 0.0;
  for (int k = 0; k < J; ++k) sum = opaque(sum + opaque((terms[k] / links) * prior[k]));
  *visit.cell = opaque((terms[visit.pos] / links) * prior[visit.pos]) / sum;
}

// The link sums of four pending visits, each in class order, the four
// chains of additions side by side.
inline void link_sums4(const PendingWeight* pending, int J, double* links) {
  const double* t0 = pending[0].terms;
  const double* t1 = pending[1].terms;
  const double* t2 = pending[2].terms;
  const double* t3 = pending[3].terms;
  double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
  for (int k = 0; k < J; ++k) {
    l0 = opaque(l0 + t0[k]);
    l1 = opaque(l1 + t1[k]);
    l2 = opaque(l2 + t2[k]);
    l3 = opaque(l3 + t3[k]);
  }
  links[0] = l0;
  links[1] = l1;
  links[2] = l2;
  links[3] = l3;
}

// The weights of four pending visits whose link sums are `links`.
inline void weights4_plain(const PendingWeight* pending, const double* links, int J) {
  const double* t0 = pending[0].terms;
  const double* t1 = pending[1].terms;
  const double* t2 = pending[2].terms;
  const double* t3 = pending[3].terms;
  const double l0 = links[0], l1 = links[1], l2 = links[2], l3 = links[3];
  const double* n0 = pending[0].prior;
  const double* n1 = pending[1].prior;
  const double* n2 = pending[2].prior;
  const double* n3 = pending[3].prior;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int k = 0; k < J; ++k) {
    s0 = opaque(s0 + opaque((t0[k] / l0) * n0[k]));
    s1 = opaque(s1 + opaque((t1[k] / l1) * n1[k]));
    s2 = opaque(s2 + opaque((t2[k] / l2) * n2[k]));
    s3 = opaque(s3 + opaque((t3[k] / l3) * n3[k]));
  }
  const double sums[4] = {s0, s1, s2, s3};
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    *v.cell = opaque((v.terms[v.pos] / links[i]) * v.prior[v.pos]) / sums[i];
  }
}

// One pass over the groups: the link sums of `fresh` into `fresh_links` and
// the weights of `linked`, whose link sums are `linked_links`; either group
// may be null. The plain and SSE2 builds make the two one after the other.
inline void group_pass_plain(const PendingWeight* fresh, double* fresh_links,
                             const PendingWeight* linked, const double* linked_links,
                             int J) {
  for (int h = 0; linked && h < kGroupVisits; h += 4) {
    weights4_plain(linked + h, linked_links + h, J);
  }
  for (int h = 0; fresh && h < kGroupVisits; h += 4) {
    link_sums4(fresh + h, J, fresh_links + h);
  }
}

#if defined(__SSE2__)
// The scaled link terms' products with the prior, two classes at a time, for
// one visit, added to `sum` in order.
inline double scaled_products_sse2(const double* terms, const double* prior, double links,
                                   int J, double sum) {
  const __m128d l = _mm_set1_pd(links);
  int k = 0;
  for (; k + 1 < J; k += 2) {
    const __m128d p = _mm_div_pd(_mm_loadu_pd(terms + k), l);
    const __m128d w = opaque(_mm_mul_pd(p, _mm_loadu_pd(prior + k)));
    sum += low(w);
    sum = opaque(sum + high(w));
  }
  for (; k < J; ++k) sum = opaque(sum + opaque((terms[k] / links) * prior[k]));
  return sum;
}

inline void weights4_sse2(const PendingWeight* pending, const double* links, int J) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  int k = 0;
  for (; k + 1 < J; k += 2) {
    for (int i = 0; i < 4; ++i) {
      const __m128d p =
          _mm_div_pd(_mm_loadu_pd(pending[i].terms + k), _mm_set1_pd(links[i]));
      const __m128d w = opaque(_mm_mul_pd(p, _mm_loadu_pd(pending[i].prior + k)));
      sums[i] += low(w);
      sums[i] = opaque(sums[i] + high(w));
    }
  }
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    double sum = sums[i];
    for (int r = k; r < J; ++r) {
      sum = opaque(sum + opaque((v.terms[r] / links[i]) * v.prior[r]));
    }
    *v.cell = opaque((v.terms[v.pos] / links[i]) * v.prior[v.pos]) / sum;
  }
}
#endif

inline void exact_weight_sse2(const PendingWeight& visit, int J) {
#if defined(__SSE2__)
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += visit.terms[k];
  links = opaque(links);
  const double sum = scaled_products_sse2(visit.terms, visit.prior, links, J, 0.0);
  *visit.cell = opaque((visit.terms[visit.pos] / links) * visit.prior[visit.pos]) / sum;
#else
  exact_weight_plain(visit, J);
#endif
}

inline void group_pass_sse2(const PendingWeight* fresh, double* fresh_links,
                            const PendingWeight* linked, const double* linked_links,
                            int J) {
#if defined(__SSE2__)
  for (int h = 0; linked && h < kGroupVisits; h += 4) {
    weights4_sse2(linked + h, linked_links + h, J);
  }
  for (int h = 0; fresh && h < kGroupVisits; h += 4) {
    link_sums4(fresh + h, J, fresh_links + h);
  }
#else
  group_pass_plain(fresh, fresh_links, linked, linked_links, J);
#endif
}

// ---- AVX2 ------------------------------------------------------------------------

#if CORVATH_HAVE_AVX2_KERNELS

CORVATH_AVX2 inline __m256d opaque256(__m256d x) {
  __asm__("" : "+x"(x));
  return x;
}

// The four lanes' sum: the two halves added lane by lane, then their two lanes.
CORVATH_AVX2 inline double lanes_sum(__m256d x) {
  const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
  return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
}

template <bool kMoved>
CORVATH_AVX2 inline TermSums form_terms_avx2_of(const double* base, const double* moved,
                                                double* support, const double* own,
                                                const double* prior, double* betaM,
                                                double* P, int J,
                                                double* running_blocks) {
  int k = 0, b = 0;
  double running = 0.0;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d ok = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
  __m256d links0 = zero, links1 = zero;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    __m256d s0 = _mm256_loadu_pd(base + k);
    __m256d s1 = _mm256_loadu_pd(base + k + 4);
    if (kMoved) {
      s0 = _mm256_add_pd(s0, _mm256_loadu_pd(moved + k));
      s1 = _mm256_add_pd(s1, _mm256_loadu_pd(moved + k + 4));
      _mm256_storeu_pd(support + k, s0);
      _mm256_storeu_pd(support + k + 4, s1);
    }
    const __m256d m0 = _mm256_sub_pd(s0, _mm256_loadu_pd(own + k));
    const __m256d m1 = _mm256_sub_pd(s1, _mm256_loadu_pd(own + k + 4));
    _mm256_storeu_pd(betaM + k, m0);
    _mm256_storeu_pd(betaM + k + 4, m1);
    const __m256d p0 = _mm256_add_pd(m0, one);
    const __m256d p1 = _mm256_add_pd(m1, one);
    _mm256_storeu_pd(P + k, p0);
    _mm256_storeu_pd(P + k + 4, p1);
    const __m256d t0 = _mm256_mul_pd(p0, _mm256_loadu_pd(prior + k));
    const __m256d t1 = _mm256_mul_pd(p1, _mm256_loadu_pd(prior + k + 4));
    ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(p0, zero, _CMP_GE_OQ),
                                         _mm256_cmp_pd(p1, zero, _CMP_GE_OQ)));
    ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(t0, zero, _CMP_GE_OQ),
                                         _mm256_cmp_pd(t1, zero, _CMP_GE_OQ)));
    links0 = _mm256_add_pd(links0, p0);
    links1 = _mm256_add_pd(links1, p1);
    running += lanes_sum(_mm256_add_pd(t0, t1));
    running_blocks[b] = running;
  }
  const bool plain = _mm256_movemask_pd(ok) == 15;
  const double link_sum = lanes_sum(_mm256_add_pd(links0, links1));
  return form_terms_from<kMoved>(k, base, moved, support, own, prior, betaM, P, J,
                                 running_blocks, TermSums{link_sum, plain}, running);
}

CORVATH_AVX2 inline TermSums form_terms_avx2(const double* base, const double* moved,
                                             double* support, const double* own,
                                             const double* prior, double* betaM,
                                             double* P, int J, double* running_blocks) {
  return moved ? form_terms_avx2_of<true>(base, moved, support, own, prior, betaM, P, J,
                                          running_blocks)
               : form_terms_avx2_of<false>(base, moved, support, own, prior, betaM, P, J,
                                           running_blocks);
}

// Four vectors of four classes each, one per visit, as four vectors of four
// visits each, one per class.
CORVATH_AVX2 inline void transpose4(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d ab_even = _mm256_unpacklo_pd(a, b);
  const __m256d ab_odd = _mm256_unpackhi_pd(a, b);
  const __m256d cd_even = _mm256_unpacklo_pd(c, d);
  const __m256d cd_odd = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(ab_even, cd_even, 0x20);
  b = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20);
  c = _mm256_permute2f128_pd(ab_even, cd_even, 0x31);
  d = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31);
}

// Adds four classes of four visits (a to d, one vector per visit) to `sums`
// (one lane per visit), one class after another, so that each lane's sum
// stays in order.
CORVATH_AVX2 inline __m256d add_four_classes(__m256d sums, __m256d a, __m256d b,
                                             __m256d c, __m256d d) {
  transpose4(a, b, c, d);
  sums = _mm256_add_pd(sums, a);
  sums = _mm256_add_pd(sums, b);
  sums = _mm256_add_pd(sums, c);
  return _mm256_add_pd(sums, d);
}

CORVATH_AVX2 inline void exact_weight_avx2(const PendingWeight& visit, int J) {
  const double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  const __m256d l = _mm256_set1_pd(links);
  double sum = 0.0;
  int k = 0;
  for (; k + 3 < J; k += 4) {
    const __m256d p = _mm256_div_pd(_mm256_loadu_pd(terms + k), l);
    const __m256d w = opaque256(_mm256_mul_pd(p, _mm256_loadu_pd(prior + k)));
    const __m128d lo = _mm256_castpd256_pd128(w);
    const __m128d hi = _mm256_extractf128_pd(w, 1);
    sum += _mm_cvtsd_f64(lo);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    sum += _mm_cvtsd_f64(hi);
    sum = opaque(sum + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
  }
  for (; k < J; ++k) sum = opaque(sum + opaque((terms[k] / links) * prior[k]));
  *visit.cell = opaque((terms[visit.pos] / links) * prior[visit.pos]) / sum;
}

// Four visits side by side, one in each lane: every lane's sums are still
// formed in order, one class after another. The link sums:
CORVATH_AVX2 inline void link_sums4_avx2(const PendingWeight* pending, int J,
                                         double* links) {
  const double* t0 = pending[0].terms;
  const double* t1 = pending[1].terms;
  const double* t2 = pending[2].terms;
  const double* t3 = pending[3].terms;
  __m256d l = _mm256_setzero_pd();
  int k = 0;
  for (; k + 3 < J; k += 4) {
    l = add_four_classes(l, _mm256_loadu_pd(t0 + k), _mm256_loadu_pd(t1 + k),
                         _mm256_loadu_pd(t2 + k), _mm256_loadu_pd(t3 + k));
  }
  for (int r = k; r < J; ++r)
    l = _mm256_add_pd(l, _mm256_set_pd(t3[r], t2[r], t1[r], t0[r]));
  _mm256_storeu_pd(links, opaque256(l));
}

// and the weights, from those link sums.
CORVATH_AVX2 inline void weights4_avx2(const PendingWeight* pending, const double* links,
                                       int J) {
  const double* t0 = pending[0].terms;
  const double* t1 = pending[1].terms;
  const double* t2 = pending[2].terms;
  const double* t3 = pending[3].terms;
  const double* n0 = pending[0].prior;
  const double* n1 = pending[1].prior;
  const double* n2 = pending[2].prior;
  const double* n3 = pending[3].prior;
  const __m256d l0 = _mm256_set1_pd(links[0]), l1 = _mm256_set1_pd(links[1]);
  const __m256d l2 = _mm256_set1_pd(links[2]), l3 = _mm256_set1_pd(links[3]);
  __m256d sums = _mm256_setzero_pd();
  int k = 0;
  for (; k + 3 < J; k += 4) {
    const __m256d p0 = _mm256_div_pd(_mm256_loadu_pd(t0 + k), l0);
    const __m256d p1 = _mm256_div_pd(_mm256_loadu_pd(t1 + k), l1);
    const __m256d p2 = _mm256_div_pd(_mm256_loadu_pd(t2 + k), l2);
    const __m256d p3 = _mm256_div_pd(_mm256_loadu_pd(t3 + k), l3);
    sums = add_four_classes(sums, opaque256(_mm256_mul_pd(p0, _mm256_loadu_pd(n0 + k))),
                            opaque256(_mm256_mul_pd(p1, _mm256_loadu_pd(n1 + k))),
                            opaque256(_mm256_mul_pd(p2, _mm256_loadu_pd(n2 + k))),
                            opaque256(_mm256_mul_pd(p3, _mm256_loadu_pd(n3 + k))));
  }
  for (int r = k; r < J; ++r) {
    const __m256d w = opaque256(_mm256_set_pd(
        opaque((t3[r] / links[3]) * n3[r]), opaque((t2[r] / links[2]) * n2[r]),
        opaque((t1[r] / links[1]) * n1[r]), opaque((t0[r] / links[0]) * n0[r])));
    sums = _mm256_add_pd(sums, w);
  }
  alignas(32) double s[4];
  _mm256_storeu_pd(s, opaque256(sums));
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    *v.cell = opaque((v.terms[v.pos] / links[i]) * v.prior[v.pos]) / s[i];
  }
}

CORVATH_AVX2 inline void group_pass_avx2(const PendingWeight* fresh, double* fresh_links,
                                         const PendingWeight* linked,
                                         const double* linked_links, int J) {
  for (int h = 0; linked && h < kGroupVisits; h += 4) {
    weights4_avx2(linked + h, linked_links + h, J);
  }
  for (int h = 0; fresh && h < kGroupVisits; h += 4) {
    link_sums4_avx2(fresh + h, J, fresh_links + h);
  }
}

// ---- AVX-512 ---------------------------------------------------------------------

CORVATH_AVX512 inline __m512d opaque512(__m512d x) {
  __asm__("" : "+v"(x));
  return x;
}

// The lower and upper four lanes, through memory: GCC's intrinsics for the
// halves of a vector start from an undefined one, which it then warns about.
struct Halves {
  __m256d lower, upper;
};
CORVATH_AVX512 inline Halves halves(__m512d x) {
  alignas(64) double lanes[8];
  _mm512_storeu_pd(lanes, x);
  return Halves{_mm256_load_pd(lanes), _mm256_load_pd(lanes + 4)};
}

CORVATH_AVX512 inline double lanes_sum8(__m512d x) {
  const Halves h = halves(x);
  return lanes_sum(_mm256_add_pd(h.lower, h.upper));
}

// One block of eight classes is one vector, the classes past J masked off
// in the last: the block's sum of link term x prior and the link sum in no
// set order, as the class search allows.
struct Terms512 {
  __m512d links;
  __mmask8 ok;
  double running;
};

template <bool kMoved>
CORVATH_AVX512 inline __attribute__((always_inline)) void form_block_avx512(
    const double* base, const double* moved, double* support, const double* own,
    const double* prior, double* betaM, double* P, int k, __mmask8 in, Terms512& acc) {
  const __m512d zero = _mm512_setzero_pd();
  __m512d s = _mm512_maskz_loadu_pd(in, base + k);
  if (kMoved) {
    s = _mm512_add_pd(s, _mm512_maskz_loadu_pd(in, moved + k));
    _mm512_mask_storeu_pd(support + k, in, s);
  }
  const __m512d m = _mm512_sub_pd(s, _mm512_maskz_loadu_pd(in, own + k));
  _mm512_mask_storeu_pd(betaM + k, in, m);
  const __m512d p = _mm512_add_pd(m, _mm512_set1_pd(1.0));
  _mm512_mask_storeu_pd(P + k, in, p);
  // A class masked off has p = 1 and t = 0: it passes the checks and adds
  // nothing.
  const __m512d t = opaque512(_mm512_mul_pd(p, _mm512_maskz_loadu_pd(in, prior + k)));
  acc.ok &=
      _mm512_cmp_pd_mask(p, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(t, zero, _CMP_GE_OQ);
  acc.links = _mm512_mask_add_pd(acc.links, in, acc.links, p);
  acc.running += lanes_sum8(t);
}

template <bool kMoved>
CORVATH_AVX512 inline TermSums form_terms_avx512_of(
    const double* base, const double* moved, double* support, const double* own,
    const double* prior, double* betaM, double* P, int J, double* running_blocks) {
  static_assert(kSearchBlock == 8, "one block per vector");
  Terms512 acc{_mm512_setzero_pd(), 0xFF, 0.0};
  int k = 0, b = 0;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    form_block_avx512<kMoved>(base, moved, support, own, prior, betaM, P, k, 0xFF, acc);
    running_blocks[b] = acc.running;
  }
  if (k < J) {
    const __mmask8 in = static_cast<__mmask8>((1u << (J - k)) - 1);
    form_block_avx512<kMoved>(base, moved, support, own, prior, betaM, P, k, in, acc);
    running_blocks[b] = acc.running;
  }
  return TermSums{lanes_sum8(acc.links), acc.ok == 0xFF};
}

CORVATH_AVX512 inline TermSums form_terms_avx512(const double* base, const double* moved,
                                                 double* support, const double* own,
                                                 const double* prior, double* betaM,
                                                 double* P, int J,
                                                 double* running_blocks) {
  return moved ? form_terms_avx512_of<true>(base, moved, support, own, prior, betaM, P, J,
                                            running_blocks)
               : form_terms_avx512_of<false>(base, moved, support, own, prior, betaM, P,
                                             J, running_blocks);
}

// Adds the eight lanes of w to sum, lane 0 first.
CORVATH_AVX512 inline double add_lanes_in_order(double sum, __m512d w) {
  alignas(64) double lanes[8];
  _mm512_storeu_pd(lanes, w);
  for (int i = 0; i < 8; ++i) sum = opaque(sum + lanes[i]);
  return sum;
}

CORVATH_AVX512 inline void exact_weight_avx512(const PendingWeight& visit, int J) {
  const double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  const __m512d l = _mm512_set1_pd(links);
  double sum = 0.0;
  int k = 0;
  for (; k + 7 < J; k += 8) {
    const __m512d p = _mm512_div_pd(_mm512_loadu_pd(terms + k), l);
    sum =
        add_lanes_in_order(sum, opaque512(_mm512_mul_pd(p, _mm512_loadu_pd(prior + k))));
  }
  for (; k < J; ++k) sum = opaque(sum + opaque((terms[k] / links) * prior[k]));
  *visit.cell = opaque((terms[visit.pos] / links) * prior[visit.pos]) / sum;
}

// Eight vectors of eight classes each, one per visit, as eight vectors of
// eight visits each, one per class: out[j] holds class j of every visit.
// Within 128-bit lanes first, then lanes of two and of four. (The masked
// forms with every lane set: GCC's plain ones start from an undefined
// vector, which it then warns about.)
CORVATH_AVX512 inline __attribute__((always_inline)) void transpose8(const __m512d* r,
                                                                     __m512d* out) {
  __m512d even[4], odd[4];
#pragma GCC unroll 8
  for (int p = 0; p < 4; ++p) {
    even[p] =
        _mm512_maskz_unpacklo_pd(0xFF, r[2 * p], r[2 * p + 1]);  // classes 0, 2, 4, 6
    odd[p] =
        _mm512_maskz_unpackhi_pd(0xFF, r[2 * p], r[2 * p + 1]);  // classes 1, 3, 5, 7
  }
  // Four visits each: a[h] classes 0 and 4, a[h + 2] 1 and 5, b[h] 2 and 6,
  // b[h + 2] 3 and 7, for visits 4h to 4h + 3.
  __m512d a[4], b[4];
#pragma GCC unroll 8
  for (int h = 0; h < 2; ++h) {
    a[h] = _mm512_maskz_shuffle_f64x2(0xFF, even[2 * h], even[2 * h + 1], 0x88);
    b[h] = _mm512_maskz_shuffle_f64x2(0xFF, even[2 * h], even[2 * h + 1], 0xDD);
    a[h + 2] = _mm512_maskz_shuffle_f64x2(0xFF, odd[2 * h], odd[2 * h + 1], 0x88);
    b[h + 2] = _mm512_maskz_shuffle_f64x2(0xFF, odd[2 * h], odd[2 * h + 1], 0xDD);
  }
  out[0] = _mm512_maskz_shuffle_f64x2(0xFF, a[0], a[1], 0x88);
  out[4] = _mm512_maskz_shuffle_f64x2(0xFF, a[0], a[1], 0xDD);
  out[1] = _mm512_maskz_shuffle_f64x2(0xFF, a[2], a[3], 0x88);
  out[5] = _mm512_maskz_shuffle_f64x2(0xFF, a[2], a[3], 0xDD);
  out[2] = _mm512_maskz_shuffle_f64x2(0xFF, b[0], b[1], 0x88);
  out[6] = _mm512_maskz_shuffle_f64x2(0xFF, b[0], b[1], 0xDD);
  out[3] = _mm512_maskz_shuffle_f64x2(0xFF, b[2], b[3], 0x88);
  out[7] = _mm512_maskz_shuffle_f64x2(0xFF, b[2], b[3], 0xDD);
}

// Adds eight classes of eight visits (one vector per visit) to `sums` (one
// lane per visit), one class after another.
CORVATH_AVX512 inline __attribute__((always_inline)) __m512d add_eight_classes(
    __m512d sums, const __m512d* r) {
  __m512d c[8];
  transpose8(r, c);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) sums = _mm512_add_pd(sums, c[j]);
  return sums;
}

// A group in the lanes of one vector, eight classes at a time; the classes
// after the last eight one visit after another.
template <bool kLinks, bool kWeights>
CORVATH_AVX512 inline void group_pass_avx512_of(const PendingWeight* fresh,
                                                double* fresh_links,
                                                const PendingWeight* linked,
                                                const double* linked_links, int J) {
  const double* tf[kGroupVisits];
  const double* tl[kGroupVisits];
  const double* nl[kGroupVisits];
#pragma GCC unroll 8
  for (int i = 0; i < kGroupVisits; ++i) {
    tf[i] = kLinks ? fresh[i].terms : nullptr;
    tl[i] = kWeights ? linked[i].terms : nullptr;
    nl[i] = kWeights ? linked[i].prior : nullptr;
  }
  __m512d links = _mm512_setzero_pd();
  __m512d sums = _mm512_setzero_pd();
  int k = 0;
  for (; k + 7 < J; k += 8) {
    if (kLinks) {
      __m512d r[kGroupVisits];
#pragma GCC unroll 8
      for (int i = 0; i < kGroupVisits; ++i) r[i] = _mm512_loadu_pd(tf[i] + k);
      links = add_eight_classes(links, r);
    }
    if (kWeights) {
      __m512d r[kGroupVisits];
#pragma GCC unroll 8
      for (int i = 0; i < kGroupVisits; ++i) {
        const __m512d p =
            _mm512_div_pd(_mm512_loadu_pd(tl[i] + k), _mm512_set1_pd(linked_links[i]));
        r[i] = opaque512(_mm512_mul_pd(p, _mm512_loadu_pd(nl[i] + k)));
      }
      sums = add_eight_classes(sums, r);
    }
  }
  if (kLinks) {
    _mm512_storeu_pd(fresh_links, opaque512(links));
    for (int i = 0; i < kGroupVisits; ++i) {
      double sum = fresh_links[i];
      for (int r = k; r < J; ++r) sum = opaque(sum + tf[i][r]);
      fresh_links[i] = sum;
    }
  }
  if (kWeights) {
    alignas(64) double s[kGroupVisits];
    _mm512_storeu_pd(s, opaque512(sums));
    for (int i = 0; i < kGroupVisits; ++i) {
      const double l = linked_links[i];
      double sum = s[i];
      for (int r = k; r < J; ++r) sum = opaque(sum + opaque((tl[i][r] / l) * nl[i][r]));
      const PendingWeight& v = linked[i];
      *v.cell = opaque((v.terms[v.pos] / l) * v.prior[v.pos]) / sum;
    }
  }
}

CORVATH_AVX512 inline void group_pass_avx512(const PendingWeight* fresh,
                                             double* fresh_links,
                                             const PendingWeight* linked,
                                             const double* linked_links, int J) {
  if (fresh && linked) {
    group_pass_avx512_of<true, true>(fresh, fresh_links, linked, linked_links, J);
  } else if (fresh) {
    group_pass_avx512_of<true, false>(fresh, fresh_links, linked, linked_links, J);
  } else if (linked) {
    group_pass_avx512_of<false, true>(fresh, fresh_links, linked, linked_links, J);
  }
}

// The class search of visit.h's sure_class_wide, without a branch on the
// classes: the block where the running block sums pass u x total counted
// from compare masks, then the running sums inside that block by doubling
// steps. Every running sum here is of non-negative terms, formed in some
// order, so the margins of the search hold.
CORVATH_AVX512 inline __m512d running_sums8(__m512d x) {
  const __m512i by1 = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
  const __m512i by2 = _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0);
  const __m512i by4 = _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0);
  x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xFE, by1, x));
  x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xFC, by2, x));
  return _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xF0, by4, x));
}

CORVATH_AVX512 inline int sure_class_avx512(const double* running_blocks, const double* A,
                                            const double* n, int J, double u,
                                            double link_sum) {
  const int blocks = search_blocks(J);
  const double total = running_blocks[blocks - 1];
  if (!sure_draw_in_range(total, link_sum)) return -1;
  const double margin = (4.0 * J + 16.0) * DBL_EPSILON;
  const double at = u * total;
  const double above_at = at * (1.0 + margin);
  const double below_at = at * (1.0 - margin);
  // The blocks whose running sum is at most u x total come first.
  const __m512d at8 = _mm512_set1_pd(at);
  int b = 0;
  for (int v = 0; v < blocks; v += 8) {
    const __mmask8 m =
        blocks - v >= 8 ? 0xFF : static_cast<__mmask8>((1u << (blocks - v)) - 1);
    b += __builtin_popcount(_mm512_mask_cmp_pd_mask(
        m, _mm512_maskz_loadu_pd(m, running_blocks + v), at8, _CMP_LE_OQ));
  }
  if (b >= blocks) return -1;
  const int k0 = b * kSearchBlock;
  const int in_block = J - k0 < kSearchBlock ? J - k0 : kSearchBlock;
  const __mmask8 m = static_cast<__mmask8>((1u << in_block) - 1);
  const double before = b > 0 ? running_blocks[b - 1] : 0.0;
  const __m512d t =
      _mm512_mul_pd(_mm512_maskz_loadu_pd(m, A + k0), _mm512_maskz_loadu_pd(m, n + k0));
  alignas(64) double running[kSearchBlock + 1];
  running[0] = before;
  _mm512_storeu_pd(running + 1, _mm512_add_pd(running_sums8(t), _mm512_set1_pd(before)));
  const __mmask8 above =
      _mm512_mask_cmp_pd_mask(m, _mm512_loadu_pd(running + 1), at8, _CMP_GT_OQ);
  if (above == 0) return -1;
  const int k = __builtin_ctz(above);
  return running[k + 1] > above_at && running[k] < below_at ? k0 + k : -1;
}

#endif

// ---- The choice --------------------------------------------------------------

// The widest build this processor runs, capped by `set_kernel_cap` (tests use
// the cap to run every build the machine has).
inline int& kernel_cap() {
  static int cap = static_cast<int>(Kernels::avx512);
  return cap;
}

inline Kernels kernels_available() {
#if CORVATH_HAVE_AVX2_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Kernels::avx512;
  if (__builtin_cpu_supports("avx2")) return Kernels::avx2;
#endif
#if defined(__SSE2__)
  return Kernels::sse2;
#else
  return Kernels::plain;
#endif
}

inline Kernels kernels_in_use() {
  const int available = static_cast<int>(kernels_available());
  return static_cast<Kernels>(available < kernel_cap() ? available : kernel_cap());
}

}  // namespace core
}  // namespace corvathlib

#endif
