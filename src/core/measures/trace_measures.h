// Convergence measures of MCMC traces, as the posterior package (1.7)
// computes them (Vehtari, Gelman, Simpson, Carpenter and Buerkner 2021):
// R-hat (the larger of the rank-normalised split R-hat of the draws and of
// the draws folded about their median), the bulk and tail effective sample
// sizes, the effective sample size of the mean and the Monte Carlo standard
// error of the mean, and the parts the first two are made of. Plain arrays in, no R: a trace is n draws of each of m
// chains, chain after chain. A measure that cannot be computed is NaN.
//
// The rules are posterior's, including those that matter on short and flat
// traces: a measure is NaN when the draws it is computed on hold a
// non-finite value or are all equal (max - min below DBL_EPSILON, tested on
// the whole set of draws, not chain by chain); an effective sample size
// needs at least 3 draws per split chain; chains of 2 or 3 draws are split
// into a first-draw and a last-draw column, one row per chain, as posterior
// splits them; a single draw per chain is not split.
#ifndef CORVATH_CORE_TRACE_MEASURES_H
#define CORVATH_CORE_TRACE_MEASURES_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/sampler/exact.h"

namespace corvathlib {
namespace core {

using Index = std::ptrdiff_t;

// A measure that cannot be computed.
constexpr double kNoMeasure = std::numeric_limits<double>::quiet_NaN();

struct Measures {
  double rhat = kNoMeasure;
  double ess_bulk = kNoMeasure;
  double ess_tail = kNoMeasure;
  double ess_mean = kNoMeasure;
  double sd = kNoMeasure;
  double mcse_mean = kNoMeasure;
  // The parts R-hat and the tail ESS are made of: R-hat of the draws and of
  // the folded draws, the ESS of the 5% and of the 95% quantile indicators.
  double rhat_bulk = kNoMeasure;
  double rhat_tail = kNoMeasure;
  double ess_q05 = kNoMeasure;
  double ess_q95 = kNoMeasure;
};

// The standard normal quantile of p in (0, 1): Wichura's AS 241, the
// algorithm of R's qnorm().
inline double normal_quantile(double p) {
  const double q = p - 0.5;
  double r, val;
  if (std::fabs(q) <= .425) {
    r = .180625 - q * q;
    val = q *
          (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r +
                67265.770927008700853) *
                   r +
               45921.953931549871457) *
                  r +
              13731.693765509461125) *
                 r +
             1971.5909503065514427) *
                r +
            133.14166789178437745) *
               r +
           3.387132872796366608) /
          (((((((r * 5226.495278852545925 + 28729.085735721942674) * r +
                39307.89580009271061) *
                   r +
               21213.794301586595867) *
                  r +
              5394.1960214247511077) *
                 r +
             687.1870074920579083) *
                r +
            42.313330701600911252) *
               r +
           1.);
    return val;
  }
  r = q > 0 ? 0.5 - p + 0.5 : p;
  r = std::sqrt(-std::log(r));
  if (r <= 5.) {
    r += -1.6;
    val = (((((((r * 7.7454501427834140764e-4 + .0227238449892691845833) * r +
                .24178072517745061177) *
                   r +
               1.27045825245236838258) *
                  r +
              3.64784832476320460504) *
                 r +
             5.7694972214606914055) *
                r +
            4.6303378461565452959) *
               r +
           1.42343711074968357734) /
          (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r +
                .0151986665636164571966) *
                   r +
               .14810397642748007459) *
                  r +
              .68976733498510000455) *
                 r +
             1.6763848301838038494) *
                r +
            2.05319162663775882187) *
               r +
           1.);
  } else {
    r += -5.;
    val = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r +
                .0012426609473880784386) *
                   r +
               .026532189526576123093) *
                  r +
              .29656057182850489123) *
                 r +
             1.7848265399172913358) *
                r +
            5.4637849111641143699) *
               r +
           6.6579046435011037772) /
          (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r +
                1.8463183175100546818e-5) *
                   r +
               7.868691311456132591e-4) *
                  r +
              .0148753612908506148525) *
                 r +
             .13692988092273580531) *
                r +
            .59983220655588793769) *
               r +
           1.);
  }
  return q < 0.0 ? -val : val;
}

