// The sampler: initial state, sweeps, and the visit of one item.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "sampler_state.h"

namespace corvathlib {
namespace {

// Where a row of links holds Inf or NaN: how many such entries, and the first
// two of them.
struct NonFinite {
  int count = 0;
  arma::uword first = 0;
  arma::uword second = 0;
};

std::vector<NonFinite> non_finite_by_row(const arma::mat& links) {
  std::vector<NonFinite> rows(links.n_rows);
  for (arma::uword k = 0; k < links.n_cols; ++k) {
    for (arma::uword r = 0; r < links.n_rows; ++r) {
      if (std::isfinite(links.at(r, k))) continue;
      NonFinite& row = rows[r];
      if (row.count == 0) row.first = k;
      if (row.count == 1) row.second = k;
      ++row.count;
    }
  }
  return rows;
}

// Entry r of links * z for an item of class c: the sum over k of
// links(r, k) * (k == c), in k order from 0.0. Every term but the c-th is
// links(r, k) * 0, a signed zero that changes nothing, unless links(r, k) is
// Inf or NaN: then the term is NaN (Inf x 0), and a NaN, once in the sum,
// stays the NaN it is. So the row's first two non-finite entries decide.
double unit_product(const arma::mat& links, arma::uword r, arma::uword c,
                    const NonFinite& row) {
  const double own = links.at(r, c);
  if (row.count == 0) return own + 0.0;
  if (c != row.first) return links.at(r, row.first) * 0.0;
  if (row.count == 1 || std::isnan(own)) return own;
  return links.at(r, row.second) * 0.0;  // Inf + NaN
}

// beta = links * z, column by column: column q is links times the unit
// vector of q's class, which with finite weights is that link column.
void form_beta(SamplerState& s, const std::vector<int>& class_of) {
  const int J = s.n_classes;
  const std::vector<NonFinite> rows = non_finite_by_row(s.links);
  bool all_finite = true;
  for (const NonFinite& row : rows) all_finite = all_finite && row.count == 0;
  for (int q = 0; q < s.n_items; ++q) {
    const int c = class_of[q];
    double* beta_col = s.beta_col(q);
    const double* link_col = s.links.colptr(c);
    if (all_finite) {
      // + 0.0 turns -0.0 into the +0.0 that the sum of signed zeros gives.
      for (int r = 0; r < J; ++r) beta_col[r] = link_col[r] + 0.0;
    } else {
      for (int r = 0; r < J; ++r) beta_col[r] = unit_product(s.links, r, c, rows[r]);
    }
  }
}

// Permutes the visiting order in place: for k = 1 .. L-1, exchange entries k
// and rand() mod (k + 1). The order builds on that of the previous sweep.
// The order has n_items entries, so k + 1 fits the int remainder, which is
// cheaper than a 64-bit one.
void shuffle(const RNumeric& limite) {
  double* order = limite.data();
  const int length = static_cast<int>(limite.size());
  for (int k = 1; k < length; ++k) {
    const int j = std::rand() % (k + 1);
    std::swap(order[k], order[j]);
  }
}

// A draw found no running sum above u. Weights scaled to sum 1 miss it only
// by the rounding of their running sums, at most about J ulps of the sum of
// their magnitudes: the draw then falls to the last class with a weight above
// zero. Anything else cannot be drawn from and ends the call.
CORVATH_COLD int recover_draw(const double* weights, int J, double weight_sum,
                              double last_running_sum, int item, int sweep) {
  bool any_nan = false, all_zero = true;
  double magnitude = 0.0;
  for (int a = 0; a < J; ++a) {
    any_nan = any_nan || std::isnan(weights[a]);
    all_zero = all_zero && weights[a] == 0.0;
    magnitude += std::fabs(weights[a]);
  }
  if (any_nan) fail_no_class_drawn(item, sweep, text::weight_is_nan);
  const bool scaled = std::isfinite(weight_sum) && weight_sum > 0.0;
  if (scaled) {
    const double slack = 2.0 * J * DBL_EPSILON * magnitude;
    if (std::fabs(last_running_sum - 1.0) <= slack) {
      for (int a = J - 1; a >= 0; --a) {
        if (weights[a] > 0.0) return a;
      }
    }
    fail_running_sum_short(item, sweep, last_running_sum);
  }
  if (all_zero) fail_no_class_drawn(item, sweep, text::weights_all_zero);
  fail_weights_not_summable(item, sweep, weight_sum);
}

// A new n of m entries, the row count of priors (at the first visit only).
CORVATH_COLD double* resize_n(SamplerState& s, int m) {
  s.n = new_numeric_vector(m);
  return s.n.data();
}

// What the visits work on, copied out of the state once per run. The state is
// reachable from R's generator as far as the compiler knows, so members read
// through it would be read again after every draw; these locals stay in
// registers. l2, oldval and pos go back into the state when the sweeps end.
struct Visits {
  SamplerState* s;
  int n_items;
  int J;
  double* limite;
  double* z;
  double* beta;
  double* support;
  double* betaM;
  double* Prob;
  double* betaP;
  const double* links;  // J x J, column by column
  const double* priors;
  int prior_rows;
  int prior_cols;
  double* n;
  R_xlen_t n_size;
  double* prob_table;
  double* class_table;
  int l2;
  int oldval;
  int pos;
};

// One visit of the item at `position` of the visiting order.
inline __attribute__((always_inline)) void visit(Visits& v, int sweep, int position) {
  const int J = v.J;

  // The item. The order holds each item index once, so this cannot fail on
  // the sampler's own state; it guards every write below.
  const int l2 = static_cast<int>(v.limite[position]);
  if (l2 < 0 || l2 >= v.n_items) fail_dense(text::col_out_of_bounds);
  v.l2 = l2;

  // betaM: the link sums of every class over all other items; Prob starts as
  // betaM + 1, summed in the same pass. Every sum here and below is a single
  // pass in index order from 0.0: the results depend on that order.
  const double* support = v.support;
  double* beta_col = column(v.beta, J, l2);
  double* betaM = v.betaM;
  double* Prob = v.Prob;
  double link_sum = 0.0;
  for (int c = 0; c < J; ++c) {
    betaM[c] = support[c] - beta_col[c];
    Prob[c] = betaM[c] + 1.0;
    link_sum += Prob[c];
  }

  // n: the item's prior column. It takes the row count of priors at the first
  // visit and keeps its storage from then on.
  if (l2 >= v.prior_cols) fail_index_out_of_bounds();
  const int m = v.prior_rows;
  if (v.n_size != m) {
    v.n = resize_n(*v.s, m);
    v.n_size = m;
  }
  const double* prior = column(v.priors, m, l2);
  double* n = v.n;
  double prior_sum = 0.0;
  for (int r = 0; r < m; ++r) {
    n[r] = prior[r];
    prior_sum += n[r];
  }
  // Only the first J entries of n are used; fewer than J fail at entry m.
  if (m < J) fail_index_out_of_bounds();

  // Both terms scaled to sum 1. A zero sum cannot be scaled; it ends the call
  // once the checks above have passed.
  if (link_sum == 0.0) fail_zero_link_term(l2, sweep);
  if (prior_sum == 0.0) fail_zero_prior_sum(l2, sweep);
  for (int c = 0; c < J; ++c) Prob[c] /= link_sum;
  for (int r = 0; r < m; ++r) n[r] /= prior_sum;

  // betaP = Prob * n, its sum, and the item's current class from its column
  // of z, in one pass.
  double* betaP = v.betaP;
  double* z_col = column(v.z, J, l2);
  int oldval = v.oldval;
  double sum = 0.0;
  for (int c = 0; c < J; ++c) {
    betaP[c] = Prob[c] * n[c];
    sum += betaP[c];
    if (z_col[c] == 1.0) oldval = c;
  }
  v.oldval = oldval;

  // Weights that sum to more than zero are scaled to sum 1; others reach the
  // draw as they are.
  if (sum > 0.0) {
    for (int c = 0; c < J; ++c) betaP[c] /= sum;
  }

  // The draw: the first class whose running sum of weights exceeds u.
  const double u = Rf_runif(0.0, 1.0);
  int pos = -1;
  double running = 0.0;
  for (int a = 0; a < J; ++a) {
    running += betaP[a];
    if (running > u) {
      pos = a;
      break;
    }
  }
  if (pos < 0) pos = recover_draw(betaP, J, sum, running, l2, sweep);

  // The move. z, beta and support change only when the class does; support
  // is updated from betaM, never recomputed from beta.
  if (pos != oldval) {
    std::fill(z_col, z_col + J, 0.0);
    z_col[pos] = 1.0;
    std::memcpy(beta_col, column(v.links, J, pos), sizeof(double) * J);
    double* support_move = v.support;
    for (int c = 0; c < J; ++c) support_move[c] = betaM[c] + beta_col[c];
  }

  // The record, in row l2 and column sweep of both tables.
  const R_xlen_t cell = l2 + static_cast<R_xlen_t>(v.n_items) * sweep;
  v.prob_table[cell] = betaP[pos];
  v.pos = pos + 1;
  v.class_table[cell] = v.pos;
}

}  // namespace

SamplerState init_state(const RNumeric& items, const RNumeric& classes, int nsweeps,
                        arma::mat links, Priors priors) {
  SamplerState s;
  s.n_items = static_cast<int>(items.size());  // both counted on conversion
  s.n_classes = static_cast<int>(classes.size());
  s.nsweeps = nsweeps;
  s.links = std::move(links);
  s.priors = std::move(priors);
  const int I = s.n_items;
  const int J = s.n_classes;

  s.limite = new_numeric_vector(I);
  check_dense_size(J, I);
  s.z = new_numeric_matrix(J, I, false);
  s.beta = new_numeric_matrix(J, I, false);
  s.support = dense([&] { return arma::colvec(J, arma::fill::zeros); });
  s.betaM = dense([&] { return arma::colvec(classes.data(), J); });
  s.betaP = dense([&] { return arma::colvec(classes.data(), J); });
  s.Prob = dense([&] { return arma::colvec(classes.data(), J); });

  // There must be an item, and links must have a column 0 of J rows.
  if (I < 1) fail_dense(text::col_out_of_bounds);
  if (s.links.n_cols < 1) fail_dense(text::col_out_of_bounds);
  if (s.links.n_rows != static_cast<arma::uword>(J)) {
    fail_dense_size("copy into submatrix", s.links.n_rows, 1, J, 1);
  }
  // The link weights in column 0 are never used.
  std::fill(s.links.colptr(0), s.links.colptr(0) + J, 0.0);
  if (J == 0) fail_no_classes();

  s.n = new_numeric_vector(J);

  // The initial assignment: item q gets class rand() mod J, in item order.
  std::vector<int> class_of(I);
  double* order = s.limite.data();
  for (int q = 0; q < I; ++q) {
    double* z_col = s.z_col(q);
    std::fill(z_col, z_col + J, 0.0);
    const int k = std::rand() % J;
    z_col[k] = 1.0;
    class_of[q] = k;
    order[q] = q;
  }

  // beta = links * z, then support = beta * (I ones).
  if (s.links.n_cols != static_cast<arma::uword>(J)) {
    fail_dense_size("matrix multiplication", s.links.n_rows, s.links.n_cols, J, I);
  }
  form_beta(s, class_of);
  double* support = s.support.memptr();
  for (int q = 0; q < I; ++q) {
    const double* beta_col = s.beta_col(q);
    for (int r = 0; r < J; ++r) support[r] += beta_col[r];
  }

  // The trace tables need a count of sweeps that is a whole number, and at
  // most 2^31 - 1 cells.
  if (nsweeps == NA_INTEGER) fail_nsweeps_missing();
  if (nsweeps < 0) fail_nsweeps_negative(nsweeps);
  const std::int64_t cells = static_cast<std::int64_t>(I) * nsweeps;
  if (cells > INT_MAX) fail_too_many_cells(cells);
  s.prob_table = new_numeric_matrix(I, nsweeps, true);
  s.class_table = new_numeric_matrix(I, nsweeps, true);
  return s;
}

void run_sweeps(SamplerState& state, InterruptCheck check_interrupt) {
  Visits v;
  v.s = &state;
  v.n_items = state.n_items;
  v.J = state.n_classes;
  v.limite = state.limite.data();
  v.z = state.z.data();
  v.beta = state.beta.data();
  v.support = state.support.memptr();
  v.betaM = state.betaM.memptr();
  v.Prob = state.Prob.memptr();
  v.betaP = state.betaP.memptr();
  v.links = state.links.memptr();
  v.priors = state.priors.values.data();
  v.prior_rows = state.priors.n_rows;
  v.prior_cols = state.priors.n_cols;
  v.n = state.n.data();
  v.n_size = state.n.size();
  v.prob_table = state.prob_table.data();
  v.class_table = state.class_table.data();
  v.l2 = state.l2;
  v.oldval = state.oldval;
  v.pos = state.pos;

  // Interrupts are looked for after about this many entries of work (a few
  // milliseconds), so that the check costs nothing next to the visits.
  constexpr std::int64_t kWorkBetweenChecks = std::int64_t{1} << 21;
  const std::int64_t work_per_visit =
      4 * static_cast<std::int64_t>(state.n_classes) + state.priors.n_rows + 16;
  std::int64_t work = 0;
  for (int sweep = 0; sweep < state.nsweeps; ++sweep) {
    shuffle(state.limite);
    for (int position = 0; position < v.n_items; ++position) {
      visit(v, sweep, position);
      work += work_per_visit;
      if (work >= kWorkBetweenChecks) {
        work = 0;
        check_interrupt();
      }
    }
  }
  state.l2 = v.l2;
  state.oldval = v.oldval;
  state.pos = v.pos;
}

}  // namespace corvathlib
