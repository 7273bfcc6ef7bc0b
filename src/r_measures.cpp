// The R interface of the trace measures: many traces in one call, read from
// the chains' own matrices (one row per trace, one column per draw), so that
// no traces x draws x chains array is ever built. A trace is either a row's
// values or, given a target per row, the 0/1 indicator of the row's values
// equalling its target (an item holding its modal class). Also the class
// counts of a class trace, which the summaries build on.
#define R_NO_REMAP
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/measures/trace_measures.h"
#include "r_arguments.h"
#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

using core::Index;

// One chain's matrix: its values as integers or doubles.
struct ChainMatrix {
  const int* integers = nullptr;
  const double* doubles = nullptr;
};

struct Traces {
  std::vector<ChainMatrix> chains;
  Index rows = 0;
  Index draws = 0;
};

Traces read_traces(SEXP chains) {
  if (TYPEOF(chains) != VECSXP || r_length(chains) < 1) {
    fail_invalid_input("chains must be a list of one matrix per chain");
  }
  Traces t;
  const R_xlen_t m = r_length(chains);
  for (R_xlen_t c = 0; c < m; ++c) {
    SEXP x = r_value<SEXP>([&] { return VECTOR_ELT(chains, c); });
    SEXP dim = r_value<SEXP>([&] { return Rf_getAttrib(x, R_DimSymbol); });
    if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || TYPEOF(dim) != INTSXP ||
        r_length(dim) != 2) {
      fail_invalid_input("chains must hold integer or double matrices");
    }
    const int* extent = values_of<INTSXP>(dim);
    if (c == 0) {
      t.rows = extent[0];
      t.draws = extent[1];
    } else if (extent[0] != t.rows || extent[1] != t.draws) {
      fail_invalid_input("the matrices of all chains must have the same dimensions");
    }
    ChainMatrix chain;
    if (TYPEOF(x) == INTSXP) {
      chain.integers = values_of<INTSXP>(x);
    } else {
      chain.doubles = values_of<REALSXP>(x);
    }
    t.chains.push_back(chain);
  }
  return t;
}

constexpr int kColumns = 10;

double r_value_of(double v) { return std::isnan(v) ? NA_REAL : v; }

Preserved trace_measures(SEXP chains, SEXP target_arg, SEXP tail_arg) {
  const Traces t = read_traces(chains);
  const int* target = nullptr;
  if (target_arg != R_NilValue) {
    if (TYPEOF(target_arg) != INTSXP || r_length(target_arg) != t.rows) {
      fail_invalid_input("target must be NULL or one integer per row");
    }
    target = values_of<INTSXP>(target_arg);
  }
  const bool tail = flag(tail_arg, "tail");
  if (t.rows > INT_MAX / kColumns) fail_too_many_entries("the measures", t.rows);

  RNumeric out = new_numeric_matrix(static_cast<int>(t.rows), kColumns, false);
  const Index n = t.draws;
  const Index m = static_cast<Index>(t.chains.size());
  const Index length = n * m;
  // Rows are gathered a block at a time, so that each column of a chain's
  // matrix is read in order.
  const Index block =
      std::max<Index>(1, std::min<Index>(256, (1 << 20) / std::max<Index>(length, 1)));
  std::vector<double> gathered(static_cast<std::size_t>(block) * length);
  core::TraceMeasurer measurer;
  double* result = out.data();
  for (Index first = 0; first < t.rows; first += block) {
    const Index rows = std::min(block, t.rows - first);
    for (Index c = 0; c < m; ++c) {
      const ChainMatrix& chain = t.chains[c];
      for (Index k = 0; k < n; ++k) {
        const Index column = k * t.rows + first;
        double* into = gathered.data() + c * n + k;
        for (Index r = 0; r < rows; ++r) {
          double v = chain.integers
                         ? (chain.integers[column + r] == NA_INTEGER
                                ? NAN
                                : static_cast<double>(chain.integers[column + r]))
                         : chain.doubles[column + r];
          if (target) v = v == target[first + r] ? 1.0 : 0.0;
          into[r * length] = v;
        }
      }
    }
    for (Index r = 0; r < rows; ++r) {
      const core::Measures s = measurer.measure(gathered.data() + r * length, n, m, tail);
      const double values[kColumns] = {s.rhat,      s.ess_bulk,  s.ess_tail, s.ess_mean,
                                       s.sd,        s.mcse_mean, s.rhat_bulk, s.rhat_tail,
                                       s.ess_q05,   s.ess_q95};
      for (int j = 0; j < kColumns; ++j) {
        result[static_cast<Index>(j) * t.rows + first + r] = r_value_of(values[j]);
      }
    }
    check_user_interrupt();
  }
  return Preserved(out.sexp());
}

// How often each item (row) of a class trace holds each class: an items x
// classes double matrix, as the summaries use it, counted without the
// items x sweeps comparisons that counting in R would allocate.
Preserved class_counts(SEXP classes, SEXP n_classes_arg) {
  SEXP dim = r_value<SEXP>([&] { return Rf_getAttrib(classes, R_DimSymbol); });
  if ((TYPEOF(classes) != INTSXP && TYPEOF(classes) != REALSXP) ||
      TYPEOF(dim) != INTSXP || r_length(dim) != 2) {
    fail_invalid_input("classes must be an integer or double matrix");
  }
  const int J = int_at_least(n_classes_arg, "n_classes", 1, "a positive integer");
  const Index rows = values_of<INTSXP>(dim)[0], draws = values_of<INTSXP>(dim)[1];
  if (rows > INT_MAX / J) fail_too_many_entries("the counts", rows * J);
  const int* integers = TYPEOF(classes) == INTSXP ? values_of<INTSXP>(classes) : nullptr;
  const double* doubles = integers ? nullptr : values_of<REALSXP>(classes);
  std::vector<int> counts(static_cast<std::size_t>(rows) * J, 0);
  for (Index k = 0; k < draws; ++k) {
    for (Index r = 0; r < rows; ++r) {
      const Index at = k * rows + r;
      const double v = integers ? static_cast<double>(integers[at]) : doubles[at];
      if (!(v >= 1 && v <= J) || (integers && integers[at] == NA_INTEGER)) {
        fail_invalid_input("classes must hold class numbers from 1 to n_classes");
      }
      ++counts[static_cast<Index>(static_cast<int>(v) - 1) * rows + r];
    }
  }
  RNumeric out = new_numeric_matrix(static_cast<int>(rows), J, false);
  for (std::size_t c = 0; c < counts.size(); ++c) out.data()[c] = counts[c];
  return Preserved(out.sexp());
}

}  // namespace
}  // namespace corvathlib

// rhat, ess_bulk, ess_tail, ess_mean, sd, mcse_mean and the parts rhat_bulk,
// rhat_tail, ess_q05 and ess_q95 of every row's trace, as a rows x 10 matrix.
extern "C" SEXP corvath_trace_measures(SEXP chains, SEXP target, SEXP tail) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::trace_measures(chains, target, tail); });
}

// Items x classes counts of a class trace (items x sweeps).
extern "C" SEXP corvath_class_counts(SEXP classes, SEXP n_classes) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::class_counts(classes, n_classes); });
}
