// The visit of an item with at most sixteen classes in AVX-512: every class
// in one vector (two from nine classes on), so that the link terms, the
// class search, the move and the weight of the drawn class take a few
// instructions each where the SSE2 build takes one or two per class. The
// bits are those of the SSE2 build: each entry is its own IEEE operation
// (subtraction, addition, product, division), products are put out of the
// compiler's reach before they are added (AVX-512 brings FMA with it), and
// the sums whose order matters (the link sum, the sum of the weights) are one
// pass in class order, lane after lane. Only the running sums of the class search, which it checks with a
// margin, are formed by doubling steps.
#ifndef CORVATH_CORE_FEW_AVX512_H
#define CORVATH_CORE_FEW_AVX512_H

#include <cstdint>

#include "core/sampler/exact.h"
#include "core/sampler/kernels.h"

namespace corvathlib {
namespace core {

#if CORVATH_HAVE_AVX2_KERNELS

// The first kJ entries of p (kJ <= 8); the others read as zero. With 2, 4 or
// 8 classes the entries are read with one plain load of that width, so that
// a store of the same width forwards to it (a masked store does not).
template <int kJ>
CORVATH_AVX512 inline __attribute__((always_inline)) __m512d few_load(const double* p) {
  if (kJ == 8) return _mm512_loadu_pd(p);
  // A load into the low half clears the rest (GCC's casts from the halves
  // warn of an undefined upper part, and the stores below likewise).
  __m512d x;
  if (kJ == 4) {
    __asm__("vmovupd %1, %t0" : "=x"(x) : "m"(*reinterpret_cast<const double(*)[4]>(p)));
    return x;
  }
  if (kJ == 2) {
    __asm__("vmovupd %1, %x0" : "=x"(x) : "m"(*reinterpret_cast<const double(*)[2]>(p)));
    return x;
  }
  return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << kJ) - 1), p);
}

template <int kJ>
CORVATH_AVX512 inline __attribute__((always_inline)) void few_store(double* p,
                                                                    __m512d x) {
  if (kJ == 8) {
    _mm512_storeu_pd(p, x);
  } else if (kJ == 4) {
    __asm__("vmovupd %t1, %0" : "=m"(*reinterpret_cast<double(*)[4]>(p)) : "x"(x));
  } else if (kJ == 2) {
    __asm__("vmovupd %x1, %0" : "=m"(*reinterpret_cast<double(*)[2]>(p)) : "x"(x));
  } else {
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << kJ) - 1), x);
  }
}

// The second vector of support, its first kN entries: as few_load and
// few_store, but one entry is a plain scalar load and store, so that what a
// visit stores the next visit's load takes straight from the store (a
// masked store feeds no load, which then waits for the cache). Building the
// other widths from pieces costs more in shuffles than it saves.
template <int kN>
CORVATH_AVX512 inline __attribute__((always_inline)) __m512d few_load_support(
    const double* p) {
  if (kN != 1) return few_load<kN>(p);
  __m512d x;
  __asm__("vmovsd %1, %x0" : "=x"(x) : "m"(*p));
  return x;
}

template <int kN>
CORVATH_AVX512 inline __attribute__((always_inline)) void few_store_support(double* p,
                                                                            __m512d x) {
  if (kN != 1) return few_store<kN>(p, x);
  __asm__("vmovsd %x1, %0" : "=m"(*p) : "x"(x));
}

// `sum` plus the first kJ lanes of x, lane 0 first, in registers.
template <int kJ>
CORVATH_AVX512 inline __attribute__((always_inline)) double few_lanes_sum_from(
    double sum, __m512d x) {
#pragma GCC unroll 8
  for (int k = 0; k < kJ; ++k) sum = opaque(sum + x[k]);
  return sum;
}

// The sum of the first kJ lanes of x, from 0.0.
template <int kJ>
CORVATH_AVX512 inline __attribute__((always_inline)) double few_lanes_sum(__m512d x) {
  return few_lanes_sum_from<kJ>(0.0, x);
}

// The running sums of the first kJ lanes of x: shifts by 1, 2 and 4 lanes,
// each added, as many as kJ lanes need.
template <int kJ>
CORVATH_AVX512 inline __attribute__((always_inline)) __m512d few_running(__m512d x) {
  x = _mm512_add_pd(
      x, _mm512_maskz_permutexvar_pd(0xFE, _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0), x));
  if (kJ > 2) {
    x = _mm512_add_pd(
        x, _mm512_maskz_permutexvar_pd(0xFC, _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0), x));
  }
  if (kJ > 4) {
    x = _mm512_add_pd(
        x, _mm512_maskz_permutexvar_pd(0xF0, _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0), x));
  }
  return x;
}