// The distinct values of a set of draws in increasing order, with where each
// run of equal values ends in the sorted draws. Draws that are small whole
// numbers (class sizes, 0/1 indicators) are counted; others are sorted.
class ValueTable {
 public:
  void build(const double* x, Index size) {
    values_.clear();
    ends_.clear();
    double lo = x[0], hi = x[0];
    bool whole = true;
    for (Index k = 0; k < size; ++k) {
      lo = std::min(lo, x[k]);
      hi = std::max(hi, x[k]);
      whole = whole && x[k] == std::floor(x[k]);
    }
    counted_ = whole && hi - lo <= 4096;
    if (counted_) {
      lowest_ = lo;
      slot_.assign(static_cast<std::size_t>(hi - lo) + 1, 0);
      for (Index k = 0; k < size; ++k) ++slot_[static_cast<std::size_t>(x[k] - lo)];
      Index end = 0;
      for (std::size_t s = 0; s < slot_.size(); ++s) {
        if (slot_[s] == 0) continue;
        end += slot_[s];
        slot_[s] = static_cast<Index>(values_.size());
        values_.push_back(lo + static_cast<double>(s));
        ends_.push_back(end);
      }
      return;
    }
    sorted_.assign(x, x + size);
    std::sort(sorted_.begin(), sorted_.end());
    for (Index k = 0; k < size; ++k) {
      if (k + 1 == size || sorted_[k + 1] != sorted_[k]) {
        values_.push_back(sorted_[k]);
        ends_.push_back(k + 1);
      }
    }
  }

  Index distinct() const { return static_cast<Index>(values_.size()); }
  double value(Index g) const { return values_[g]; }
  Index start(Index g) const { return g == 0 ? 0 : ends_[g - 1]; }
  Index end(Index g) const { return ends_[g]; }

  // The group of a value that is in the table.
  Index group_of(double v) const {
    if (counted_) return slot_[static_cast<std::size_t>(v - lowest_)];
    return std::lower_bound(values_.begin(), values_.end(), v) - values_.begin();
  }

  // The value at 0-based position k of the sorted draws.
  double at(Index k) const {
    const Index g = std::upper_bound(ends_.begin(), ends_.end(), k) - ends_.begin();
    return values_[g];
  }

 private:
  bool counted_ = false;
  double lowest_ = 0;
  std::vector<Index> slot_;
  std::vector<double> sorted_;
  std::vector<double> values_;
  std::vector<Index> ends_;
};

// Measures one trace at a time, reusing its buffers from trace to trace.
class TraceMeasurer {
 public:
  // The measures of `x`, n draws of each of m chains (chain c's draws at
  // x[c * n] .. x[c * n + n - 1]). The tail ESS is computed only when `tail`.
  Measures measure(const double* x, Index n, Index m, bool tail) {
    Measures out;
    const Index size = n * m;
    // A non-finite draw leaves every measure NaN. (posterior would still rank
    // infinite draws; the traces measured here are always finite.)
    if (size < 1 || !all_finite(x, size)) return out;
    full_.build(x, size);

    // Bulk: normal scores of the ranks of the split draws.
    split(x, n, m, split_);
    out.ess_mean = ess(split_);
    z_scale(split_.values.data(), split_.size(), bulk_);
    const Shape bulk{split_.rows, split_.cols, bulk_};
    out.rhat_bulk = rhat(bulk);
    out.ess_bulk = ess(bulk);

    // Tail: the same on the draws folded about their median.
    const double middle = median(size);
    folded_.resize(size);
    for (Index k = 0; k < size; ++k) folded_[k] = std::fabs(x[k] - middle);
    split(folded_.data(), n, m, split_folded_);
    z_scale(split_folded_.values.data(), split_folded_.size(), fold_scores_);
    out.rhat_tail = rhat(Shape{split_folded_.rows, split_folded_.cols, fold_scores_});
    out.rhat = std::isnan(out.rhat_bulk) || std::isnan(out.rhat_tail)
                   ? kNoMeasure
                   : std::max(out.rhat_bulk, out.rhat_tail);

    out.sd = standard_deviation(x, size);
    out.mcse_mean = out.sd / std::sqrt(out.ess_mean);
    if (tail && !is_constant(x, size)) {
      out.ess_q05 = quantile_ess(x, n, m, 0.05);
      out.ess_q95 = quantile_ess(x, n, m, 0.95);
      out.ess_tail = std::isnan(out.ess_q05) || std::isnan(out.ess_q95)
                         ? kNoMeasure
                         : std::min(out.ess_q05, out.ess_q95);
    }
    return out;
  }

 private:
  // A matrix of draws: `rows` draws in each of `cols` columns, column-major.
  struct Shape {
    Index rows;
    Index cols;
    const std::vector<double>& values;
  };
  struct Split {
    Index rows = 0;
    Index cols = 0;
    std::vector<double> values;
    Index size() const { return rows * cols; }
  };

