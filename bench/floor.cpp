// The floor for the benchmark: the fastest plain loop we can write for the
// result of corvath(), with none of the package's obligations. It assumes
// what bench/run.R passes (double vectors, a J x J double `links` of finite
// non-negative weights, a double `priors` of at least J rows and I columns
// of finite positive weights), so it has no checks, no failure paths and no
// interrupt polling. From the same rand() seed and set.seed() it returns the package's
// result list bit for bit and leaves R's generator where the package does.
//
// What makes it fast:
// - Compact state: one code per item (its class, plus J while it has not
//   moved: an unmoved item's beta column is the link column + 0.0, a moved
//   one's the link column itself; the two differ only where links hold -0.0,
//   so without one the codes are plain classes). z and beta are written once,
//   after the last sweep.
// - Each item's prior column is scaled once, before the sweeps, into the
//   storage of beta.
// - No call inside a sweep: the shuffle comes first, then the sweep's uniforms
//   are drawn in a block (nothing can fail, so both generators end where the
//   package leaves them), so the link sums stay in registers for the whole
//   sweep. For J = 4 and 8 the visit is compiled for that J.
// - The next visit waits only for the class drawn, and the floor finds it by
//   a short path: the first running sum of (link term x prior) above u times
//   their total, summed as a tree and without a division. A margin test,
//   wider than the rounding of either way of summing, proves that class is
//   the exact draw's; when it cannot, the exact draw decides. The exact weight
//   of the drawn class (single left-to-right sums, exact divisions) is formed
//   off that path, for many visits side by side.
// - Exact divisions two at a time with SSE2, four with AVX where the
//   processor has it; prefetch of the items a few visits ahead.
#include <R.h>
#include <R_ext/Random.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <emmintrin.h>

#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Index = std::ptrdiff_t;

constexpr int kAhead = 8;  // prefetch distance, in visits

// R's runif(0, 1) without its checks: unif_rand() until inside (0, 1), and
// 0 + 1 * u is u.
inline double uniform01() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

// A sweep's shuffle: for k = 1 .. I-1, exchange entries k and rand() % (k + 1).
inline void shuffle(int* order, int I) {
  for (int k = 1; k < I; ++k) {
    const int j = std::rand() % (k + 1);
    const int t = order[k];
    order[k] = order[j];
    order[j] = t;
  }
}

inline double lo(__m128d x) { return _mm_cvtsd_f64(x); }
inline double hi(__m128d x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }

// The draw of the package from link terms P (J entries) and a scaled prior:
// Prob = P / L with L their left-to-right sum, weights Prob x prior scaled by
// their left-to-right sum S, and the first class whose running sum exceeds u
// (rounding past the end: the last class with a weight above zero). Writes
// Prob and the scaled weights when asked; returns the class and, in q, its
// scaled weight.
int exact_draw(const double* P, const double* prior, int J, double u, double& q,
               double* Prob_out, double* weights_out) {
  std::vector<double> w(J);
  double L = 0.0;
  for (int k = 0; k < J; ++k) L += P[k];
  double S = 0.0;
  for (int k = 0; k < J; ++k) {
    const double p = P[k] / L;
    if (Prob_out) Prob_out[k] = p;
    w[k] = p * prior[k];
    S += w[k];
  }
  for (int k = 0; k < J; ++k) w[k] /= S;
  if (weights_out) std::memcpy(weights_out, w.data(), sizeof(double) * J);
  double acc = 0.0;
  for (int k = 0; k < J; ++k) {
    acc += w[k];
    if (acc > u) {
      q = w[k];
      return k;
    }
  }
  int a = J - 1;
  while (a > 0 && !(w[a] > 0.0)) --a;
  q = w[a];
  return a;
}

