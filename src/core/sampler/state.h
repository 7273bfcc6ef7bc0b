// The state of a chain during its sweeps, and its set-up from links and
// priors: plain arrays, no R.
//
// The state is compact: one code per item that says which
// link column is its column of beta. Codes 0 .. J-1 are the columns of links
// itself (an item that has moved to that class); codes J .. 2J-1 are the
// columns an unmoved item started with, which differ from the link columns
// in their signed zeros and, with non-finite weights, in the NaNs of the
// product links x z. A negative code marks an item whose visit must fail.
#ifndef CORVATH_CORE_STATE_H
#define CORVATH_CORE_STATE_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sampler/exact.h"

namespace corvathlib {
namespace core {

using Index = std::ptrdiff_t;

constexpr std::int32_t kUnusable = INT32_MIN;  // flag bit of a failing item
constexpr std::int32_t kColumnMask = INT32_MAX;

inline int class_of(std::int32_t code, int J) {
  const int column = code & kColumnMask;
  return column >= J ? column - J : column;
}

// ---- Set-up ------------------------------------------------------------------

// An item's column of beta. A moved item's is the link column of its class.
// An unmoved item's is links x (unit vector of its class), the sum over k of
// links(r, k) * (k == c) in k order from 0.0: every term but the c-th is a
// signed zero that changes nothing but -0.0 into +0.0, unless links(r, k) is
// Inf or NaN, whose product with 0 is NaN; a NaN, once in the sum, stays.
struct LinkColumns {
  const double* links = nullptr;    // J x J
  const double* initial = nullptr;  // J x J; links itself when no column differs
  int J = 0;

  const double* of(std::int32_t code) const {
    const int column = code & kColumnMask;
    return column >= J ? initial + static_cast<Index>(J) * (column - J)
                       : links + static_cast<Index>(J) * column;
  }
};

// Whether some unmoved item's column would differ from its link column.
inline bool initial_columns_differ(const double* links, int J) {
  const Index n = static_cast<Index>(J) * J;
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(links[i]) || (links[i] == 0.0 && std::signbit(links[i])))
      return true;
  }
  return false;
}

// The initial columns (J x J) of links x (unit vector of each class). The
// first two non-finite entries of row r decide its entries.
inline void make_initial_columns(const double* links, int J, double* initial) {
  const Index j = J;
  for (int r = 0; r < J; ++r) {
    int count = 0, first = 0, second = 0;
    for (int k = 0; k < J; ++k) {
      if (std::isfinite(links[r + j * k])) continue;
      if (count == 0) first = k;
      if (count == 1) second = k;
      ++count;
    }
    for (int c = 0; c < J; ++c) {
      const double own = links[r + j * c];
      double value;
      if (count == 0) {
        value = own + 0.0;  // -0.0 + 0.0 is +0.0, as in the sum
      } else if (c != first) {
        value = links[r + j * first] * 0.0;
      } else if (count == 1 || std::isnan(own)) {
        value = own;
      } else {
        value = links[r + j * second] * 0.0;  // Inf, then NaN
      }
      initial[r + j * c] = value;
    }
  }
}

// Link columns over `links`, with the initial columns formed in `storage`
// only when some differ.
inline LinkColumns link_columns(const double* links, int J,
                                std::vector<double>& storage) {
  LinkColumns columns;
  columns.links = links;
  columns.initial = links;
  columns.J = J;
  if (initial_columns_differ(links, J)) {
    storage.resize(static_cast<std::size_t>(J) * J);
    make_initial_columns(links, J, storage.data());
    columns.initial = storage.data();
  }
  return columns;
}

// Every item starts unmoved in class `classes[q]` (0-based).
inline void start_codes(const int* classes, Index I, int J, std::int32_t* codes) {
  for (Index q = 0; q < I; ++q) codes[q] = J + classes[q];
}

// support = the sum of the items' beta columns, added item by item from 0.0.
inline void sum_support(const LinkColumns& columns, const std::int32_t* codes, Index I,
                        double* support) {
  const int J = columns.J;
  std::fill(support, support + J, 0.0);
  for (Index q = 0; q < I; ++q) add(support, columns.of(codes[q]), support, J);
}

// The first J entries of each item's prior column divided by the column's sum
// (over all m rows, in row order from 0.0): the same bits every visit would
// compute. Items without a usable column (none, a zero sum, or fewer rows
// than classes) are flagged in `codes`; their first visit fails.
inline void scale_priors(const double* priors, Index m, Index prior_cols, Index I, int J,
                         double* scaled, std::int32_t* codes) {
  for (Index q = 0; q < I; ++q) {
    if (q >= prior_cols || m < J) {
      codes[q] |= kUnusable;
      continue;
    }
    const double* column = priors + m * q;
    double sum = 0.0;
    for (Index r = 0; r < m; ++r) sum += column[r];
    if (sum == 0.0) codes[q] |= kUnusable;
    double* out = scaled + static_cast<Index>(J) * q;
    for (int r = 0; r < J; ++r) out[r] = column[r] / sum;
  }
}

// ---- The sweeps --------------------------------------------------------------

// What the sweeps of a chain read and never change.
struct ChainInputs {
  Index n_items = 0;  // I
  int J = 0;          // classes
  LinkColumns columns;
  const double* scaled = nullptr;  // J x I, see scale_priors
  Index prior_cols = 0;            // the priors' shape, for the checks of a failing visit
  Index prior_rows = 0;
};

// The arrays the sweeps change, owned by the caller. betaM, Prob and betaP
// may be null: ChainSampler then gives the chain scratch of its own.
struct ChainArrays {
  std::int32_t* codes = nullptr;  // I
  double* support = nullptr;      // J
  double* betaM = nullptr;        // J: the last visit's link sums less its column
  double* Prob = nullptr;         // J: the last visit's link term (scaled
                                  // when its weights were recorded)
  double* betaP = nullptr;        // J: scratch for the class weights
};

// What the sweeps work on: the inputs, the caller's arrays, and the last
// visit's item, old class and drawn class (0-based).
struct Chain : ChainInputs, ChainArrays {
  int l2 = 0, oldval = 0, pos = 0;
};

}  // namespace core
}  // namespace corvathlib

#endif