  static bool all_finite(const double* x, Index size) {
    for (Index k = 0; k < size; ++k)
      if (!std::isfinite(x[k])) return false;
    return true;
  }

  static bool is_constant(const double* x, Index size) {
    double lo = x[0], hi = x[0];
    for (Index k = 1; k < size; ++k) {
      lo = std::min(lo, x[k]);
      hi = std::max(hi, x[k]);
    }
    return std::fabs(hi - lo) < DBL_EPSILON;
  }

  // Each chain's first and second half as two chains, the middle draw of an
  // odd length left out. Chains of 2 or 3 draws become two columns (first
  // and last draws) with one row per chain, and chains of one draw stay as
  // they are: posterior splits them so.
  static void split(const double* x, Index n, Index m, Split& out) {
    if (n == 1) {
      out.rows = 1;
      out.cols = m;
      out.values.assign(x, x + m);
      return;
    }
    if (n <= 3 && m > 1) {
      out.rows = m;
      out.cols = 2;
      out.values.resize(2 * m);
      for (Index c = 0; c < m; ++c) {
        out.values[c] = x[c * n];
        out.values[m + c] = x[c * n + n - 1];
      }
      return;
    }
    const Index half = n / 2;
    out.rows = half;
    out.cols = 2 * m;
    out.values.resize(2 * m * half);
    for (Index c = 0; c < m; ++c) {
      std::copy(x + c * n, x + c * n + half, out.values.begin() + c * half);
      std::copy(x + c * n + n - half, x + c * n + n, out.values.begin() + (m + c) * half);
    }
  }

  // Normal scores of the ranks (ties averaged) of the draws, with posterior's
  // offset 3/8.
  void z_scale(const double* x, Index size, std::vector<double>& out) {
    ranks_.build(x, size);
    const Index groups = ranks_.distinct();
    scores_.resize(groups);
    const double denominator = static_cast<double>(size) - 2 * 0.375 + 1;
    for (Index g = 0; g < groups; ++g) {
      const double rank =
          static_cast<double>(ranks_.start(g) + ranks_.end(g) - 1 + 2) / 2.;
      scores_[g] = normal_quantile((rank - 0.375) / denominator);
    }
    out.resize(size);
    for (Index k = 0; k < size; ++k) out[k] = scores_[ranks_.group_of(x[k])];
  }

  // R's median of the whole set of draws (full_ holds them).
  double median(Index size) const {
    if (size % 2 == 1) return full_.at(size / 2);
    // R's mean() of the two middle draws, in long double with its correction.
    const long double a = full_.at(size / 2 - 1), b = full_.at(size / 2);
    long double s = (a + b) / 2;
    const long double t = (a - s) + (b - s);
    s += t / 2;
    return static_cast<double>(s);
  }

  // R's quantile() of type 7 of the whole set of draws.
  double quantile(Index size, double p) const {
    const double index = 1 + static_cast<double>(size - 1) * p;
    const double lo = std::floor(index), hi = std::ceil(index);
    double qs = full_.at(static_cast<Index>(lo) - 1);
    const double above = full_.at(static_cast<Index>(hi) - 1);
    if (index > lo && above != qs) {
      const double h = index - lo;
      // Two products and a sum, never fused: the bits decide ties below.
      qs = opaque((1 - h) * qs) + opaque(h * above);
    }
    return qs;
  }

  // The ESS of the indicator of the draws at or below their p-quantile.
  double quantile_ess(const double* x, Index n, Index m, double p) {
    const Index size = n * m;
    const double q = quantile(size, p);
    indicator_.resize(size);
    for (Index k = 0; k < size; ++k) indicator_[k] = x[k] <= q ? 1.0 : 0.0;
    split(indicator_.data(), n, m, split_indicator_);
    return ess(split_indicator_);
  }

  static double standard_deviation(const double* x, Index size) {
    return std::sqrt(variance(x, size));
  }

  // The mean, summed about the first value so that equal values give that
  // value exactly (and a chain of equal values a variance of exactly 0).
  static double mean_of(const double* x, Index size) {
    double sum = 0;
    for (Index k = 0; k < size; ++k) sum += x[k] - x[0];
    return x[0] + sum / static_cast<double>(size);
  }

  // Sample variance (divisor size - 1), about the mean.
  static double variance(const double* x, Index size) {
    if (size < 2) return kNoMeasure;
    const double centre = mean_of(x, size);
    double sum = 0;
    for (Index k = 0; k < size; ++k) sum += (x[k] - centre) * (x[k] - centre);
    return sum / static_cast<double>(size - 1);
  }