// The short path to the class. With e = P x prior (all positive here) and
// E_k their real running sums, the exact draw's running sums are E_k / E_J to
// within (2J + 5) units of rounding, and a sum of k + 1 of the e in any order
// is within k + 1 units of E_k relatively. So when the running sums c of the
// short path lie below and above u T (T their total) by more than `margin`
// on either side of the class found, the real running sums lie on the same
// sides of u by more than the exact draw's rounding, and the exact draw finds
// the same class. The margin is over twice what that needs.
inline double margin_of(int J, double T) { return T * (8.0 * J + 64.0) * (DBL_EPSILON / 2); }

// ---- Few classes: the visit compiled for J --------------------------------

constexpr int kChunk = 256;  // visits per chunk

// The exact weight of the class drawn at one visit, from its link terms P:
// Prob = P / L with L their left-to-right sum, weights Prob x prior, their
// left-to-right sum S, and the drawn class's weight over S.
template <int J>
inline __attribute__((always_inline)) double exact_weight(const double* P, const double* prior,
                                                          int drawn) {
  constexpr int H = J / 2;
  double L = 0.0;
#pragma GCC unroll 16
  for (int k = 0; k < J; ++k) L += P[k];
  const __m128d Lv = _mm_set1_pd(L);
  alignas(16) double w[J];
  double S = 0.0;
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
    const __m128d x = _mm_mul_pd(_mm_div_pd(_mm_load_pd(P + 2 * h), Lv),
                                 _mm_loadu_pd(prior + 2 * h));
    _mm_store_pd(w + 2 * h, x);
    S += lo(x);
    S += hi(x);
  }
  return w[drawn] / S;
}

// Runs positions [0, count) of a sweep in chunks. Each visit follows the
// chain from one visit's support to the next: the link terms, the class by
// the short path, the move; `support` stays in registers. The exact weight
// of each drawn class is formed one chunk later, from the link terms kept,
// one visit of the previous chunk with every visit of this one: those do not
// wait for each other, so they fill the time the chain leaves idle.
template <int J>
__attribute__((noinline)) void sweep_fixed(const double* links, const double* columns,
                                           const double* scaled, std::int32_t* codes,
                                           const int* order, const double* uniforms,
                                           double* weight_column, Index count, Index I,
                                           double* support_io) {
  static_assert(J % 2 == 0, "pairs");
  constexpr int H = J / 2;
  alignas(16) double kept[2][kChunk * J];
  int drawn[2][kChunk];
  int item_of[2][kChunk];
  int half = 0, before = 0;  // the chunk being filled; the previous one's size
  __m128d sup[H];
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) sup[h] = _mm_loadu_pd(support_io + 2 * h);
  const __m128d one = _mm_set1_pd(1.0);
  auto finish = [&](int from, int to) {
    const int prev = half ^ 1;
    for (int i = from; i < to; ++i) {
      const int item = item_of[prev][i];
      weight_column[item] = exact_weight<J>(kept[prev] + J * i,
                                            scaled + static_cast<Index>(J) * item,
                                            drawn[prev][i]);
    }
  };
  for (Index base = 0; base < count; base += kChunk) {
    const int n = static_cast<int>(count - base < kChunk ? count - base : kChunk);
    const int prev = half ^ 1;
    for (int i = 0; i < n; ++i) {
      const Index p = base + i;
      if (p + kAhead < I) {
        const int ahead = order[p + kAhead];
        __builtin_prefetch(codes + ahead, 1);
        __builtin_prefetch(scaled + static_cast<Index>(J) * ahead, 0);
      }
      const int item = order[p];
      const std::int32_t code = codes[item];
      const double* own = columns + static_cast<Index>(J) * code;
      const double* prior = scaled + static_cast<Index>(J) * item;
      const double u = uniforms[p];
      double* P_kept = kept[half] + J * i;
      __m128d bm[H], P[H], c[H];
      __m128d run = _mm_setzero_pd();
#pragma GCC unroll 16
      for (int h = 0; h < H; ++h) {
        bm[h] = _mm_sub_pd(sup[h], _mm_loadu_pd(own + 2 * h));
        P[h] = _mm_add_pd(bm[h], one);
        _mm_store_pd(P_kept + 2 * h, P[h]);
        // Running sums of e = P x prior as a tree: (e0, e0 + e1) plus the
        // total of the pairs before.
        const __m128d e = _mm_mul_pd(P[h], _mm_loadu_pd(prior + 2 * h));
        c[h] = _mm_add_pd(run, _mm_add_pd(e, _mm_unpacklo_pd(_mm_setzero_pd(), e)));
        run = _mm_unpackhi_pd(c[h], c[h]);
      }
      const double T = hi(c[H - 1]);
      const double t = u * T;
      const double margin = margin_of(J, T);
      const __m128d tv = _mm_set1_pd(t);
      const __m128d upper = _mm_set1_pd(t + margin), lower = _mm_set1_pd(t - margin);
      // One bit per class whose running sum is above t, and the same for
      // t + margin and t - margin: the class is sure when no running sum
      // falls between the two, and some lies above.
      unsigned above = 0, above_upper = 0, above_lower = 0;
#pragma GCC unroll 16
      for (int h = 0; h < H; ++h) {
        above |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(c[h], tv))) << (2 * h);
        above_upper |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(c[h], upper)))
                       << (2 * h);
        above_lower |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpge_pd(c[h], lower)))
                       << (2 * h);
      }
      int pos = above ? __builtin_ctz(above) : J - 1;
      const bool sure = above_upper == above_lower && above_upper != 0;
      if (__builtin_expect(!sure, 0)) {
        __asm__ volatile("");
        double q;
        pos = exact_draw(P_kept, prior, J, u, q, nullptr, nullptr);
      }
      const int old = code >= J ? code - J : code;
      const bool moves = pos != old;
      const double* moved = links + static_cast<Index>(J) * pos;
      const __m128d keep = _mm_castsi128_pd(_mm_set1_epi64x(moves ? 0 : -1));
