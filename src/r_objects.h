// Handles that keep R objects alive for as long as C++ holds them. Each handle
// puts its object on R's precious list when it takes it and takes it off in its
// destructor, so the normal path and every failure path release the same
// objects, in the reverse order of their creation.
#ifndef CORVATH_R_OBJECTS_H
#define CORVATH_R_OBJECTS_H

#include <Rinternals.h>

#include <cstring>
#include <utility>

#include "r_unwind.h"

namespace corvathlib {

// R's length of any object. For an environment or an ALTREP vector this runs
// code that may fail, so it is guarded.
inline R_xlen_t r_length(SEXP object) {
  return r_value<R_xlen_t>([&] { return Rf_xlength(object); });
}

// Any R object, preserved while held.
class Preserved {
 public:
  Preserved() = default;
  // Takes `object`, which may be unprotected: nothing between its creation and
  // this constructor may allocate R memory.
  explicit Preserved(SEXP object) {
    if (object != R_NilValue) r_call([&] { R_PreserveObject(object); });
    object_ = object;
  }
  ~Preserved() { release(); }

  Preserved(Preserved&& other) noexcept : object_(other.object_) {
    other.object_ = R_NilValue;
  }
  Preserved& operator=(Preserved&& other) noexcept {
    if (this != &other) {
      release();
      object_ = other.object_;
      other.object_ = R_NilValue;
    }
    return *this;
  }
  Preserved(const Preserved&) = delete;
  Preserved& operator=(const Preserved&) = delete;

  SEXP sexp() const { return object_; }

 private:
  void release() noexcept {
    // R_ReleaseObject neither allocates nor fails, so it is safe here.
    if (object_ != R_NilValue) R_ReleaseObject(object_);
    object_ = R_NilValue;
  }
  SEXP object_ = R_NilValue;
};

// An R double vector (or matrix), preserved while held, with its values.
class RNumeric {
 public:
  RNumeric() = default;
  // `object` must be a double vector; the same rule as Preserved applies.
  explicit RNumeric(SEXP object) : RNumeric(object, true) {}

  // Holds a vector of which only the length is used: a compact (ALTREP)
  // vector is not expanded, and data() is null.
  static RNumeric length_only(SEXP object) { return RNumeric(object, false); }

  SEXP sexp() const { return held_.sexp(); }
  double* data() const { return data_; }
  R_xlen_t size() const { return size_; }

 private:
  RNumeric(SEXP object, bool with_values) : held_(object), size_(r_length(object)) {
    // REAL() may have to expand a compact (ALTREP) vector, which allocates.
    if (with_values) data_ = r_value<double*>([&] { return REAL(object); });
  }

  Preserved held_;
  double* data_ = nullptr;
  R_xlen_t size_ = 0;
};

// A new double vector of `length` zeros.
inline RNumeric new_numeric_vector(R_xlen_t length) {
  SEXP vector = r_value<SEXP>([&] { return Rf_allocVector(REALSXP, length); });
  RNumeric held(vector);
  if (length > 0) std::memset(held.data(), 0, sizeof(double) * length);
  return held;
}

// A new rows x cols double matrix with a "dim" attribute. Its values are
// zeros when `zeroed`, otherwise left for the caller to write.
inline RNumeric new_numeric_matrix(int rows, int cols, bool zeroed) {
  SEXP matrix = r_value<SEXP>([&] { return Rf_allocMatrix(REALSXP, rows, cols); });
  RNumeric held(matrix);
  const R_xlen_t cells = static_cast<R_xlen_t>(rows) * cols;
  if (zeroed && cells > 0) std::memset(held.data(), 0, sizeof(double) * cells);
  return held;
}

}  // namespace corvathlib

#endif