  // The sum of a[i] * b[i], in four running sums (the order of additions
  // does not matter here, and one sum would wait on each addition).
  static double dot(const double* a, const double* b, Index length) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    Index i = 0;
    for (; i + 3 < length; i += 4) {
      s0 += a[i] * b[i];
      s1 += a[i + 1] * b[i + 1];
      s2 += a[i + 2] * b[i + 2];
      s3 += a[i + 3] * b[i + 3];
    }
    for (; i < length; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
  }

  static bool returns_na(const double* x, Index size) {
    return !all_finite(x, size) || is_constant(x, size);
  }

  // posterior's R-hat of a matrix of draws (after splitting).
  double rhat(const Shape& s) {
    const double* x = s.values.data();
    if (returns_na(x, s.rows * s.cols) || s.rows < 2 || s.cols < 2) return kNoMeasure;
    means_.resize(s.cols);
    double within = 0;
    for (Index c = 0; c < s.cols; ++c) {
      means_[c] = mean_of(x + c * s.rows, s.rows);
      within += variance(x + c * s.rows, s.rows);
    }
    const double var_within = within / static_cast<double>(s.cols);
    const double var_between = s.rows * variance(means_.data(), s.cols);
    const double n = static_cast<double>(s.rows);
    return std::sqrt((var_between / var_within + n - 1) / n);
  }

  double ess(const Split& s) { return ess(Shape{s.rows, s.cols, s.values}); }

  // posterior's effective sample size of a matrix of draws (after
  // splitting): Geyer's initial monotone sequence over the autocorrelations
  // of the chains combined.
  double ess(const Shape& s) {
    const Index n = s.rows, m = s.cols;
    const double* x = s.values.data();
    if (n < 3 || returns_na(x, n * m)) return kNoMeasure;
    means_.resize(m);
    centred_.resize(n * m);
    flat_.assign(m, 0);
    for (Index c = 0; c < m; ++c) {
      const double* col = x + c * n;
      means_[c] = mean_of(col, n);
      bool equal = true;
      for (Index i = 1; i < n && equal; ++i) equal = col[i] == col[0];
      flat_[c] = equal;  // its autocovariances are all zero
      for (Index i = 0; i < n; ++i) centred_[c * n + i] = col[i] - means_[c];
    }
    lags_done_ = 0;
    acov_means_.assign(n, 0.0);
    // The FFTs of the columns cost about as much as 3 log2(2n) lags
    // computed directly.
    fft_after_ = 3;
    for (Index size = 1; size < 2 * n; size *= 2) fft_after_ += 3;
    const double nd = static_cast<double>(n);
    const double mean_var = acov_mean(0, n, m) * nd / (nd - 1);
    double var_plus = mean_var * (nd - 1) / nd;
    if (m > 1) var_plus += variance(means_.data(), m);

    rho_.assign(n, 0.0);
    Index t = 0;
    double rho_even = 1;
    rho_[0] = rho_even;
    double rho_odd = 1 - (mean_var - acov_mean(1, n, m)) / var_plus;
    rho_[1] = rho_odd;
    while (t < n - 5 && !std::isnan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
      t += 2;
      rho_even = 1 - (mean_var - acov_mean(t, n, m)) / var_plus;
      rho_odd = 1 - (mean_var - acov_mean(t + 1, n, m)) / var_plus;
      if (rho_even + rho_odd >= 0) {
        rho_[t] = rho_even;
        rho_[t + 1] = rho_odd;
      }
    }
    const Index max_t = t;
    if (rho_even > 0) rho_[max_t] = rho_even;
    // Make the pair sums monotone non-increasing.
    t = 0;
    while (t <= max_t - 4) {
      t += 2;
      if (rho_[t] + rho_[t + 1] > rho_[t - 2] + rho_[t - 1]) {
        rho_[t] = (rho_[t - 2] + rho_[t - 1]) / 2;
        rho_[t + 1] = rho_[t];
      }
    }
    // posterior sums rho_hat_t[1:max_t], which for max_t = 0 is the first
    // element alone.
    double sum = 0;
    const Index last = max_t == 0 ? 1 : max_t;
    for (Index k = 0; k < last; ++k) sum += rho_[k];
    double tau = -1 + 2 * sum + rho_[max_t];
    const double draws = nd * m;
    const double bound = 1 / std::log10(draws);
    if (tau < bound) tau = bound;  // caps the ESS of antithetic chains
    return draws / tau;
  }

