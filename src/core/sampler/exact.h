// Arithmetic whose bits must not depend on the compiler: no fused
// multiply-add, and SSE2 pairs only where each lane is its own exact operation.
#ifndef CORVATH_CORE_EXACT_H
#define CORVATH_CORE_EXACT_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvathlib {
namespace core {

// A value the compiler must take as it is. It keeps a product from being
// fused with the addition that follows it, so the bits are the same whatever
// the compiler does with a*b + c; and it ends a running sum's life in the
// register it was formed in, so a call that follows does not push the whole
// loop's sum out to memory.
inline double opaque(double x) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile double v = x;
  x = v;
#endif
  return x;
}

#if defined(__SSE2__)
inline __m128d opaque(__m128d x) {
#if defined(__GNUC__)
  __asm__("" : "+x"(x));
#endif
  return x;
}
#endif

#if defined(__SSE2__)
inline double low(__m128d x) { return _mm_cvtsd_f64(x); }
inline double high(__m128d x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
#endif

// out[r] = a[r] + b[r] for r < n, two at a time where SSE2 is there: each
// entry is its own addition, so the bits are the same.
inline void add(const double* a, const double* b, double* out, int n) {
  int r = 0;
#if defined(__SSE2__)
  for (; r + 1 < n; r += 2) {
    _mm_storeu_pd(out + r, _mm_add_pd(_mm_loadu_pd(a + r), _mm_loadu_pd(b + r)));
  }
#endif
  for (; r < n; ++r) out[r] = a[r] + b[r];
}

// Divides w[0 .. n-1] by `sum` in place, two at a time where SSE2 is there:
// division is exact either way, so the bits are the same.
inline void divide(double* w, int n, double sum) {
  int a = 0;
#if defined(__SSE2__)
  const __m128d s = _mm_set1_pd(sum);
  for (; a + 1 < n; a += 2) _mm_storeu_pd(w + a, _mm_div_pd(_mm_loadu_pd(w + a), s));
#endif
  for (; a < n; ++a) w[a] /= sum;
}

}  // namespace core
}  // namespace corvathlib

#endif