// Before the visit's uniform: betaM = support - own, the link term
// P = betaM + 1, and the link sum in class order.
template <int kJ>
CORVATH_AVX512 __attribute__((noinline)) double few_link_terms_avx512(
    const double* support, const double* own, double* betaM, double* P) {
  const __m512d m = _mm512_sub_pd(few_load<kJ>(support), few_load<kJ>(own));
  few_store<kJ>(betaM, m);
  const __m512d p = _mm512_add_pd(m, _mm512_set1_pd(1.0));
  few_store<kJ>(P, p);
  return few_lanes_sum<kJ>(p);
}

// After the uniform: the class the exact draw gives, found as visit.h's
// sure_class finds it (the link terms formed again from support, their
// products with the prior, running sums of those against u x total with the
// same margins), or -1 when the search cannot tell, which leaves everything
// as it was. Once it tells, the move: support becomes betaM plus the link
// column of the class drawn when that differs from `old_class`. When
// `weight` is not null, it receives the drawn class's exact weight, and P
// the link term scaled by `link_sum`.
template <int kJ>
CORVATH_AVX512 __attribute__((noinline)) int few_draw_avx512(
    double* support, const double* own, const double* prior, const double* links,
    int old_class, double above_u, double below_u, double link_sum, double* P,
    double* weight) {
  constexpr __mmask8 all = static_cast<__mmask8>((1u << kJ) - 1);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d s = few_load<kJ>(support);
  const __m512d m = _mm512_sub_pd(s, few_load<kJ>(own));
  const __m512d p = _mm512_add_pd(m, one);
  const __m512d n = few_load<kJ>(prior);
  const __m512d t = opaque512(_mm512_mul_pd(p, n));
  const bool usable = (_mm512_cmp_pd_mask(t, zero, _CMP_GE_OQ) & all) == all;
  const __m512d running = few_running<kJ>(t);
  const __m512d total =
      _mm512_maskz_permutexvar_pd(0xFF, _mm512_set1_epi64(kJ - 1), running);
  if (!usable || !sure_draw_in_range(_mm512_cvtsd_f64(total), link_sum)) return -1;
  const __mmask8 above =
      _mm512_cmp_pd_mask(running, _mm512_mul_pd(total, _mm512_set1_pd(above_u)),
                         _CMP_GT_OQ) &
      all;
  const __mmask8 below = _mm512_cmp_pd_mask(
      running, _mm512_mul_pd(total, _mm512_set1_pd(below_u)), _CMP_LT_OQ);
  if (above == 0) return -1;
  const int pos = __builtin_ctz(above);
  const unsigned before = (1u << pos) - 1;
  if ((below & before) != before) return -1;

  const __m512d updated = _mm512_add_pd(m, few_load<kJ>(links + kJ * pos));
  const __mmask8 moves = pos != old_class ? 0xFF : 0;
  few_store<kJ>(support, _mm512_mask_blend_pd(moves, s, updated));
  if (weight) {
    const __m512d q = _mm512_div_pd(p, _mm512_set1_pd(link_sum));
    few_store<kJ>(P, q);
    const __m512d w = opaque512(_mm512_mul_pd(q, n));
    const double drawn =
        _mm512_cvtsd_f64(_mm512_maskz_permutexvar_pd(0xFF, _mm512_set1_epi64(pos), w));
    *weight = drawn / few_lanes_sum<kJ>(w);
  }
  return pos;
}

// Nine to sixteen classes: two vectors, classes 0-7 in the first and the
// others in the second, its lanes past kJ - 8 reading as zero. The sums in
// order run on from the first vector's last lane into the second's first;
// the search's running sums of the second vector start from the first's
// total.
template <int kJ>
CORVATH_AVX512 __attribute__((noinline)) double few_link_terms_avx512_two(
    const double* support, const double* own, double* betaM, double* P) {
  constexpr int kHigh = kJ - 8;
  const __m512d m0 = _mm512_sub_pd(few_load<8>(support), few_load<8>(own));
  const __m512d m1 =
      _mm512_sub_pd(few_load_support<kHigh>(support + 8), few_load<kHigh>(own + 8));
  few_store<8>(betaM, m0);
  few_store<kHigh>(betaM + 8, m1);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d p0 = _mm512_add_pd(m0, one);
  const __m512d p1 = _mm512_add_pd(m1, one);
  few_store<8>(P, p0);
  few_store<kHigh>(P + 8, p1);
  return few_lanes_sum_from<kHigh>(few_lanes_sum<8>(p0), p1);
}