  // The mean over the columns of their autocovariance at `lag` (divisor n).
  // Lags are computed as they are asked for; a long search over a long trace
  // computes all of them at once by FFT, once that is the cheaper way.
  double acov_mean(Index lag, Index n, Index m) {
    while (lags_done_ <= lag) {
      if (n > 256 && lags_done_ >= fft_after_) {
        all_lags_by_fft(n, m);
        break;
      }
      const Index k = lags_done_;
      double total = 0;
      for (Index c = 0; c < m; ++c) {
        if (flat_[c]) continue;
        const double* d = centred_.data() + c * n;
        total += dot(d, d + k, n - k) / static_cast<double>(n);
      }
      acov_means_[k] = total / static_cast<double>(m);
      ++lags_done_;
    }
    return acov_means_[lag];
  }

  // The autocovariances at every lag, as the inverse FFT of the columns'
  // power spectra summed. Two real columns go through one complex FFT: with
  // z = a + ib, |A_k|^2 + |B_k|^2 = (|Z_k|^2 + |Z_{size-k}|^2) / 2.
  void all_lags_by_fft(Index n, Index m) {
    Index size = 1;
    while (size < 2 * n) size *= 2;
    prepare_twiddles(size);
    power_.assign(size, 0.0);
    re_.resize(size);
    im_.resize(size);
    std::vector<Index> columns;
    for (Index c = 0; c < m; ++c)
      if (!flat_[c]) columns.push_back(c);
    for (std::size_t p = 0; p < columns.size(); p += 2) {
      const double* a = centred_.data() + columns[p] * n;
      const double* b =
          p + 1 < columns.size() ? centred_.data() + columns[p + 1] * n : nullptr;
      for (Index i = 0; i < size; ++i) {
        re_[i] = i < n ? a[i] : 0.0;
        im_[i] = b && i < n ? b[i] : 0.0;
      }
      transform(false);
      for (Index k = 0; k < size; ++k) {
        const Index j = (size - k) % size;
        const double here = re_[k] * re_[k] + im_[k] * im_[k];
        const double there = re_[j] * re_[j] + im_[j] * im_[j];
        power_[k] += b ? (here + there) / 2 : here;
      }
    }
    for (Index i = 0; i < size; ++i) {
      re_[i] = power_[i];
      im_[i] = 0.0;
    }
    transform(true);
    const double scale =
        static_cast<double>(size) * static_cast<double>(n) * static_cast<double>(m);
    for (Index k = lags_done_; k < n; ++k) acov_means_[k] = re_[k] / scale;
    lags_done_ = n;
  }

  // cos and sin of 2 pi k / size for k < size / 2.
  void prepare_twiddles(Index size) {
    if (static_cast<Index>(cos_.size()) == size / 2) return;
    cos_.resize(size / 2);
    sin_.resize(size / 2);
    const double pi = 3.14159265358979323846;
    for (Index k = 0; k < size / 2; ++k) {
      const double angle = 2 * pi * static_cast<double>(k) / static_cast<double>(size);
      cos_[k] = std::cos(angle);
      sin_[k] = std::sin(angle);
    }
  }

  // In-place radix-2 FFT of (re_, im_), whose size is a power of two; the
  // inverse is unscaled.
  void transform(bool inverse) {
    const Index size = static_cast<Index>(re_.size());
    for (Index i = 1, j = 0; i < size; ++i) {
      Index bit = size >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) {
        std::swap(re_[i], re_[j]);
        std::swap(im_[i], im_[j]);
      }
    }
    const double sign = inverse ? 1.0 : -1.0;
    for (Index len = 2; len <= size; len <<= 1) {
      const Index half = len / 2, stride = size / len;
      for (Index i = 0; i < size; i += len) {
        for (Index k = 0; k < half; ++k) {
          const double wr = cos_[k * stride], wi = sign * sin_[k * stride];
          const Index a = i + k, b = i + k + half;
          const double vr = re_[b] * wr - im_[b] * wi;
          const double vi = re_[b] * wi + im_[b] * wr;
          re_[b] = re_[a] - vr;
          im_[b] = im_[a] - vi;
          re_[a] += vr;
          im_[a] += vi;
        }
      }
    }
  }

  ValueTable full_, ranks_;
  Split split_, split_folded_, split_indicator_;
  std::vector<double> bulk_, fold_scores_, folded_, indicator_, scores_;
  std::vector<double> means_, centred_, acov_means_, rho_;
  std::vector<char> flat_;
  std::vector<double> re_, im_, cos_, sin_, power_;  // the FFT's buffers
  Index lags_done_ = 0;
  Index fft_after_ = 0;
};

}  // namespace core
}  // namespace corvathlib

#endif
