// The floor for the benchmark: the sampler's arithmetic as a bare loop over
// raw pointers, with no checks, no error paths and no interrupt polling. It
// draws from the same generators in the same order as the package (rand() for
// the initial classes and the shuffles, R's generator through Rf_runif for the
// draws), so from the same rand() seed and set.seed() it gives the same result
// list, which bench/run.R verifies before it times anything.
//
// It assumes what the benchmark passes: double vectors, a J x J double
// `links` with finite weights, and a double `priors` of at least J rows and
// I columns whose columns have positive sums.
#include <R.h>
#include <R_ext/Random.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {

// Seeds the C runtime's rand(), which the package shares with this library.
SEXP floor_srand(SEXP seed) {
  std::srand(static_cast<unsigned int>(Rf_asInteger(seed)));
  return R_NilValue;
}

SEXP floor_corvath(SEXP items, SEXP classes, SEXP nsweeps_, SEXP links_, SEXP priors_) {
  const int I = Rf_length(items);
  const int J = Rf_length(classes);
  const int nsweeps = Rf_asInteger(nsweeps_);
  const int m = Rf_nrows(priors_);
  const double* priors = REAL(priors_);

  GetRNGstate();

  // Working copy of links with column 0 cleared.
  std::vector<double> links(REAL(links_), REAL(links_) + static_cast<size_t>(J) * J);
  for (int r = 0; r < J; ++r) links[r] = 0.0;

  SEXP limite_ = PROTECT(Rf_allocVector(REALSXP, I));
  SEXP z_ = PROTECT(Rf_allocMatrix(REALSXP, J, I));
  SEXP beta_ = PROTECT(Rf_allocMatrix(REALSXP, J, I));
  double* limite = REAL(limite_);
  double* z = REAL(z_);
  double* beta = REAL(beta_);
  std::vector<double> support(J, 0.0);

  // Initial classes, then the gather of beta (a finite link weight times the
  // unit column: the weight plus 0.0) and the row sums of beta in item order.
  std::vector<int> cls(I);
  for (int q = 0; q < I; ++q) {
    double* zc = z + static_cast<size_t>(J) * q;
    std::memset(zc, 0, sizeof(double) * J);
    const int k = std::rand() % J;
    zc[k] = 1.0;
    cls[q] = k;
    limite[q] = q;
  }
  for (int q = 0; q < I; ++q) {
    double* bc = beta + static_cast<size_t>(J) * q;
    const double* lc = links.data() + static_cast<size_t>(J) * cls[q];
    for (int r = 0; r < J; ++r) {
      bc[r] = lc[r] + 0.0;
      support[r] += bc[r];
    }
  }

  SEXP prob_table_ = PROTECT(Rf_allocMatrix(REALSXP, I, nsweeps));
  SEXP class_table_ = PROTECT(Rf_allocMatrix(REALSXP, I, nsweeps));
  double* prob_table = REAL(prob_table_);
  double* class_table = REAL(class_table_);
  const size_t cells = static_cast<size_t>(I) * nsweeps;
  std::memset(prob_table, 0, sizeof(double) * cells);
  std::memset(class_table, 0, sizeof(double) * cells);

  SEXP n_ = PROTECT(Rf_allocVector(REALSXP, nsweeps > 0 ? m : J));
  double* n = REAL(n_);
  std::memset(n, 0, sizeof(double) * Rf_length(n_));
  SEXP betaM_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  SEXP betaP_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  SEXP Prob_ = PROTECT(Rf_allocMatrix(REALSXP, J, 1));
  double* betaM = REAL(betaM_);
  double* betaP = REAL(betaP_);
  double* Prob = REAL(Prob_);
  std::memcpy(betaM, REAL(classes), sizeof(double) * J);
  std::memcpy(betaP, REAL(classes), sizeof(double) * J);
  std::memcpy(Prob, REAL(classes), sizeof(double) * J);
  double* sup = support.data();

  int l2 = INT_MIN, oldval = INT_MIN, pos = INT_MIN;
  for (int sweep = 0; sweep < nsweeps; ++sweep) {
    for (int k = 1; k < I; ++k) {
      const int j = std::rand() % (k + 1);
      const double t = limite[k];
      limite[k] = limite[j];
      limite[j] = t;
    }
    for (int position = 0; position < I; ++position) {
      l2 = static_cast<int>(limite[position]);
      double* bc = beta + static_cast<size_t>(J) * l2;
      double* zc = z + static_cast<size_t>(J) * l2;

      double s = 0.0;
      for (int c = 0; c < J; ++c) {
        betaM[c] = sup[c] - bc[c];
        Prob[c] = betaM[c] + 1.0;
        s += Prob[c];
      }
      for (int c = 0; c < J; ++c) Prob[c] /= s;

      const double* pc = priors + static_cast<size_t>(m) * l2;
      s = 0.0;
      for (int r = 0; r < m; ++r) {
        n[r] = pc[r];
        s += n[r];
      }
      for (int r = 0; r < m; ++r) n[r] /= s;

      s = 0.0;
      for (int c = 0; c < J; ++c) {
        betaP[c] = Prob[c] * n[c];
        s += betaP[c];
        if (zc[c] == 1.0) oldval = c;
      }
      if (s > 0.0)
        for (int c = 0; c < J; ++c) betaP[c] /= s;

      const double u = Rf_runif(0.0, 1.0);
      int a = 0;
      double run = 0.0;
      for (; a < J; ++a) {
        run += betaP[a];
        if (run > u) break;
      }
      // Rounding left u above the last running sum: the last class with a
      // weight above zero.
      if (a == J)
        for (a = J - 1; a > 0 && !(betaP[a] > 0.0); --a) {
        }

      if (a != oldval) {
        std::memset(zc, 0, sizeof(double) * J);
        zc[a] = 1.0;
        std::memcpy(bc, links.data() + static_cast<size_t>(J) * a, sizeof(double) * J);
        for (int c = 0; c < J; ++c) sup[c] = betaM[c] + bc[c];
      }
      const size_t cell = l2 + static_cast<size_t>(I) * sweep;
      prob_table[cell] = betaP[a];
      pos = a + 1;
      class_table[cell] = pos;
    }
  }

  PutRNGstate();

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

}  // extern "C"
