// The state of one run of the sampler, and the operations on it.
#ifndef CORVATH_SAMPLER_STATE_H
#define CORVATH_SAMPLER_STATE_H

#include <RcppArmadillo.h>

#include <climits>

#include "r_objects.h"

namespace corvathlib {

// What l2, oldval and pos hold before the first visit sets them: R's integer NA.
constexpr int kNoValue = INT_MIN;

// Column `index` of a column-major matrix of `rows` rows.
template <typename T>
T* column(T* values, int rows, int index) {
  return values + static_cast<R_xlen_t>(rows) * index;
}

// The prior weights: one column per item, one row per class (or more).
struct Priors {
  RNumeric values;
  int n_rows = 0;
  int n_cols = 0;
};

// Members are declared in the order init_state creates them, so they are
// destroyed in the reverse order. z and beta live in the R matrices that the
// result list returns, so the dense state is never held twice.
struct SamplerState {
  int n_items = 0;    // I
  int n_classes = 0;  // J
  int nsweeps = 0;
  arma::mat links;  // J x J working copy; column 0 is all zeros
  Priors priors;
  RNumeric limite;        // visiting order, item indices as doubles
  RNumeric z;             // J x I: column q has a single 1.0, in the row of q's class
  RNumeric beta;          // J x I: column q is the link column of q's class
  arma::colvec support;   // the sum of the columns of beta
  arma::colvec betaM;     // support less the visited item's beta column
  arma::colvec betaP;     // the visited item's class weights
  arma::colvec Prob;      // the link term, (betaM + 1) scaled to sum 1
  RNumeric n;             // the visited item's prior column, scaled to sum 1
  int l2 = kNoValue;      // the visited item, from 0
  int oldval = kNoValue;  // its class before the draw, from 0
  int pos = kNoValue;     // the class drawn, from 1 once recorded
  RNumeric prob_table;    // I x nsweeps: weight of the class drawn
  RNumeric class_table;   // I x nsweeps: class drawn, from 1

  double* z_col(int item) const { return column(z.data(), n_classes, item); }
  double* beta_col(int item) const { return column(beta.data(), n_classes, item); }
};

// Builds the initial state from the converted arguments: shapes checked,
// column 0 of links zeroed, a class from rand() for every item, beta, support
// and the zero-filled trace tables.
SamplerState init_state(const RNumeric& items, const RNumeric& classes, int nsweeps,
                        arma::mat links, Priors priors);

// Called every so often during the sweeps; throws to abandon the run.
using InterruptCheck = void (*)();

// Runs the sweeps, recording every visit in the trace tables.
void run_sweeps(SamplerState& state, InterruptCheck check_interrupt);

}  // namespace corvathlib

#endif
