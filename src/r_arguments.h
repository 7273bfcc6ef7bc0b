// Readers of the natives' arguments: each checks the type and shape of one
// argument and fails with an input error that names it.
#ifndef CORVATH_R_ARGUMENTS_H
#define CORVATH_R_ARGUMENTS_H

#include <Rinternals.h>

#include <cmath>
#include <string>

#include "core/sampler/state.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {

// Turns raw R values into plain C++ ones, or stops the call through fail_invalid_input. The
// readers share no state and can run in any order. Type and length are tested before an element is
// read, since reading an element of the wrong type or past the end would be invalid. double_matrix
// returns the extents alone, zero included, so callers set their own minimum size and fetch the
// values themselves.
struct Dims {
  core::Index rows = 0;
  core::Index cols = 0;
};

// A double matrix's dimensions.
inline Dims double_matrix(SEXP x, const char* name) {
  // A plain vector has no dim attribute, so this gives R's NULL and the INTSXP test below rejects
  // it.
  SEXP dim = r_value<SEXP>([&] { return Rf_getAttrib(x, R_DimSymbol); });
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || r_length(dim) != 2) {
    fail_invalid_input(std::string(name) + " must be a double matrix");
  }
  const int* extent = values_of<INTSXP>(dim);
  const Dims dims{extent[0], extent[1]};
  if (dims.rows < 0 || dims.cols < 0 || r_length(x) != dims.rows * dims.cols) {
    fail_invalid_input(std::string(name) + " must be a double matrix");
  }
  return dims;
}

inline bool flag(SEXP x, const char* name) {
  // NA is stored as a nonzero int, so without this test it would be returned as true.
  if (TYPEOF(x) != LGLSXP || r_length(x) != 1 || values_of<LGLSXP>(x)[0] == NA_LOGICAL) {
    fail_invalid_input(std::string(name) + " must be TRUE or FALSE");
  }
  return values_of<LGLSXP>(x)[0] != 0;
}

inline std::string string_argument(SEXP x, const char* name) {
  if (TYPEOF(x) != STRSXP || r_length(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    fail_invalid_input(std::string(name) + " must be a single string");
  }
  // The returned std::string copies the characters, so the result does not depend on how long R
  // keeps the translated buffer.
  return r_value<const char*>([&] { return Rf_translateCharUTF8(STRING_ELT(x, 0)); });
}

inline int int_argument(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || r_length(x) != 1 || values_of<INTSXP>(x)[0] == NA_INTEGER) {
    fail_invalid_input(std::string(name) + " must be a single integer");
  }
  return values_of<INTSXP>(x)[0];
}

// A single integer of at least `min`; otherwise "<name> must be <what>".
inline int int_at_least(SEXP x, const char* name, int min, const char* what) {
  if (TYPEOF(x) != INTSXP || r_length(x) != 1 || values_of<INTSXP>(x)[0] == NA_INTEGER ||
      values_of<INTSXP>(x)[0] < min) {
    fail_invalid_input(std::string(name) + " must be " + what);
  }
  return values_of<INTSXP>(x)[0];
}

// A single whole number (double or integer) from `min` to 2^53.
inline double whole_number(SEXP x, const char* name, double min) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || r_length(x) != 1) {
    fail_invalid_input(std::string(name) + " must be a single whole number");
  }
  // An integer NA leaves v as NaN, which the range test then rejects.
  double v = NAN;
  if (TYPEOF(x) == REALSXP) {
    v = values_of<REALSXP>(x)[0];
  } else if (values_of<INTSXP>(x)[0] != NA_INTEGER) {
    v = values_of<INTSXP>(x)[0];
  }
  // Negating the whole range test makes NaN fail too, as each comparison with it is false. With
  // min 0, 3.0 passes, while 2.5 is in range but differs from its floor, 2.
  if (!(v >= min && v <= 9007199254740992.0) || v != std::floor(v)) {
    fail_invalid_input(std::string(name) + " must be a single whole number of at least " +
                       std::to_string(static_cast<long long>(min)));
  }
  return v;
}

}  // namespace corvathlib

#endif
