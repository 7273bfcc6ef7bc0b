// Checks that the fields of a chain read from a checkpoint agree with the
// model and with each other: a state's running link sums (`support`) with
// its classes, and the class trace, counts and sizes of its kept sweeps with
// one another. Plain arrays in; each check is one pass over its arrays.
#ifndef CORVATH_CORE_CHAIN_CONSISTENCY_H
#define CORVATH_CORE_CHAIN_CONSISTENCY_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/sampler/state.h"

namespace corvathlib {
namespace core {

// The row of `support` that its classes cannot explain (-1 when none), with
// what was stored, what the classes give and the bound on their difference.
struct SupportMismatch {
  int row = -1;
  double stored = 0.0;
  double expected = 0.0;
  double bound = 0.0;
};

// Checks a chain's support against its classes after `sweeps` sweeps.
// `links` is J x J, finite and not negative; the model uses its columns 2 to
// J (column 1 is zero in the sampler's copy), so item q contributes
// links(r, c_q) to row r, or 0 when c_q is the first class. `classes` are
// 1-based, each from 1 to J.
//
// Why the bound holds: the sampler sets support_r to the sum of the items'
// columns, added item by item from 0.0 (I roundings), and then changes it
// only at a move, as (support_r - old_r) + new_r (two roundings). An item
// moves at most once per visit and is visited once per sweep, so there are
// at most n = I + 2 * sweeps * I roundings. Every term is >= 0, so the exact
// value of every operation on exact operands lies in [0, T_r], T_r = I *
// max_k links(r, k); an operation on the computed operands is off from it by
// at most the error E so far, and its rounding adds at most u * (T_r + E)
// (u = 2^-53), or 2^-1075 below the normal range. So E <= n u T_r / (1 - n u)
// + n 2^-1075. The sum recomputed here, item by item in double, is off by at
// most the same with I roundings. The stored and the recomputed support then
// differ by at most (n + I) u T_r / (1 - (n + I) u) + (n + I) 2^-1074, which
// is doubled here as a margin.
inline SupportMismatch check_support(const double* links, int J, const int* classes,
                                     Index I, const double* support, double sweeps) {
  SupportMismatch out;
  std::vector<double> sum(static_cast<std::size_t>(J), 0.0);
  for (Index q = 0; q < I; ++q) {
    const int c = classes[q] - 1;
    if (c == 0) continue;  // column 1 is zero: adding it changes nothing
    const double* column = links + static_cast<Index>(J) * c;
    for (int r = 0; r < J; ++r) sum[r] += column[r];
  }
  const double u = std::ldexp(1.0, -53);
  const double ops = static_cast<double>(I) * (2.0 + 2.0 * sweeps);
  const double relative = ops * u;
  for (int r = 0; r < J; ++r) {
    double largest = 0.0;
    for (int k = 1; k < J; ++k) {
      const double v = links[r + static_cast<Index>(J) * k];
      if (v > largest) largest = v;
    }
    const double total = static_cast<double>(I) * largest;
    const double bound =
        relative < 0.5 ? 2.0 * (relative * total / (1.0 - relative) +
                                ops * std::numeric_limits<double>::denorm_min())
                       : std::numeric_limits<double>::infinity();
    const double stored = support[r];
    if (!std::isfinite(stored) || !(std::fabs(stored - sum[r]) <= bound)) {
      out.row = r;
      out.stored = stored;
      out.expected = sum[r];
      out.bound = bound;
      return out;
    }
  }
  return out;
}

// What of a chain's traces disagrees, and where (an item, a kept sweep or a
// class, 0-based).
enum class TraceMismatch { none, counts, sizes, totals };
struct TraceCheck {
  TraceMismatch what = TraceMismatch::none;
  Index at = 0;
};

// `classes` (I x kept, 1-based, or null when not kept), `counts` (J x I, or
// null when not kept) and `sizes` (J x kept): the first `filled` kept sweeps
// are done. Counts must tabulate the class trace, sizes be the class sizes of
// each of its columns, and the counts of each class add up to its sizes over
// the sweeps done. Values are in range (checked before).
inline TraceCheck check_traces(const int* classes, const int* counts, const int* sizes,
                               Index I, int J, Index filled) {
  TraceCheck out;
  const Index j = J;
  if (classes != nullptr) {
    std::vector<std::int64_t> size(static_cast<std::size_t>(J));
    std::vector<std::int32_t> count;
    if (counts != nullptr) count.assign(static_cast<std::size_t>(j * I), 0);
    for (Index s = 0; s < filled; ++s) {
      std::fill(size.begin(), size.end(), 0);
      const int* column = classes + I * s;
      for (Index q = 0; q < I; ++q) {
        const int c = column[q] - 1;
        if (c < 0 || c >= J) {
          out.what = TraceMismatch::sizes;
          out.at = s;
          return out;
        }
        ++size[c];
        if (counts != nullptr) ++count[c + j * q];
      }
      for (int r = 0; r < J; ++r) {
        if (size[r] != sizes[r + j * s]) {
          out.what = TraceMismatch::sizes;
          out.at = s;
          return out;
        }
      }
    }
    if (counts != nullptr) {
      for (Index q = 0; q < I; ++q) {
        for (int r = 0; r < J; ++r) {
          if (count[r + j * q] != counts[r + j * q]) {
            out.what = TraceMismatch::counts;
            out.at = q;
            return out;
          }
        }
      }
    }
  }
  if (counts != nullptr) {
    std::vector<std::int64_t> by_counts(static_cast<std::size_t>(J), 0);
    std::vector<std::int64_t> by_sizes(static_cast<std::size_t>(J), 0);
    for (Index q = 0; q < I; ++q) {
      for (int r = 0; r < J; ++r) by_counts[r] += counts[r + j * q];
    }
    for (Index s = 0; s < filled; ++s) {
      for (int r = 0; r < J; ++r) by_sizes[r] += sizes[r + j * s];
    }
    for (int r = 0; r < J; ++r) {
      if (by_counts[r] != by_sizes[r]) {
        out.what = TraceMismatch::totals;
        out.at = r;
        return out;
      }
    }
  }
  return out;
}

}  // namespace core
}  // namespace corvathlib

#endif
