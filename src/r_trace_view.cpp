// The first columns of a trace as a matrix of their own that reads the
// trace's memory: what a checkpoint writes of a trace still being filled,
// without copying the columns filled so far. R's serializer writes a view as
// the ordinary matrix it stands for. A matrix is stored by columns, so its
// first `cols` columns are the first rows x cols values.
#define R_NO_REMAP
#include <Rinternals.h>
// After Rinternals.h, which it needs.
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <cstring>

#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

R_altrep_class_t integer_view;
R_altrep_class_t double_view;

// A view's data1 is the trace it reads; data2 the number of values it
// shows, as a double. A released view reads an empty vector.
R_xlen_t view_length(SEXP x) {
  return static_cast<R_xlen_t>(REAL(R_altrep_data2(x))[0]);
}

void* view_dataptr(SEXP x, Rboolean) {
  SEXP trace = R_altrep_data1(x);
  if (TYPEOF(trace) == INTSXP) return INTEGER(trace);
  return REAL(trace);
}

const void* view_dataptr_or_null(SEXP x) { return view_dataptr(x, FALSE); }

Rboolean view_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" corvath trace view (%lld values)\n", static_cast<long long>(view_length(x)));
  return TRUE;
}

int integer_view_elt(SEXP x, R_xlen_t i) { return INTEGER(R_altrep_data1(x))[i]; }
double double_view_elt(SEXP x, R_xlen_t i) { return REAL(R_altrep_data1(x))[i]; }

template <typename T>
R_xlen_t view_region(SEXP x, R_xlen_t i, R_xlen_t n, T* buf) {
  const R_xlen_t length = view_length(x);
  const R_xlen_t count = i >= length ? 0 : (n < length - i ? n : length - i);
  if (count > 0) {
    std::memcpy(buf, static_cast<const T*>(view_dataptr(x, FALSE)) + i,
                static_cast<std::size_t>(count) * sizeof(T));
  }
  return count;
}

R_xlen_t integer_view_region(SEXP x, R_xlen_t i, R_xlen_t n, int* buf) {
  return view_region(x, i, n, buf);
}
R_xlen_t double_view_region(SEXP x, R_xlen_t i, R_xlen_t n, double* buf) {
  return view_region(x, i, n, buf);
}

bool is_view(SEXP x) {
  return ALTREP(x) && (R_altrep_inherits(x, integer_view) || R_altrep_inherits(x, double_view));
}

// The view of the first `cols` columns of the integer or double matrix
// `trace`.
Preserved trace_view(SEXP trace, SEXP cols_arg) {
  SEXP dim = r_value<SEXP>([&] { return Rf_getAttrib(trace, R_DimSymbol); });
  if ((TYPEOF(trace) != INTSXP && TYPEOF(trace) != REALSXP) || ALTREP(trace) ||
      TYPEOF(dim) != INTSXP || r_length(dim) != 2) {
    fail_invalid_input("trace must be an integer or double matrix");
  }
  if (TYPEOF(cols_arg) != INTSXP || r_length(cols_arg) != 1 ||
      INTEGER(cols_arg)[0] == NA_INTEGER || INTEGER(cols_arg)[0] < 0 ||
      INTEGER(cols_arg)[0] > INTEGER(dim)[1]) {
    fail_invalid_input("cols must be a number of the trace's columns");
  }
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(cols_arg)[0];
  return Preserved(r_value<SEXP>([&] {
    SEXP length = PROTECT(Rf_ScalarReal(static_cast<double>(rows) * cols));
    SEXP view = PROTECT(R_new_altrep(TYPEOF(trace) == INTSXP ? integer_view : double_view,
                                     trace, length));
    SEXP shape = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(shape)[0] = rows;
    INTEGER(shape)[1] = cols;
    Rf_setAttrib(view, R_DimSymbol, shape);
    // Changed, it is copied first: never written through into the trace.
    MARK_NOT_MUTABLE(view);
    UNPROTECT(3);
    return view;
  }));
}

// Lets go of the traces the views in list `x` (and the lists in it) read:
// R's reference counts do not fall when a list is dropped, so a trace that a
// dropped view still counted would be copied at its next write in place.
// A released view is an empty vector.
void release_views(SEXP x) {
  if (is_view(x)) {
    SEXP trace = R_altrep_data1(x);
    r_call([&] {
      SEXP empty = PROTECT(Rf_allocVector(TYPEOF(trace), 0));
      SEXP none = PROTECT(Rf_ScalarReal(0));
      Rf_setAttrib(x, R_DimSymbol, R_NilValue);
      R_set_altrep_data1(x, empty);
      R_set_altrep_data2(x, none);
      UNPROTECT(2);
    });
    return;
  }
  if (TYPEOF(x) != VECSXP) return;
  const R_xlen_t n = r_length(x);
  for (R_xlen_t i = 0; i < n; ++i) release_views(VECTOR_ELT(x, i));
}

void set_view_methods(R_altrep_class_t cls) {
  R_set_altrep_Length_method(cls, view_length);
  R_set_altrep_Inspect_method(cls, view_inspect);
  R_set_altvec_Dataptr_method(cls, view_dataptr);
  R_set_altvec_Dataptr_or_null_method(cls, view_dataptr_or_null);
}

}  // namespace
}  // namespace corvathlib

extern "C" SEXP corvath_trace_view(SEXP trace, SEXP cols) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::trace_view(trace, cols); });
}

extern "C" SEXP corvath_release_trace_views(SEXP x) {
  return corvathlib::entry<corvathlib::NoScope>([&] {
    corvathlib::release_views(x);
    return corvathlib::Preserved();
  });
}

// The package's native routines are found by name; the views' classes are
// made when the library is loaded.
extern "C" void R_init_corvath(DllInfo* dll) {
  using namespace corvathlib;
  integer_view = R_make_altinteger_class("corvath_integer_view", "corvath", dll);
  set_view_methods(integer_view);
  R_set_altinteger_Elt_method(integer_view, integer_view_elt);
  R_set_altinteger_Get_region_method(integer_view, integer_view_region);
  double_view = R_make_altreal_class("corvath_double_view", "corvath", dll);
  set_view_methods(double_view);
  R_set_altreal_Elt_method(double_view, double_view_elt);
  R_set_altreal_Get_region_method(double_view, double_view_region);
}
