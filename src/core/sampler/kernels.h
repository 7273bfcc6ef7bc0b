// The element-wise work of a visit with many classes, in four builds: plain
// C++, SSE2 (every x86-64), AVX2 and AVX-512, chosen at run time by what the
// processor has (function target attributes, no compiler flags). Every variant forms each
// result with the same operations in the same order where the bits matter (the link term,
// the exact sums, the divisions), so all three give the same bits; only sums whose order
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
// many classes.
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

// A visit waiting for the weight of its drawn class: its link terms (scaled
// in place once the weight is formed), its scaled prior, the class drawn and
// the cell that receives the weight.
struct PendingWeight {
  double* terms;
  const double* prior;
  double* cell;
  int pos;
};

// The visits whose weights are formed together: groups of four, one lane
// each; every group is one chain of additions, and the chains of the groups
// overlap.
constexpr int kWeightGroups = 2;
constexpr int kWeightSlots = 4 * kWeightGroups;

// Which build of the kernels runs.
enum class Kernels { plain = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// ---- Plain C++ and SSE2 --------------------------------------------------------

// betaM = support - own, P = betaM + 1, and per block of kSearchBlock classes
// the sum of P x prior, from class `from` (a multiple of kSearchBlock) on, one class
// at a time, adding to `sums`.
inline TermSums form_terms_from(int from, const double* support, const double* own,
                                const double* prior, double* betaM, double* P, int J,
                                double* block_sums, TermSums sums) {
  double block = 0.0;
  for (int r = from; r < J; ++r) {
    const double m = support[r] - own[r];
    betaM[r] = m;
    const double p = m + 1.0;
    P[r] = p;
    const double t = p * prior[r];
    sums.plain = sums.plain && p >= 0.0 && t >= 0.0;
    sums.link_sum += p;
    block += t;
    if ((r + 1) % kSearchBlock == 0 || r + 1 == J) {
      block_sums[r / kSearchBlock] = block;
      block = 0.0;
    }
  }
  return sums;
}

inline TermSums form_terms_plain(const double* support, const double* own,
                                 const double* prior, double* betaM, double* P, int J,
                                 double* block_sums) {
  return form_terms_from(0, support, own, prior, betaM, P, J, block_sums,
                         TermSums{0.0, true});
}

// The same, two classes at a time.
inline TermSums form_terms_sse2(const double* support, const double* own,
                                const double* prior, double* betaM, double* P, int J,
                                double* block_sums) {
  int k = 0;
  bool plain = true;
  double link_sum = 0.0;
#if defined(__SSE2__)
  int b = 0;
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d zero = _mm_setzero_pd();
  __m128d ok = _mm_cmpeq_pd(zero, zero);
  __m128d links0 = zero, links1 = zero;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    __m128d block0 = zero, block1 = zero;
    for (int i = 0; i < kSearchBlock; i += 4) {
      const __m128d m0 =
          _mm_sub_pd(_mm_loadu_pd(support + k + i), _mm_loadu_pd(own + k + i));
      const __m128d m1 =
          _mm_sub_pd(_mm_loadu_pd(support + k + i + 2), _mm_loadu_pd(own + k + i + 2));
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
    block_sums[b] = low(block) + high(block);
  }
  plain = _mm_movemask_pd(ok) == 3;
  const __m128d links = _mm_add_pd(links0, links1);
  link_sum = low(links) + high(links);
#endif
  // The classes after the last whole block.
  return form_terms_from(k, support, own, prior, betaM, P, J, block_sums,
                         TermSums{link_sum, plain});
}

// out = a + b, element by element (the SSE2 build takes add() of exact.h).
inline void add_plain(const double* a, const double* b, double* out, int n) {
  for (int r = 0; r < n; ++r) out[r] = a[r] + b[r];
}

// The weight of a visit's drawn class, as the exact draw forms it: the link
// terms scaled by their sum (in order from 0.0), times the prior, summed in
// order from 0.0; the drawn class's product over that sum. The link terms are
// left scaled.
inline void exact_weight_plain(const PendingWeight& visit, int J) {
  double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  double sum = 0.0;
  for (int k = 0; k < J; ++k) {
    terms[k] /= links;
    sum += opaque(terms[k] * prior[k]);
  }
  *visit.cell = opaque(terms[visit.pos] * prior[visit.pos]) / sum;
}

// The same for four visits side by side: four chains of additions that do not
// wait for each other.
// The link sums of four pending visits, each in class order, the four
// chains of additions side by side.
inline void link_sums4(const PendingWeight* pending, int J, double links[4]) {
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

inline void exact_weights4_plain(const PendingWeight* pending, int J) {
  double* t0 = pending[0].terms;
  double* t1 = pending[1].terms;
  double* t2 = pending[2].terms;
  double* t3 = pending[3].terms;
  double links[4];
  link_sums4(pending, J, links);
  const double l0 = links[0], l1 = links[1], l2 = links[2], l3 = links[3];
  const double* n0 = pending[0].prior;
  const double* n1 = pending[1].prior;
  const double* n2 = pending[2].prior;
  const double* n3 = pending[3].prior;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int k = 0; k < J; ++k) {
    t0[k] /= l0;
    t1[k] /= l1;
    t2[k] /= l2;
    t3[k] /= l3;
    s0 = opaque(s0 + opaque(t0[k] * n0[k]));
    s1 = opaque(s1 + opaque(t1[k] * n1[k]));
    s2 = opaque(s2 + opaque(t2[k] * n2[k]));
    s3 = opaque(s3 + opaque(t3[k] * n3[k]));
  }
  const double sums[4] = {s0, s1, s2, s3};
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    *v.cell = opaque(v.terms[v.pos] * v.prior[v.pos]) / sums[i];
  }
}