#pragma GCC unroll 16
      for (int h = 0; h < H; ++h) {
        const __m128d updated = _mm_add_pd(bm[h], _mm_loadu_pd(moved + 2 * h));
        sup[h] = _mm_or_pd(_mm_and_pd(keep, sup[h]), _mm_andnot_pd(keep, updated));
      }
      codes[item] = moves ? pos : code;
      drawn[half][i] = pos;
      item_of[half][i] = item;
      if (i < before) {
        const int earlier = item_of[prev][i];
        weight_column[earlier] = exact_weight<J>(kept[prev] + J * i,
                                                 scaled + static_cast<Index>(J) * earlier,
                                                 drawn[prev][i]);
      }
    }
    finish(n, before);
    before = n;
    half ^= 1;
  }
  finish(0, before);
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) _mm_storeu_pd(support_io + 2 * h, sup[h]);
}

// ---- Any number of classes -------------------------------------------------

// Visits between the two passes, for J classes: the kept link terms fill
// about 128 KB.
inline int chunk_for(int J) {
  const int n = 16384 / J;
  return n < 4 ? 4 : (n > 256 ? 256 : n) & ~3;
}

struct Scratch {
  std::vector<double> kept;     // chunk x J link terms
  std::vector<double> blocks;   // block sums of the visit
  std::vector<int> drawn;       // chunk
  explicit Scratch(int J)
      : kept(static_cast<std::size_t>(chunk_for(J)) * J), blocks((J + 7) / 8),
        drawn(chunk_for(J)) {}
};

constexpr int kBlock = 8;

// Vectors of W doubles (GCC's vector extension, unaligned): W = 2 is SSE2,
// W = 4 is AVX where the processor has it. Every operation on them is the
// IEEE operation on each element, so either width gives the same bits.
// (The AVX functions inline every helper that takes or returns a V4, so the
// ABI note GCC gives for them does not apply.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));

template <typename V>
inline __attribute__((always_inline)) V load(const double* p) {
  V x;
  __builtin_memcpy(&x, p, sizeof x);
  return x;
}
template <typename V>
inline __attribute__((always_inline)) void store(double* p, const V& x) {
  __builtin_memcpy(p, &x, sizeof x);
}

