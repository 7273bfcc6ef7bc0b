// The R interface of the contract routine `corvath`: the conversion of its
// five arguments, the sampler state it builds with the runtime's rand() and
// R's uniforms, and its twelve-element result list.
#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory/aligned.h"
#include "core/sampler/chain.h"
#include "core/sampler/state.h"
#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

// ---- Conversions -----------------------------------------------------------

bool coercible_to_double(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// A double vector: the caller's own object when it already is one, otherwise
// R's coercion of it (which keeps the attributes, "dim" included).
SEXP coerce_to_double(SEXP x) {
  if (!coercible_to_double(x)) fail_not_compatible(text::not_compatible_real);
  if (TYPEOF(x) == REALSXP) return x;
  return r_value<SEXP>([&] { return Rf_coerceVector(x, REALSXP); });
}

RNumeric as_numeric(SEXP x) { return RNumeric(coerce_to_double(x)); }

// items and classes: a double vector whose length counts items or classes.
// Only the values of classes are used, and the count is checked before they
// are expanded.
RNumeric as_counted(SEXP x, const char* name, bool with_values) {
  RNumeric held = RNumeric::length_only(coerce_to_double(x));
  if (held.size() > INT_MAX) fail_too_many_entries(name, held.size());
  return with_values ? RNumeric(held.sexp()) : std::move(held);
}

// The count of sweeps; its value is checked where the trace tables are made.
int as_nsweeps(SEXP x) {
  if (r_length(x) != 1) fail_not_compatible(text::expecting_single_value);
  if (!coercible_to_double(x)) fail_not_compatible(text::not_compatible_int);
  const int value = r_value<int>([&] {
    return TYPEOF(x) == INTSXP ? INTEGER_ELT(x, 0)
                               : INTEGER_ELT(Rf_coerceVector(x, INTSXP), 0);
  });
  return value;
}

// What l2, oldval and pos hold before the first visit sets them: R's integer NA.
constexpr int kNoValue = INT_MIN;

// The prior weights: one column per item, one row per class (or more).
struct Priors {
  RNumeric values;
  int n_rows = 0;
  int n_cols = 0;
};

struct Dims {
  int rows;
  int cols;
};

// The two entries of a "dim" attribute, or not a matrix.
Dims matrix_dims(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || r_length(dim) != 2) fail_not_a_matrix();
  const Dims dims = r_value<Dims>([&] {
    return Dims{INTEGER_ELT(dim, 0), INTEGER_ELT(dim, 1)};
  });
  if (dims.rows < 0 || dims.cols < 0) fail_not_a_matrix();
  return dims;
}

// The values must fill the dimensions exactly; R guarantees it for objects
// made in R, and the copies below rely on it.
void check_filled(const RNumeric& values, Dims dims) {
  if (values.size() != static_cast<R_xlen_t>(dims.rows) * dims.cols) fail_not_a_matrix();
}

// links: dimensions first, then the dense matrix, then the type. Only the
// copy is kept.
arma::mat as_links(SEXP x) {
  const Dims dims = matrix_dims(x);
  check_dense_size(dims.rows, dims.cols);
  arma::mat links =
      dense([&] { return arma::mat(dims.rows, dims.cols, arma::fill::none); });
  const RNumeric values = as_numeric(x);
  check_filled(values, dims);
  if (links.n_elem > 0) {
    std::memcpy(links.memptr(), values.data(), sizeof(double) * links.n_elem);
  }
  return links;
}

// priors: the type first, then the dimensions.
Priors as_priors(SEXP x) {
  Priors priors;
  priors.values = as_numeric(x);
  if (!Rf_isMatrix(priors.values.sexp())) fail_not_a_matrix();
  const Dims dims = matrix_dims(priors.values.sexp());
  check_filled(priors.values, dims);
  priors.n_rows = dims.rows;
  priors.n_cols = dims.cols;
  return priors;
}

// ---- The sampler state -----------------------------------------------------

// Members are declared in the order init_state creates them, so they are
// destroyed in the reverse order. z and beta are the R matrices that the
// result list returns; they are written once, after the sweeps, from the
// compact state, and beta's storage holds the scaled priors until then.
struct SamplerState {
  int n_items = 0;    // I
  int n_classes = 0;  // J
  int nsweeps = 0;
  arma::mat links;  // J x J working copy; column 0 is all zeros
  Priors priors;
  RNumeric limite;       // visiting order, item indices as doubles
  RNumeric z;            // J x I: column q has a single 1.0, in the row of q's class
  RNumeric beta;         // J x I: column q is the link column of q's class
  arma::colvec support;  // the sum of the columns of beta
  arma::colvec betaM;    // support less the visited item's beta column
  arma::colvec betaP;    // the visited item's class weights
  arma::colvec Prob;     // the link term, (betaM + 1) scaled to sum 1
  RNumeric n;            // the visited item's prior column, scaled to sum 1
  // Each item's beta column (see core/state.h), read at random once a visit:
  // on huge pages, so that a large one takes few TLB entries.
  std::vector<std::int32_t, core::HugePageAllocator<std::int32_t>> codes;
  std::vector<double> initial;      // the initial columns, when they differ from links
  int l2 = kNoValue;                // the visited item, from 0
  int oldval = kNoValue;            // its class before the draw, from 0
  int pos = kNoValue;               // the class drawn, from 1 once recorded
  RNumeric prob_table;              // I x nsweeps: weight of the class drawn
  RNumeric class_table;             // I x nsweeps: class drawn, from 1
};