inline void exact_weights_plain(const PendingWeight* pending, int J) {
  for (int g = 0; g < kWeightGroups; ++g) exact_weights4_plain(pending + 4 * g, J);
}

#if defined(__SSE2__)
// The scaled link terms and their products with the prior, two classes at a
// time, for one visit: adds the products to `sum` in order.
inline double scaled_products_sse2(double* terms, const double* prior, double links,
                                   int J, double sum) {
  const __m128d l = _mm_set1_pd(links);
  int k = 0;
  for (; k + 1 < J; k += 2) {
    const __m128d p = _mm_div_pd(_mm_loadu_pd(terms + k), l);
    _mm_storeu_pd(terms + k, p);
    const __m128d w = opaque(_mm_mul_pd(p, _mm_loadu_pd(prior + k)));
    sum += low(w);
    sum = opaque(sum + high(w));
  }
  for (; k < J; ++k) {
    terms[k] /= links;
    sum = opaque(sum + opaque(terms[k] * prior[k]));
  }
  return sum;
}
#endif

inline void exact_weight_sse2(const PendingWeight& visit, int J) {
#if defined(__SSE2__)
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += visit.terms[k];
  const double sum =
      scaled_products_sse2(visit.terms, visit.prior, opaque(links), J, 0.0);
  *visit.cell = opaque(visit.terms[visit.pos] * visit.prior[visit.pos]) / sum;
#else
  exact_weight_plain(visit, J);
#endif
}

inline void exact_weights4_sse2(const PendingWeight* pending, int J) {
#if defined(__SSE2__)
  double links[4];
  link_sums4(pending, J, links);
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  int k = 0;
  for (; k + 1 < J; k += 2) {
    for (int i = 0; i < 4; ++i) {
      double* terms = pending[i].terms;
      const __m128d p = _mm_div_pd(_mm_loadu_pd(terms + k), _mm_set1_pd(links[i]));
      _mm_storeu_pd(terms + k, p);
      const __m128d w = opaque(_mm_mul_pd(p, _mm_loadu_pd(pending[i].prior + k)));
      sums[i] += low(w);
      sums[i] = opaque(sums[i] + high(w));
    }
  }
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    double sum = sums[i];
    for (int r = k; r < J; ++r) {
      v.terms[r] /= links[i];
      sum = opaque(sum + opaque(v.terms[r] * v.prior[r]));
    }
    *v.cell = opaque(v.terms[v.pos] * v.prior[v.pos]) / sum;
  }