// The same two passes with the state in memory. The short path finds the
// block of eight classes whose running sum passes u T, then the class in it.
template <typename V>
inline __attribute__((always_inline)) void sweep_wide(
    int J, const double* links, const double* columns, const double* scaled,
    std::int32_t* codes, const int* order, const double* uniforms, double* weight_column,
    Index count, Index I, double* support, Scratch& s) {
  constexpr int W = sizeof(V) / sizeof(double);
  const int chunk = chunk_for(J);
  const int nb = (J + kBlock - 1) / kBlock;
  double* blocks = s.blocks.data();
  const int Jw = J - J % W;  // the classes done W at a time
  for (Index base = 0; base < count; base += chunk) {
    const int n = static_cast<int>(count - base < chunk ? count - base : chunk);
    for (int i = 0; i < n; ++i) {
      const Index p = base + i;
      if (p + kAhead < I) {
        const int ahead = order[p + kAhead];
        __builtin_prefetch(codes + ahead, 1);
        const double* next = scaled + static_cast<Index>(J) * ahead;
        for (int k = 0; k < J; k += 8) __builtin_prefetch(next + k, 0);
      }
      const int item = order[p];
      const std::int32_t code = codes[item];
      const double* own = columns + static_cast<Index>(J) * code;
      const double* prior = scaled + static_cast<Index>(J) * item;
      const double u = uniforms[p];
      double* P = s.kept.data() + static_cast<Index>(J) * i;

      // Link terms, and the sums of e = P x prior by blocks.
      double T = 0.0;
      for (int b = 0; b < nb; ++b) {
        const int from = b * kBlock;
        const int to = from + kBlock < J ? from + kBlock : J;
        V acc = {};
        int k = from;
        for (; k + W <= to; k += W) {
          const V x = load<V>(support + k) - load<V>(own + k) + 1.0;
          store<V>(P + k, x);
          acc += x * load<V>(prior + k);
        }
        double sum = 0.0;
        for (int l = 0; l < W; ++l) sum += acc[l];
        for (; k < to; ++k) {
          P[k] = support[k] - own[k] + 1.0;
          sum += P[k] * prior[k];
        }
        blocks[b] = sum;
        T += sum;
      }
      const double t = u * T;
      double run = 0.0;
      int b = 0;
      while (b < nb - 1 && run + blocks[b] <= t) run += blocks[b++];
      double below = b == 0 ? -HUGE_VAL : run;
      int pos = -1;
      double at = 0.0;
      const int to = (b + 1) * kBlock < J ? (b + 1) * kBlock : J;
      for (int k = b * kBlock; k < to; ++k) {
        const double c = run + P[k] * prior[k];
        if (c > t) {
          pos = k;
          at = c;
          break;
        }
        run = c;
        below = c;
      }
      const double margin = margin_of(J, T);
      const bool sure = pos >= 0 && at - t > margin && t - below > margin;
      if (__builtin_expect(!sure, 0)) {
        double q;
        pos = exact_draw(P, prior, J, u, q, nullptr, nullptr);
      }
      const int old = code >= J ? code - J : code;
      if (pos != old) {
        const double* moved = links + static_cast<Index>(J) * pos;
        int k = 0;
        for (; k < Jw; k += W) {
          store<V>(support + k, (load<V>(support + k) - load<V>(own + k)) + load<V>(moved + k));
        }
        for (; k < J; ++k) support[k] = (support[k] - own[k]) + moved[k];
        codes[item] = pos;
      }
      s.drawn[i] = pos;
    }

    // The exact weights, four visits at a time so that their left-to-right
    // sums run side by side.
    int i = 0;
    for (; i + 3 < n; i += 4) {
      const double* Pv[4];
      const double* pr[4];
      for (int g = 0; g < 4; ++g) {
        Pv[g] = s.kept.data() + static_cast<Index>(J) * (i + g);
        pr[g] = scaled + static_cast<Index>(J) * order[base + i + g];
      }
      double L0 = 0.0, L1 = 0.0, L2 = 0.0, L3 = 0.0;
      for (int k = 0; k < J; ++k) {
        L0 += Pv[0][k];
        L1 += Pv[1][k];
        L2 += Pv[2][k];
        L3 += Pv[3][k];
      }
      double S0 = 0.0, S1 = 0.0, S2 = 0.0, S3 = 0.0;
      int k = 0;
      for (; k < Jw; k += W) {
        const V x0 = load<V>(Pv[0] + k) / L0 * load<V>(pr[0] + k);
        const V x1 = load<V>(Pv[1] + k) / L1 * load<V>(pr[1] + k);
        const V x2 = load<V>(Pv[2] + k) / L2 * load<V>(pr[2] + k);
        const V x3 = load<V>(Pv[3] + k) / L3 * load<V>(pr[3] + k);
#pragma GCC unroll 4
        for (int l = 0; l < W; ++l) {
          S0 += x0[l];
          S1 += x1[l];
          S2 += x2[l];
          S3 += x3[l];
        }
      }
      for (; k < J; ++k) {
        S0 += Pv[0][k] / L0 * pr[0][k];
        S1 += Pv[1][k] / L1 * pr[1][k];
        S2 += Pv[2][k] / L2 * pr[2][k];
        S3 += Pv[3][k] / L3 * pr[3][k];
      }
      const double L[4] = {L0, L1, L2, L3};
      const double S[4] = {S0, S1, S2, S3};
      for (int g = 0; g < 4; ++g) {
        const int a = s.drawn[i + g];
        weight_column[order[base + i + g]] = Pv[g][a] / L[g] * pr[g][a] / S[g];
      }
    }
    for (; i < n; ++i) {
      const double* Pi = s.kept.data() + static_cast<Index>(J) * i;
      const double* pr = scaled + static_cast<Index>(J) * order[base + i];
      double L = 0.0;
      for (int k = 0; k < J; ++k) L += Pi[k];
      double S = 0.0;
      for (int k = 0; k < J; ++k) S += Pi[k] / L * pr[k];
      const int a = s.drawn[i];
      weight_column[order[base + i]] = Pi[a] / L * pr[a] / S;
    }
  }
}

