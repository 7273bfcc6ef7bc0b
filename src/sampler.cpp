// The sampler: initial state, sweeps, and the visit of one item.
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

int checked_count(const RNumeric& vector, const char* name) {
  if (vector.size() > INT_MAX) {
    fail_invalid_input(std::string(name) + " has " + std::to_string(vector.size()) +
                       " entries; at most 2147483647 are supported");
  }
  return static_cast<int>(vector.size());
}

// Armadillo reports a failed allocation as std::bad_alloc without its text.
template <typename Make>
auto dense(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    fail_dense_memory();
  }
}

std::string item_and_sweep(int item, int sweep) {
  return "item " + std::to_string(item + 1) + " in sweep " + std::to_string(sweep + 1);
}

// Formats a sum the way R prints it with sprintf("%g").
std::string format_sum(double sum) {
  if (std::isnan(sum)) return "NaN";
  if (std::isinf(sum)) return sum > 0 ? "Inf" : "-Inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", sum);
  return buffer;
}

// Column q of links * z is links times the unit vector of q's class c: the
// sum over k of links(r, k) * z(k, q), in k order from 0.0. In a row without
// Inf or NaN every term but one is a signed zero, so the sum is
// links(r, c) + 0.0; in any other row the terms are summed one by one, so that
// Inf x 0 gives NaN as it does in the full product. The result is a J x J
// table whose column c is the beta column of every item of class c.
arma::mat unit_products(const arma::mat& links) {
  const arma::uword J = links.n_rows;
  arma::mat products = dense([&] { return arma::mat(J, J); });
  for (arma::uword r = 0; r < J; ++r) {
    bool finite = true;
    for (arma::uword k = 0; k < J; ++k) finite = finite && std::isfinite(links.at(r, k));
    for (arma::uword c = 0; c < J; ++c) {
      if (finite) {
        products.at(r, c) = links.at(r, c) + 0.0;
        continue;
      }
      double sum = 0.0;
      for (arma::uword k = 0; k < J; ++k) sum += links.at(r, k) * (k == c ? 1.0 : 0.0);
      products.at(r, c) = sum;
    }
  }
  return products;
}

// Permutes the visiting order in place: for k = 1 .. L-1, exchange entries k
// and rand() mod (k + 1). The order builds on that of the previous sweep.
void shuffle(const RNumeric& limite) {
  double* order = limite.data();
  const R_xlen_t length = limite.size();
  for (R_xlen_t k = 1; k < length; ++k) {
    const R_xlen_t j = std::rand() % (k + 1);
    std::swap(order[k], order[j]);
  }
}

// A draw found no running sum above u. Weights that were scaled to sum 1 can
// still miss by rounding: the draw then falls to the last class with a weight
// above zero. Anything else cannot be drawn from and ends the call.
int recover_draw(const double* weights, int J, double weight_sum, int item, int sweep) {
  if (std::isfinite(weight_sum) && weight_sum > 0.0) {
    for (int a = J - 1; a >= 0; --a) {
      if (weights[a] > 0.0) return a;
    }
  }
  bool any_nan = false, all_zero = true;
  for (int a = 0; a < J; ++a) {
    any_nan = any_nan || std::isnan(weights[a]);
    all_zero = all_zero && weights[a] == 0.0;
  }
  std::string reason;
  if (J == 0) {
    reason = "there are no classes";
  } else if (any_nan) {
    reason = "a class weight is NaN";
  } else if (all_zero) {
    reason = "the class weights are all zero";
  } else {
    reason = "the class weights sum to " + format_sum(weight_sum) +
             ", not to a positive finite number";
  }
  fail_sampling("no class can be drawn for " + item_and_sweep(item, sweep) + ": " +
                reason);
}