#else
  exact_weights4_plain(pending, J);
#endif
}

inline void exact_weights_sse2(const PendingWeight* pending, int J) {
  for (int g = 0; g < kWeightGroups; ++g) exact_weights4_sse2(pending + 4 * g, J);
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

CORVATH_AVX2 inline TermSums form_terms_avx2(const double* support, const double* own,
                                             const double* prior, double* betaM,
                                             double* P, int J, double* block_sums) {
  int k = 0, b = 0;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d ok = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
  __m256d links0 = zero, links1 = zero;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    const __m256d m0 =
        _mm256_sub_pd(_mm256_loadu_pd(support + k), _mm256_loadu_pd(own + k));
    const __m256d m1 =
        _mm256_sub_pd(_mm256_loadu_pd(support + k + 4), _mm256_loadu_pd(own + k + 4));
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
    block_sums[b] = lanes_sum(_mm256_add_pd(t0, t1));
  }
  const bool plain = _mm256_movemask_pd(ok) == 15;
  const double link_sum = lanes_sum(_mm256_add_pd(links0, links1));
  return form_terms_from(k, support, own, prior, betaM, P, J, block_sums,
                         TermSums{link_sum, plain});
}

CORVATH_AVX2 inline void add_avx2(const double* a, const double* b, double* out, int n) {
  int r = 0;
  for (; r + 3 < n; r += 4) {
    _mm256_storeu_pd(out + r,
                     _mm256_add_pd(_mm256_loadu_pd(a + r), _mm256_loadu_pd(b + r)));
  }
  for (; r < n; ++r) out[r] = a[r] + b[r];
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
  double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  const __m256d l = _mm256_set1_pd(links);
  double sum = 0.0;
  int k = 0;
  for (; k + 3 < J; k += 4) {
    const __m256d p = _mm256_div_pd(_mm256_loadu_pd(terms + k), l);
    _mm256_storeu_pd(terms + k, p);
    const __m256d w = opaque256(_mm256_mul_pd(p, _mm256_loadu_pd(prior + k)));
    const __m128d lo = _mm256_castpd256_pd128(w);
    const __m128d hi = _mm256_extractf128_pd(w, 1);
    sum += _mm_cvtsd_f64(lo);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    sum += _mm_cvtsd_f64(hi);
    sum = opaque(sum + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
  }
  for (; k < J; ++k) {
    terms[k] /= links;
    sum = opaque(sum + opaque(terms[k] * prior[k]));
  }
  *visit.cell = opaque(terms[visit.pos] * prior[visit.pos]) / sum;
}

// Four visits side by side, one in each lane: every lane's sums are still
// formed in order, one class after another.
CORVATH_AVX2 inline void exact_weights4_avx2(const PendingWeight* pending, int J) {
  double* t0 = pending[0].terms;
  double* t1 = pending[1].terms;
  double* t2 = pending[2].terms;
  double* t3 = pending[3].terms;
  __m256d links = _mm256_setzero_pd();
  int k = 0;
  for (; k + 3 < J; k += 4) {
    links = add_four_classes(links, _mm256_loadu_pd(t0 + k), _mm256_loadu_pd(t1 + k),
                             _mm256_loadu_pd(t2 + k), _mm256_loadu_pd(t3 + k));
  }
  for (int r = k; r < J; ++r) {
    links = _mm256_add_pd(links, _mm256_set_pd(t3[r], t2[r], t1[r], t0[r]));
  }
  links = opaque256(links);
  alignas(32) double l[4];
  _mm256_store_pd(l, links);
  const __m256d l0 = _mm256_set1_pd(l[0]), l1 = _mm256_set1_pd(l[1]);
  const __m256d l2 = _mm256_set1_pd(l[2]), l3 = _mm256_set1_pd(l[3]);
  const double* n0 = pending[0].prior;
  const double* n1 = pending[1].prior;
  const double* n2 = pending[2].prior;
  const double* n3 = pending[3].prior;
  __m256d sums = _mm256_setzero_pd();
  for (k = 0; k + 3 < J; k += 4) {
    const __m256d p0 = _mm256_div_pd(_mm256_loadu_pd(t0 + k), l0);
    const __m256d p1 = _mm256_div_pd(_mm256_loadu_pd(t1 + k), l1);
    const __m256d p2 = _mm256_div_pd(_mm256_loadu_pd(t2 + k), l2);
    const __m256d p3 = _mm256_div_pd(_mm256_loadu_pd(t3 + k), l3);
    _mm256_storeu_pd(t0 + k, p0);
    _mm256_storeu_pd(t1 + k, p1);
    _mm256_storeu_pd(t2 + k, p2);
    _mm256_storeu_pd(t3 + k, p3);
    sums = add_four_classes(sums, opaque256(_mm256_mul_pd(p0, _mm256_loadu_pd(n0 + k))),
                            opaque256(_mm256_mul_pd(p1, _mm256_loadu_pd(n1 + k))),
                            opaque256(_mm256_mul_pd(p2, _mm256_loadu_pd(n2 + k))),
                            opaque256(_mm256_mul_pd(p3, _mm256_loadu_pd(n3 + k))));
  }
  for (int r = k; r < J; ++r) {
    t0[r] /= l[0];
    t1[r] /= l[1];
    t2[r] /= l[2];
    t3[r] /= l[3];
    const __m256d w =
        opaque256(_mm256_set_pd(opaque(t3[r] * n3[r]), opaque(t2[r] * n2[r]),
                                opaque(t1[r] * n1[r]), opaque(t0[r] * n0[r])));
    sums = _mm256_add_pd(sums, w);
  }
  alignas(32) double s[4];
  _mm256_store_pd(s, opaque256(sums));
  for (int i = 0; i < 4; ++i) {
    const PendingWeight& v = pending[i];
    *v.cell = opaque(v.terms[v.pos] * v.prior[v.pos]) / s[i];
  }
}

CORVATH_AVX2 inline void exact_weights_avx2(const PendingWeight* pending, int J) {
  for (int g = 0; g < kWeightGroups; ++g) exact_weights4_avx2(pending + 4 * g, J);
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
  _mm512_store_pd(lanes, x);
  return Halves{_mm256_load_pd(lanes), _mm256_load_pd(lanes + 4)};
}

// One block of eight classes is one vector: the block's sum of link term x
// prior and the link sum in no set order, as the class search allows.
CORVATH_AVX512 inline TermSums form_terms_avx512(const double* support, const double* own,
                                                 const double* prior, double* betaM,
                                                 double* P, int J, double* block_sums) {
  static_assert(kSearchBlock == 8, "one block per vector");
  int k = 0, b = 0;
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  __mmask8 ok = 0xFF;
  __m512d links = zero;
  for (; k + kSearchBlock <= J; k += kSearchBlock, ++b) {
    const __m512d m =
        _mm512_sub_pd(_mm512_loadu_pd(support + k), _mm512_loadu_pd(own + k));
    _mm512_storeu_pd(betaM + k, m);
    const __m512d p = _mm512_add_pd(m, one);
    _mm512_storeu_pd(P + k, p);
    const __m512d t = opaque512(_mm512_mul_pd(p, _mm512_loadu_pd(prior + k)));
    ok &=
        _mm512_cmp_pd_mask(p, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(t, zero, _CMP_GE_OQ);
    links = _mm512_add_pd(links, p);
    const Halves h = halves(t);
    block_sums[b] = lanes_sum(_mm256_add_pd(h.lower, h.upper));
  }
  const bool plain = ok == 0xFF;
  const Halves h = halves(links);
  const double link_sum = lanes_sum(_mm256_add_pd(h.lower, h.upper));
  return form_terms_from(k, support, own, prior, betaM, P, J, block_sums,
                         TermSums{link_sum, plain});
}

CORVATH_AVX512 inline void add_avx512(const double* a, const double* b, double* out,
                                      int n) {
  int r = 0;
  for (; r + 7 < n; r += 8) {
    _mm512_storeu_pd(out + r,
                     _mm512_add_pd(_mm512_loadu_pd(a + r), _mm512_loadu_pd(b + r)));
  }
  for (; r < n; ++r) out[r] = a[r] + b[r];
}

// Adds the eight lanes of w to sum, lane 0 first.
CORVATH_AVX512 inline double add_lanes_in_order(double sum, __m512d w) {
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, w);
  for (int i = 0; i < 8; ++i) sum = opaque(sum + lanes[i]);
  return sum;
}

CORVATH_AVX512 inline void exact_weight_avx512(const PendingWeight& visit, int J) {
  double* terms = visit.terms;
  const double* prior = visit.prior;
  double links = 0.0;
  for (int k = 0; k < J; ++k) links += terms[k];
  links = opaque(links);
  const __m512d l = _mm512_set1_pd(links);
  double sum = 0.0;
  int k = 0;
  for (; k + 7 < J; k += 8) {
    const __m512d p = _mm512_div_pd(_mm512_loadu_pd(terms + k), l);
    _mm512_storeu_pd(terms + k, p);
    sum =
        add_lanes_in_order(sum, opaque512(_mm512_mul_pd(p, _mm512_loadu_pd(prior + k))));
  }
  for (; k < J; ++k) {
    terms[k] /= links;
    sum = opaque(sum + opaque(terms[k] * prior[k]));
  }
  *visit.cell = opaque(terms[visit.pos] * prior[visit.pos]) / sum;
}

// One group of four visits: the link terms of classes k .. k+3 added to the
// group's link sums, one lane per visit.
CORVATH_AVX2 inline __attribute__((always_inline)) __m256d add_link_terms4(
    __m256d links, double* const* t, int k) {
  return add_four_classes(links, _mm256_loadu_pd(t[0] + k), _mm256_loadu_pd(t[1] + k),
                          _mm256_loadu_pd(t[2] + k), _mm256_loadu_pd(t[3] + k));
}

// One group of four visits, classes k .. k+7: the link terms scaled in place,
// their products with the prior added to the group's sums in class order.
CORVATH_AVX512 inline __attribute__((always_inline)) __m256d add_products8(
    __m256d sums, double* const* t, const double* const* n, const double* l, int k) {
  __m512d w[4];
  for (int i = 0; i < 4; ++i) {
    const __m512d p = _mm512_div_pd(_mm512_loadu_pd(t[i] + k), _mm512_set1_pd(l[i]));
    _mm512_storeu_pd(t[i] + k, p);
    w[i] = opaque512(_mm512_mul_pd(p, _mm512_loadu_pd(n[i] + k)));
  }
  const Halves h0 = halves(w[0]), h1 = halves(w[1]), h2 = halves(w[2]), h3 = halves(w[3]);
  sums = add_four_classes(sums, h0.lower, h1.lower, h2.lower, h3.lower);
  return add_four_classes(sums, h0.upper, h1.upper, h2.upper, h3.upper);
}

// The same for classes k .. k+3.
CORVATH_AVX512 inline __attribute__((always_inline)) __m256d add_products4(
    __m256d sums, double* const* t, const double* const* n, const double* l, int k) {
  __m256d w[4];
  for (int i = 0; i < 4; ++i) {
    const __m256d p = _mm256_div_pd(_mm256_loadu_pd(t[i] + k), _mm256_set1_pd(l[i]));
    _mm256_storeu_pd(t[i] + k, p);
    w[i] = opaque256(_mm256_mul_pd(p, _mm256_loadu_pd(n[i] + k)));
  }
  return add_four_classes(sums, w[0], w[1], w[2], w[3]);
}

// The same for class r alone.
CORVATH_AVX512 inline __attribute__((always_inline)) __m256d add_product1(
    __m256d sums, double* const* t, const double* const* n, const double* l, int r) {
  for (int i = 0; i < 4; ++i) t[i][r] /= l[i];
  const __m256d w =
      opaque256(_mm256_set_pd(opaque(t[3][r] * n[3][r]), opaque(t[2][r] * n[2][r]),
                              opaque(t[1][r] * n[1][r]), opaque(t[0][r] * n[0][r])));
  return _mm256_add_pd(sums, w);
}

// Groups of four visits, eight classes of each at a time: the divisions and
// products eight wide, the sums one lane per visit (as in the AVX2 build,
// which forms the link sums the same way), four classes after four classes,
// so that each visit's sums stay in order. The groups' chains of additions
// do not wait for each other.
CORVATH_AVX512 inline void exact_weights_avx512(const PendingWeight* pending, int J) {
  constexpr int G = kWeightGroups;
  double* t[4 * G];
  const double* n[4 * G];
  for (int i = 0; i < 4 * G; ++i) {
    t[i] = pending[i].terms;
    n[i] = pending[i].prior;
  }
  __m256d links[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) links[g] = _mm256_setzero_pd();
  int k = 0;
  for (; k + 3 < J; k += 4) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) links[g] = add_link_terms4(links[g], t + 4 * g, k);
  }
  for (int r = k; r < J; ++r) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      double* const* q = t + 4 * g;
      links[g] =
          _mm256_add_pd(links[g], _mm256_set_pd(q[3][r], q[2][r], q[1][r], q[0][r]));
    }
  }
  alignas(32) double l[4 * G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_store_pd(l + 4 * g, opaque256(links[g]));
  __m256d sums[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) sums[g] = _mm256_setzero_pd();
  k = 0;
  for (; k + 7 < J; k += 8) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      sums[g] = add_products8(sums[g], t + 4 * g, n + 4 * g, l + 4 * g, k);
  }
  for (; k + 3 < J; k += 4) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      sums[g] = add_products4(sums[g], t + 4 * g, n + 4 * g, l + 4 * g, k);
  }
  for (int r = k; r < J; ++r) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      sums[g] = add_product1(sums[g], t + 4 * g, n + 4 * g, l + 4 * g, r);
  }
  alignas(32) double s[4 * G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_store_pd(s + 4 * g, opaque256(sums[g]));
  for (int i = 0; i < 4 * G; ++i) {
    const PendingWeight& v = pending[i];
    *v.cell = opaque(v.terms[v.pos] * v.prior[v.pos]) / s[i];
  }
}