__attribute__((noinline)) void sweep_sse2(int J, const double* links, const double* columns,
                                          const double* scaled, std::int32_t* codes,
                                          const int* order, const double* uniforms,
                                          double* weight_column, Index count, Index I,
                                          double* support, Scratch& s) {
  sweep_wide<V2>(J, links, columns, scaled, codes, order, uniforms, weight_column, count, I,
                 support, s);
}

__attribute__((noinline, target("avx"))) void sweep_avx(
    int J, const double* links, const double* columns, const double* scaled,
    std::int32_t* codes, const int* order, const double* uniforms, double* weight_column,
    Index count, Index I, double* support, Scratch& s) {
  sweep_wide<V4>(J, links, columns, scaled, codes, order, uniforms, weight_column, count, I,
                 support, s);
}

void sweep_any(int J, const double* links, const double* columns, const double* scaled,
               std::int32_t* codes, const int* order, const double* uniforms,
               double* weight_column, Index count, Index I, double* support, Scratch& s) {
  static const bool avx = __builtin_cpu_supports("avx");
  (avx ? sweep_avx : sweep_sse2)(J, links, columns, scaled, codes, order, uniforms,
                                 weight_column, count, I, support, s);
}

}  // namespace

extern "C" {

// Seeds the C runtime's rand(), which the package shares with this library.
SEXP floor_srand(SEXP seed) {
  std::srand(static_cast<unsigned int>(Rf_asInteger(seed)));
  return R_NilValue;
}

// The next n values of rand(): where a call left the generator.
SEXP floor_next_rand(SEXP n_) {
  const int n = Rf_asInteger(n_);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  for (int i = 0; i < n; ++i) INTEGER(out)[i] = std::rand();
  UNPROTECT(1);
  return out;
}

SEXP floor_corvath(SEXP items, SEXP classes, SEXP nsweeps_, SEXP links_, SEXP priors_) {
  const int I = Rf_length(items);
  const int J = Rf_length(classes);
  const int nsweeps = Rf_asInteger(nsweeps_);
  const int m = Rf_nrows(priors_);
  const double* priors = REAL(priors_);
  const Index JJ = static_cast<Index>(J) * J;

  GetRNGstate();

  // links with column 0 cleared, then the initial columns links + 0.0, which
  // differ only where links hold -0.0.
  std::vector<double> columns(2 * JJ);
  std::memcpy(columns.data(), REAL(links_), sizeof(double) * JJ);
  std::fill(columns.begin(), columns.begin() + J, 0.0);
  bool differ = false;
  for (Index i = 0; i < JJ; ++i) {
    columns[JJ + i] = columns[i] + 0.0;
    differ = differ || std::signbit(columns[i]);
  }
  const int unmoved = differ ? J : 0;  // code offset of an unmoved item
  const double* links = columns.data();

  SEXP limite_ = PROTECT(Rf_allocVector(REALSXP, I));
  double* limite = REAL(limite_);
  std::vector<std::int32_t> codes(I);
  std::vector<int> order(I);
  for (int q = 0; q < I; ++q) {
    codes[q] = std::rand() % J + unmoved;
    order[q] = q;
  }
  std::vector<double> support(J + 1, 0.0);
  for (int q = 0; q < I; ++q) {
    const double* col = links + static_cast<Index>(J) * codes[q];
    for (int r = 0; r < J; ++r) support[r] += col[r];
  }

  SEXP z_ = PROTECT(Rf_allocMatrix(REALSXP, J, I));
  SEXP beta_ = PROTECT(Rf_allocMatrix(REALSXP, J, I));
  SEXP prob_table_ = PROTECT(Rf_allocMatrix(REALSXP, I, nsweeps));
  SEXP class_table_ = PROTECT(Rf_allocMatrix(REALSXP, I, nsweeps));
  SEXP n_ = PROTECT(Rf_allocVector(REALSXP, nsweeps > 0 ? m : J));
  SEXP betaM_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  SEXP betaP_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  SEXP Prob_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  double* beta = REAL(beta_);
  double* prob_table = REAL(prob_table_);
  double* class_table = REAL(class_table_);
  int l2 = NA_INTEGER, oldval = NA_INTEGER, pos = NA_INTEGER;

  if (nsweeps > 0) {
    // Scaled prior columns, in beta's storage until beta is written.
    double* scaled = beta;
    for (int q = 0; q < I; ++q) {
      const double* col = priors + static_cast<Index>(m) * q;
      double sum = 0.0;
      for (int r = 0; r < m; ++r) sum += col[r];
      double* out = scaled + static_cast<Index>(J) * q;
      for (int r = 0; r < J; ++r) out[r] = col[r] / sum;
    }
    std::vector<double> uniforms(I);
    Scratch scratch(J);
    for (int sweep = 0; sweep < nsweeps; ++sweep) {
      shuffle(order.data(), I);
      for (int p = 0; p < I; ++p) uniforms[p] = uniform01();
      double* weight_column = prob_table + static_cast<Index>(I) * sweep;
      const bool last = sweep == nsweeps - 1;
      const Index count = last ? I - 1 : I;
      if (J == 4) {
        sweep_fixed<4>(links, links, scaled, codes.data(), order.data(), uniforms.data(),
                       weight_column, count, I, support.data());
      } else if (J == 8) {
        sweep_fixed<8>(links, links, scaled, codes.data(), order.data(), uniforms.data(),
                       weight_column, count, I, support.data());
      } else {
        sweep_any(J, links, links, scaled, codes.data(), order.data(), uniforms.data(),
                  weight_column, count, I, support.data(), scratch);
      }
      if (last) {
        // The last visit, with every vector the result list returns.
        const int item = order[I - 1];
        const std::int32_t code = codes[item];
        const double* own = links + static_cast<Index>(J) * code;
        double* betaM = REAL(betaM_);
        std::vector<double> P(J);
        for (int k = 0; k < J; ++k) {
          betaM[k] = support[k] - own[k];
          P[k] = betaM[k] + 1.0;
        }
        double q;
        const int a = exact_draw(P.data(), scaled + static_cast<Index>(J) * item, J,
                                 uniforms[I - 1], q, REAL(Prob_), REAL(betaP_));
        const int old = code >= J ? code - J : code;
        if (a != old) {
          for (int k = 0; k < J; ++k) support[k] = betaM[k] + links[static_cast<Index>(J) * a + k];
          codes[item] = a;
        }
        weight_column[item] = q;
        l2 = item;
        oldval = old;
        pos = a + 1;
      }
      double* class_column = class_table + static_cast<Index>(I) * sweep;
      for (int q = 0; q < I; ++q) {
        const int c = codes[q];
        class_column[q] = (c >= J ? c - J : c) + 1;
      }
    }
    // n: the last visited item's prior column scaled to sum 1, all m rows.
    const double* col = priors + static_cast<Index>(m) * l2;
    double sum = 0.0;
    for (int r = 0; r < m; ++r) sum += col[r];
    double* n = REAL(n_);
    for (int r = 0; r < m; ++r) n[r] = col[r] / sum;
  } else {
    std::memset(REAL(n_), 0, sizeof(double) * J);
    std::memcpy(REAL(betaM_), REAL(classes), sizeof(double) * J);
    std::memcpy(REAL(betaP_), REAL(classes), sizeof(double) * J);
    std::memcpy(REAL(Prob_), REAL(classes), sizeof(double) * J);
  }

  PutRNGstate();

  // z and beta from the codes, and the last order.
  double* z = REAL(z_);
  for (int q = 0; q < I; ++q) {
    double* zc = z + static_cast<Index>(J) * q;
    std::memset(zc, 0, sizeof(double) * J);
    const int c = codes[q];
    zc[c >= J ? c - J : c] = 1.0;
    std::memcpy(beta + static_cast<Index>(J) * q, links + static_cast<Index>(J) * c,
                sizeof(double) * J);
    limite[q] = order[q];
  }

  const char* names[] = {"beta", "l2",    "z",     "oldval", "pos",        "limite",
                         "n",    "betaM", "betaP", "Prob",   "prob_table", "class_table"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 12));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 12));
  for (int i = 0; i < 12; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(out, 0, beta_);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(l2));
  SET_VECTOR_ELT(out, 2, z_);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(oldval));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(pos));
  SET_VECTOR_ELT(out, 5, limite_);
  SET_VECTOR_ELT(out, 6, n_);
  SET_VECTOR_ELT(out, 7, betaM_);
  SET_VECTOR_ELT(out, 8, betaP_);
  SET_VECTOR_ELT(out, 9, Prob_);
  SET_VECTOR_ELT(out, 10, prob_table_);
  SET_VECTOR_ELT(out, 11, class_table_);
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(11);
  return out;
}

// The limit: the shuffle (rand() per position, the exchange) and the uniform
// draws (Rf_runif per visit) of nsweeps sweeps over `items`, and nothing else.
SEXP floor_limit(SEXP items, SEXP nsweeps_) {
  const int I = Rf_length(items);
  const int nsweeps = Rf_asInteger(nsweeps_);
  std::vector<int> order(I);
  for (int q = 0; q < I; ++q) order[q] = q;
  GetRNGstate();
  double total = 0.0;
  for (int sweep = 0; sweep < nsweeps; ++sweep) {
    shuffle(order.data(), I);
    for (int p = 0; p < I; ++p) total += Rf_runif(0.0, 1.0);
  }
  PutRNGstate();
  return Rf_ScalarReal(total + order[0]);
}

}  // extern "C"