// The contract's randomness: the runtime's rand() for the initial classes and
// the shuffles, taken as it comes (remainder, no rescaling), and one uniform
// from R's generator per visit, as runif(0, 1) gives it: 0 + 1 * u for the
// first u of unif_rand() inside (0, 1). R's own generators give only such u,
// so there that is u itself; a user-supplied one may give 0 or 1, which
// runif draws again.
struct RuntimeRandom {
  bool builtin_uniforms = false;
  int index(int n) { return std::rand() % n; }
  double uniform() { return builtin_uniforms ? unif_rand() : Rf_runif(0.0, 1.0); }
};

// Whether R's uniforms come from one of its own generators: a user-supplied
// one is reached through the symbol user_unif_rand of a loaded library, so
// where no library has that symbol, none can be in use.
bool builtin_uniforms() { return R_FindSymbol("user_unif_rand", "", nullptr) == nullptr; }

// Builds the initial state from the converted arguments: shapes checked,
// column 0 of links zeroed, a class from rand() for every item, support and
// the zero-filled trace tables.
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
  RuntimeRandom random;
  std::vector<int> initial(I);
  double* order = s.limite.data();
  for (int q = 0; q < I; ++q) {
    initial[q] = random.index(J);
    order[q] = q;
  }

  // beta = links * z, then support = beta * (I ones).
  if (s.links.n_cols != static_cast<arma::uword>(J)) {
    fail_dense_size("matrix multiplication", s.links.n_rows, s.links.n_cols, J, I);
  }
  s.codes.resize(I);
  core::start_codes(initial.data(), I, J, s.codes.data());
  core::sum_support(core::link_columns(s.links.memptr(), J, s.initial), s.codes.data(), I,
                    s.support.memptr());

  // The trace tables need a count of sweeps that is a whole number, and at
  // most 2^31 - 1 cells.
  if (nsweeps == NA_INTEGER) fail_nsweeps_missing();
  if (nsweeps < 0) fail_nsweeps_negative(nsweeps);
  const std::int64_t cells = static_cast<std::int64_t>(I) * nsweeps;
  if (cells > INT_MAX) fail_too_many_cells(cells);
  // Not zeroed: every sweep visits every item, and a call that does not end
  // its sweeps returns no table.
  s.prob_table = new_numeric_matrix(I, nsweeps, false);
  s.class_table = new_numeric_matrix(I, nsweeps, false);
  return s;
}

// The state's link columns, made where they are used: the state may have
// moved since its columns were formed.
core::LinkColumns columns_of(const SamplerState& s) {
  core::LinkColumns columns;
  columns.links = s.links.memptr();
  columns.initial = s.initial.empty() ? columns.links : s.initial.data();
  columns.J = s.n_classes;
  return columns;
}

// Every visit's weight and class go into the two trace tables.
struct TraceTables {
  double* prob_table;
  double* class_table;
  core::Index n_items;
  int J;
  double* weights(core::Index sweep) { return prob_table + n_items * sweep; }
  void end_sweep(core::Index sweep, const std::int32_t* codes) {
    double* column = class_table + n_items * sweep;
    for (core::Index q = 0; q < n_items; ++q) column[q] = core::class_of(codes[q], J) + 1;
  }
};