// The class search of visit.h's sure_class_wide, without a branch on the
// classes: the running sums of the block sums eight at a time (doubling
// steps in each vector), the block where they pass u x total counted, then
// the running sums inside that block the same way. Every running sum here is
// of non-negative terms, formed in some order, so the margins of the search
// hold; `block_sums` is overwritten with the running sums.
CORVATH_AVX512 inline __m512d running_sums8(__m512d x) {
  const __m512i by1 = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
  const __m512i by2 = _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0);
  const __m512i by4 = _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0);
  x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xFE, by1, x));
  x = _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xFC, by2, x));
  return _mm512_add_pd(x, _mm512_maskz_permutexvar_pd(0xF0, by4, x));
}

CORVATH_AVX512 inline int sure_class_avx512(double* block_sums, const double* A,
                                            const double* n, int J, double u,
                                            double link_sum) {
  const int blocks = search_blocks(J);
  const __m512i last = _mm512_set1_epi64(7);
  __m512d carry = _mm512_setzero_pd();
  for (int b = 0; b < blocks; b += 8) {
    const __mmask8 m =
        blocks - b >= 8 ? 0xFF : static_cast<__mmask8>((1u << (blocks - b)) - 1);
    const __m512d r =
        _mm512_add_pd(running_sums8(_mm512_maskz_loadu_pd(m, block_sums + b)), carry);
    _mm512_mask_storeu_pd(block_sums + b, m, r);
    carry = _mm512_maskz_permutexvar_pd(0xFF, last, r);
  }
  const double total = block_sums[blocks - 1];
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
        m, _mm512_maskz_loadu_pd(m, block_sums + v), at8, _CMP_LE_OQ));
  }
  if (b >= blocks) return -1;
  const int k0 = b * kSearchBlock;
  const int in_block = J - k0 < kSearchBlock ? J - k0 : kSearchBlock;
  const __mmask8 m = static_cast<__mmask8>((1u << in_block) - 1);
  const double before = b > 0 ? block_sums[b - 1] : 0.0;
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
