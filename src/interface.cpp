// The R interface: the entry routine `corvath`, the conversion of its five
// arguments, the result list, and the one place where C++ exceptions become R
// conditions.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "errors.h"
#include "sampler_state.h"

namespace corvathlib {
namespace {

// ---- The RNG scope ---------------------------------------------------------

// One counter for the whole library: R's generator is loaded when the scope is
// first entered and saved when it is last left.
int rng_scope_depth = 0;

void enter_rng_scope() {
  if (rng_scope_depth == 0) r_call([] { GetRNGstate(); });
  ++rng_scope_depth;
}

void leave_rng_scope() {
  if (--rng_scope_depth == 0) r_call([] { PutRNGstate(); });
}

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

void check_interrupt() {
  r_call([] { R_CheckUserInterrupt(); });
}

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
  run_sweeps(state, &check_interrupt);
  return Preserved(build_result_list(state));
}

// What a failed call leaves for the R side, in plain storage: it must outlive
// every C++ object of the call.
struct Failure {
  enum class Kind { none, r_jump, condition, unknown };
  Kind kind = Kind::none;
  char r_class[256] = "";
  char message[4096] = "";
  char console[4096] = "";
};

void copy_text(char* to, std::size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}

// The demangled name of the exception's type, or the stored name.
void copy_class_name(Failure& failure, const std::exception& e) {
  const char* stored = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(stored, nullptr, nullptr, &status);
  copy_text(failure.r_class, sizeof failure.r_class,
            status == 0 && demangled ? demangled : stored);
  std::free(demangled);
}

// Records the exception being handled. Called only from a catch block.
void record_failure(Failure& failure) noexcept {
  try {
    throw;
  } catch (const r_unwind&) {
    failure.kind = Failure::Kind::r_jump;
  } catch (const interface_error& e) {
    failure.kind = Failure::Kind::condition;
    copy_text(failure.r_class, sizeof failure.r_class, e.r_class());
    copy_text(failure.message, sizeof failure.message, e.what());
    copy_text(failure.console, sizeof failure.console, e.console_text().c_str());
  } catch (const std::exception& e) {
    failure.kind = Failure::Kind::condition;
    copy_class_name(failure, e);
    copy_text(failure.message, sizeof failure.message, e.what());
    failure.console[0] = '\0';
  } catch (...) {
    failure.kind = Failure::Kind::unknown;
  }
}

// Runs the whole call inside the RNG scope. Every C++ object of the call is
// created and destroyed in here; on failure, `failure` says what R must see.
SEXP run_call(SEXP items, SEXP classes, SEXP nsweeps, SEXP links, SEXP priors,
              Failure& failure) noexcept {
  try {
    enter_rng_scope();
  } catch (...) {
    record_failure(failure);
    return nullptr;
  }
  Preserved result;
  try {
    result = sample(items, classes, nsweeps, links, priors);
  } catch (...) {
    record_failure(failure);
  }
  // The list stays preserved while PutRNGstate allocates.
  try {
    leave_rng_scope();
  } catch (...) {
    // A pending R error from saving the generator takes precedence.
    record_failure(failure);
  }
  if (failure.kind != Failure::Kind::none) return nullptr;
  // Released on return; nothing allocates before R receives it.
  return result.sexp();
}

// base's own function, whatever the global environment may mask.
SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseEnv); }

// The last call of sys.calls() evaluated in the global environment, or NULL.
SEXP last_call() {
  SEXP sys_calls = PROTECT(Rf_lang1(base_function("sys.calls")));
  SEXP calls = PROTECT(Rf_eval(sys_calls, R_GlobalEnv));
  SEXP last = R_NilValue;
  for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) last = CAR(cell);
  UNPROTECT(2);
  return last;
}

// Signals the failure in R. No C++ object with a destructor is alive here.
[[noreturn]] void raise_failure(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::r_jump:
      resume_unwind();
    case Failure::Kind::unknown:
      Rf_error("%s", text::unknown_exception);
    default:
      break;
  }
  if (failure.console[0] != '\0') {
    R_FlushConsole();
    Rprintf("\nerror: %s\n\n", failure.console);
    R_FlushConsole();
  }
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message));
  SET_VECTOR_ELT(condition, 1, last_call());
  SET_VECTOR_ELT(condition, 2, rcpp_get_stack_trace());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(failure.r_class));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  rcpp_set_stack_trace(R_NilValue);
  // stop() signals the condition object itself, so the caller's handlers see it.
  SEXP stop_call = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(stop_call, R_GlobalEnv);
  UNPROTECT(4);
  Rf_error("%s", failure.message);  // not reached: stop() does not return
}

}  // namespace
}  // namespace corvathlib

// The library's only entry point, found by R under this plain name.
extern "C" SEXP corvath(SEXP items, SEXP classes, SEXP nsweeps, SEXP links, SEXP priors) {
  corvathlib::ensure_unwind_token();
  corvathlib::Failure failure;
  SEXP result = corvathlib::run_call(items, classes, nsweeps, links, priors, failure);
  if (result == nullptr) corvathlib::raise_failure(failure);
  return result;
}