// One visit of the item at `position` of the visiting order.
void visit(SamplerState& s, int sweep, int position) {
  const int J = s.n_classes;

  // The item. The order holds each item index once, so this cannot fail on
  // the sampler's own state; it guards every write below.
  const int l2 = static_cast<int>(s.limite.data()[position]);
  if (l2 < 0 || l2 >= s.n_items) fail_dense(text::col_out_of_bounds);
  s.l2 = l2;

  // betaM: the link sums of every class over all other items.
  const double* support = s.support.memptr();
  const double* beta_col = s.beta_col(l2);
  double* betaM = s.betaM.memptr();
  for (int c = 0; c < J; ++c) betaM[c] = support[c] - beta_col[c];

  // Prob = (betaM + 1) / sum(betaM + 1). Every sum here and below is a single
  // pass in index order from 0.0: the results depend on that order.
  double* Prob = s.Prob.memptr();
  double sum = 0.0;
  for (int c = 0; c < J; ++c) {
    Prob[c] = betaM[c] + 1.0;
    sum += Prob[c];
  }
  if (sum == 0.0) {
    fail_sampling("the link term of item " + std::to_string(l2 + 1) +
                  " sums to zero in sweep " + std::to_string(sweep + 1));
  }
  for (int c = 0; c < J; ++c) Prob[c] /= sum;

  // n: the item's prior column scaled to sum 1. It takes the row count of
  // priors at the first visit and keeps its storage from then on.
  if (l2 >= s.priors.n_cols) fail_index_out_of_bounds();
  const int m = s.priors.n_rows;
  if (s.n.size() != m) s.n = new_numeric_vector(m);
  const double* prior = s.priors.column(l2);
  double* n = s.n.data();
  sum = 0.0;
  for (int r = 0; r < m; ++r) {
    n[r] = prior[r];
    sum += n[r];
  }
  if (sum == 0.0) {
    fail_sampling("the prior weights of item " + std::to_string(l2 + 1) +
                  " sum to zero in sweep " + std::to_string(sweep + 1));
  }
  for (int r = 0; r < m; ++r) n[r] /= sum;

  // betaP = Prob * n, and the item's current class from its column of z. Only
  // the first J entries of n are used; fewer than J fail at entry m.
  if (m < J) fail_index_out_of_bounds();
  double* betaP = s.betaP.memptr();
  const double* z_col = s.z_col(l2);
  for (int c = 0; c < J; ++c) {
    betaP[c] = Prob[c] * n[c];
    if (z_col[c] == 1.0) s.oldval = c;
  }

  // Weights that sum to more than zero are scaled to sum 1; others reach the
  // draw as they are.
  sum = 0.0;
  for (int c = 0; c < J; ++c) sum += betaP[c];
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
  if (pos < 0) pos = recover_draw(betaP, J, sum, l2, sweep);

  // The move. z, beta and support change only when the class does; support
  // is updated from betaM, never recomputed from beta.
  if (pos != s.oldval) {
    double* z_move = s.z_col(l2);
    std::fill(z_move, z_move + J, 0.0);
    z_move[pos] = 1.0;
    double* beta_move = s.beta_col(l2);
    std::memcpy(beta_move, s.links.colptr(pos), sizeof(double) * J);
    double* support_move = s.support.memptr();
    for (int c = 0; c < J; ++c) support_move[c] = betaM[c] + beta_move[c];
  }

  // The record, in row l2 and column sweep of both tables.
  const R_xlen_t cell = l2 + static_cast<R_xlen_t>(s.n_items) * sweep;
  s.prob_table.data()[cell] = betaP[pos];
  s.pos = pos + 1;
  s.class_table.data()[cell] = s.pos;
}

}  // namespace

SamplerState init_state(const RNumeric& items, const RNumeric& classes, int nsweeps,
                        arma::mat links, Priors priors) {
  SamplerState s;
  s.n_items = checked_count(items, "items");
  s.n_classes = checked_count(classes, "classes");
  s.nsweeps = nsweeps;
  s.links = std::move(links);
  s.priors = std::move(priors);
  const int I = s.n_items;
  const int J = s.n_classes;

  s.limite = new_numeric_vector(I);
  // The dense state counts its entries in 32 bits.
  if (static_cast<std::uint64_t>(J) * static_cast<std::uint64_t>(I) > 0xFFFFFFFFu) {
    fail_dense(text::size_too_large);
  }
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
  if (J == 0)
    fail_invalid_input("there must be at least one class, but classes is empty");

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
  const arma::mat products = unit_products(s.links);
  double* support = s.support.memptr();
  for (int q = 0; q < I; ++q) {
    double* beta_col = s.beta_col(q);
    std::memcpy(beta_col, products.colptr(class_of[q]), sizeof(double) * J);
    for (int r = 0; r < J; ++r) support[r] += beta_col[r];
  }

  const std::int64_t cells = static_cast<std::int64_t>(I) * nsweeps;
  if (cells > INT_MAX) {
    fail_invalid_input("the trace tables would need " + std::to_string(cells) +
                       " cells (items x nsweeps); at most 2147483647 are supported");
  }
  s.prob_table = new_numeric_matrix(I, nsweeps, true);
  s.class_table = new_numeric_matrix(I, nsweeps, true);
  return s;
}

void run_sweeps(SamplerState& state, InterruptCheck check_interrupt) {
  // Interrupts are looked for after about this many entries of work (a few
  // milliseconds), so that the check costs nothing next to the visits.
  constexpr std::int64_t kWorkBetweenChecks = std::int64_t{1} << 21;
  const std::int64_t work_per_visit =
      4 * static_cast<std::int64_t>(state.n_classes) + state.priors.n_rows + 16;
  std::int64_t work = 0;
  for (int sweep = 0; sweep < state.nsweeps; ++sweep) {
    shuffle(state.limite);
    for (int position = 0; position < state.n_items; ++position) {
      visit(state, sweep, position);
      work += work_per_visit;
      if (work >= kWorkBetweenChecks) {
        work = 0;
        check_interrupt();
      }
    }
  }
}

}  // namespace corvathlib