// The sweeps, then the state they leave: the last visit's vectors in full,
// z and beta from the items' codes.
void run_sweeps(SamplerState& s) {
  const int I = s.n_items;
  const int J = s.n_classes;
  if (s.nsweeps < 1) return;
  const int m = s.priors.n_rows;
  double* scaled = s.beta.data();  // free until beta is written
  core::scale_priors(s.priors.values.data(), m, s.priors.n_cols, I, J, scaled,
                     s.codes.data());
  core::ChainInputs inputs;
  inputs.n_items = I;
  inputs.J = J;
  inputs.columns = columns_of(s);
  inputs.scaled = scaled;
  inputs.prior_cols = s.priors.n_cols;
  inputs.prior_rows = m;
  TraceTables record{s.prob_table.data(), s.class_table.data(), I, J};
  RuntimeRandom random;
  random.builtin_uniforms = builtin_uniforms();
  // The vectors the visits rewrite start on cache lines (the chain's own
  // betaM and Prob, and a copy of support), so that the widest build's loads
  // and stores of all classes at once never straddle two lines.
  core::AlignedDoubles support(J);
  std::copy(s.support.begin(), s.support.end(), support.data());
  InterruptPoll poll;
  // Every cell of both tables is written by the sweeps.
  const std::size_t table_bytes = sizeof(double) * static_cast<std::size_t>(I) * s.nsweeps;
  const bool quick = core::prefault_for_writing(s.prob_table.data(), table_bytes, poll);
  core::prefault_for_writing(s.class_table.data(), table_bytes, poll, quick);
  core::ChainSampler<RuntimeRandom> sampler(
      inputs, core::ChainArrays{s.codes.data(), support.data()}, random);
  sampler.sweeps(s.limite.data(), 0, s.nsweeps, record, poll);
  const core::Chain& chain = sampler.chain();
  std::copy(support.data(), support.data() + J, s.support.begin());
  std::copy(chain.betaM, chain.betaM + J, s.betaM.begin());
  std::copy(chain.Prob, chain.Prob + J, s.Prob.begin());

  // The last visit's weights and prior column, as that visit formed them.
  core::final_weights(chain, s.betaP.memptr());
  if (m != J) s.n = new_numeric_vector(m);
  const double* prior = s.priors.values.data() + static_cast<R_xlen_t>(m) * chain.l2;
  double sum = 0.0;
  for (int r = 0; r < m; ++r) sum += prior[r];
  double* n = s.n.data();
  for (int r = 0; r < m; ++r) n[r] = prior[r] / sum;
  s.l2 = chain.l2;
  s.oldval = chain.oldval;
  s.pos = chain.pos + 1;
}

// z and beta from the codes: a single 1.0 in the row of each item's class, and
// the item's link column.
void write_assignment(SamplerState& s) {
  const int I = s.n_items;
  const int J = s.n_classes;
  const core::LinkColumns columns = columns_of(s);
  for (int q = 0; q < I; ++q) {
    double* z_col = s.z.data() + static_cast<R_xlen_t>(J) * q;
    double* beta_col = s.beta.data() + static_cast<R_xlen_t>(J) * q;
    std::fill(z_col, z_col + J, 0.0);
    z_col[core::class_of(s.codes[q], J)] = 1.0;
    std::memcpy(beta_col, columns.of(s.codes[q]), sizeof(double) * J);
  }
}

// ---- The result list -------------------------------------------------------

// Runs inside one guarded R call: every new value goes into the list before
// anything else is allocated, so nothing is ever left unprotected.
SEXP build_result_list(const SamplerState& s) {
  return r_value<SEXP>([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 12));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 12));
    int index = 0;
    auto put = [&](const char* name, SEXP value) {
      SET_VECTOR_ELT(out, index, value);
      SET_STRING_ELT(names, index, Rf_mkChar(name));
      ++index;
    };
    auto column = [](const arma::colvec& v) {
      SEXP m = Rf_allocMatrix(REALSXP, static_cast<int>(v.n_elem), 1);
      if (v.n_elem > 0) std::memcpy(REAL(m), v.memptr(), sizeof(double) * v.n_elem);
      return m;
    };
    put("beta", s.beta.sexp());
    put("l2", Rf_ScalarInteger(s.l2));
    put("z", s.z.sexp());
    put("oldval", Rf_ScalarInteger(s.oldval));
    put("pos", Rf_ScalarInteger(s.pos));
    put("limite", s.limite.sexp());
    put("n", s.n.sexp());
    put("betaM", column(s.betaM));
    put("betaP", column(s.betaP));
    put("Prob", column(s.Prob));
    put("prob_table", s.prob_table.sexp());
    put("class_table", s.class_table.sexp());
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  });
}

// ---- The call --------------------------------------------------------------

// Converts the arguments in order, runs the sampler and returns the list,
// preserved. Everything else it made is released when it returns, in the
// reverse order of creation.
Preserved sample(SEXP items, SEXP classes, SEXP nsweeps, SEXP links, SEXP priors) {
  const RNumeric items_held = as_counted(items, "items", false);
  const RNumeric classes_held = as_counted(classes, "classes", true);
  const int sweeps = as_nsweeps(nsweeps);
  arma::mat links_copy = as_links(links);
  Priors priors_held = as_priors(priors);
  SamplerState state = init_state(items_held, classes_held, sweeps, std::move(links_copy),
                                  std::move(priors_held));
  run_sweeps(state);
  write_assignment(state);
  return Preserved(build_result_list(state));
}

}  // namespace
}  // namespace corvathlib

// The contract routine, found by R under this plain name.
extern "C" SEXP corvath(SEXP items, SEXP classes, SEXP nsweeps, SEXP links, SEXP priors) {
  return corvathlib::entry<corvathlib::RngScope>(
      [&] { return corvathlib::sample(items, classes, nsweeps, links, priors); });
}