template <int kJ>
CORVATH_AVX512 __attribute__((noinline)) int few_draw_avx512_two(
    double* support, const double* own, const double* prior, const double* links,
    int old_class, double above_u, double below_u, double link_sum, double* P,
    double* weight) {
  constexpr int kHigh = kJ - 8;
  constexpr __mmask8 high = static_cast<__mmask8>((1u << kHigh) - 1);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d s0 = few_load<8>(support);
  const __m512d s1 = few_load_support<kHigh>(support + 8);
  const __m512d m0 = _mm512_sub_pd(s0, few_load<8>(own));
  const __m512d m1 = _mm512_sub_pd(s1, few_load<kHigh>(own + 8));
  const __m512d p0 = _mm512_add_pd(m0, one);
  const __m512d p1 = _mm512_add_pd(m1, one);
  const __m512d n0 = few_load<8>(prior);
  const __m512d n1 = few_load<kHigh>(prior + 8);
  const __m512d t0 = opaque512(_mm512_mul_pd(p0, n0));
  const __m512d t1 = opaque512(_mm512_mul_pd(p1, n1));
  const bool usable = _mm512_cmp_pd_mask(t0, zero, _CMP_GE_OQ) == 0xFF &&
                      (_mm512_cmp_pd_mask(t1, zero, _CMP_GE_OQ) & high) == high;
  // Each vector's running sums side by side; the second's then carry the
  // first's total, formed in every lane by exchanging pairs, fours and
  // halves alongside (a different order of the same terms, which the
  // margins allow), rather than read from the first's last lane after.
  const __m512d running0 = few_running<8>(t0);
  __m512d carry = _mm512_add_pd(t0, _mm512_shuffle_pd(t0, t0, 0x55));
  carry = _mm512_add_pd(carry, _mm512_maskz_permutex_pd(0xFF, carry, 0x4E));
  carry = _mm512_add_pd(carry, _mm512_maskz_shuffle_f64x2(0xFF, carry, carry, 0x4E));
  const __m512d running1 = _mm512_add_pd(few_running<8>(t1), carry);
  const __m512d total =
      _mm512_maskz_permutexvar_pd(0xFF, _mm512_set1_epi64(kHigh - 1), running1);
  if (!usable || !sure_draw_in_range(_mm512_cvtsd_f64(total), link_sum)) return -1;
  const __m512d above_at = _mm512_mul_pd(total, _mm512_set1_pd(above_u));
  const __m512d below_at = _mm512_mul_pd(total, _mm512_set1_pd(below_u));
  // One bit per class, the second vector's in the upper byte.
  const unsigned above =
      _mm512_kunpackb(_mm512_mask_cmp_pd_mask(high, running1, above_at, _CMP_GT_OQ),
                      _mm512_cmp_pd_mask(running0, above_at, _CMP_GT_OQ));
  const unsigned below =
      _mm512_kunpackb(_mm512_cmp_pd_mask(running1, below_at, _CMP_LT_OQ),
                      _mm512_cmp_pd_mask(running0, below_at, _CMP_LT_OQ));
  if (above == 0) return -1;
  const int pos = __builtin_ctz(above);
  const unsigned before = (1u << pos) - 1;
  if ((below & before) != before) return -1;

  const double* column = links + kJ * pos;
  const __mmask8 moves = pos != old_class ? 0xFF : 0;
  few_store<8>(support,
               _mm512_mask_blend_pd(moves, s0, _mm512_add_pd(m0, few_load<8>(column))));
  few_store_support<kHigh>(
      support + 8,
      _mm512_mask_blend_pd(moves, s1, _mm512_add_pd(m1, few_load<kHigh>(column + 8))));
  if (weight) {
    const __m512d ls = _mm512_set1_pd(link_sum);
    const __m512d q0 = _mm512_div_pd(p0, ls);
    const __m512d q1 = _mm512_div_pd(p1, ls);
    few_store<8>(P, q0);
    few_store<kHigh>(P + 8, q1);
    const __m512d w0 = opaque512(_mm512_mul_pd(q0, n0));
    const __m512d w1 = opaque512(_mm512_mul_pd(q1, n1));
    const double drawn =
        _mm512_cvtsd_f64(_mm512_permutex2var_pd(w0, _mm512_set1_epi64(pos), w1));
    *weight = drawn / few_lanes_sum_from<kHigh>(few_lanes_sum<8>(w0), w1);
  }
  return pos;
}

#else

// Without the AVX-512 build, the visit never calls these.
template <int kJ>
double few_link_terms_avx512(const double*, const double*, double*, double*) {
  return 0.0;
}

template <int kJ>
int few_draw_avx512(double*, const double*, const double*, const double*, int, double,
                    double, double, double*, double*) {
  return -1;
}

template <int kJ>
double few_link_terms_avx512_two(const double*, const double*, double*, double*) {
  return 0.0;
}

template <int kJ>
int few_draw_avx512_two(double*, const double*, const double*, const double*, int, double,
                        double, double, double*, double*) {
  return -1;
}

#endif

}  // namespace core
}  // namespace corvathlib

#endif
