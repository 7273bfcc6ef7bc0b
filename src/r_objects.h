// Handles that keep R objects alive for as long as C++ holds them. Each handle
// puts its object on R's precious list when it takes it and takes it off in its
// destructor, so the normal path and every failure path release the same
// objects, in the reverse order of their creation.
#ifndef CORVATH_R_OBJECTS_H
#define CORVATH_R_OBJECTS_H

#include <Rinternals.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "core/memory/huge_pages.h"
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

// The element type of an R vector type, and its values.
template <int Type>
struct RValues;
template <>
struct RValues<REALSXP> {
  using type = double;
  static double* of(SEXP x) { return REAL(x); }
};
template <>
struct RValues<INTSXP> {
  using type = int;
  static int* of(SEXP x) { return INTEGER(x); }
};
template <>
struct RValues<LGLSXP> {
  using type = int;
  static int* of(SEXP x) { return LOGICAL(x); }
};

// An R vector (or matrix) of type `Type`, preserved while held, with its
// values. A default-constructed one holds NULL and no values.
template <int Type>
class RVector {
 public:
  using value_type = typename RValues<Type>::type;

  RVector() = default;
  // `object` must be of type `Type`; the same rule as Preserved applies.
  explicit RVector(SEXP object) : RVector(object, true) {}

  // Holds a vector of which only the length is used: a compact (ALTREP)
  // vector is not expanded, and data() is null.
  static RVector length_only(SEXP object) { return RVector(object, false); }

  SEXP sexp() const { return held_.sexp(); }
  value_type* data() const { return data_; }
  R_xlen_t size() const { return size_; }

 private:
  RVector(SEXP object, bool with_values) : held_(object), size_(r_length(object)) {
    // The values of a compact (ALTREP) vector may have to be expanded, which
    // allocates.
    if (with_values) {
      data_ = r_value<value_type*>([&] { return RValues<Type>::of(object); });
    }
  }

  Preserved held_;
  value_type* data_ = nullptr;
  R_xlen_t size_ = 0;
};

using RNumeric = RVector<REALSXP>;
using RInteger = RVector<INTSXP>;
using RLogical = RVector<LGLSXP>;

// A new vector of `length` zeros; a large one asks for huge pages before
// the zeros are written.
template <int Type>
RVector<Type> new_vector(R_xlen_t length) {
  SEXP vector = r_value<SEXP>([&] { return Rf_allocVector(Type, length); });
  RVector<Type> held(vector);
  if (length > 0) {
    const std::size_t bytes = sizeof(*held.data()) * static_cast<std::size_t>(length);
    core::advise_huge_pages(held.data(), bytes);
    std::memset(held.data(), 0, bytes);
  }
  return held;
}

inline RNumeric new_numeric_vector(R_xlen_t length) {
  return new_vector<REALSXP>(length);
}
inline RInteger new_integer_vector(R_xlen_t length) { return new_vector<INTSXP>(length); }

// A new vector whose values are left for the caller to write in full (a
// table the sweeps fill cell by cell); a large one asks for huge pages before
// its first touch.
template <int Type>
RVector<Type> new_unset_vector(R_xlen_t length) {
  SEXP vector = r_value<SEXP>([&] { return Rf_allocVector(Type, length); });
  RVector<Type> held(vector);
  if (length > 0) {
    core::advise_huge_pages(held.data(),
                            sizeof(*held.data()) * static_cast<std::size_t>(length));
  }
  return held;
}
inline RNumeric new_unset_numeric_vector(R_xlen_t length) {
  return new_unset_vector<REALSXP>(length);
}
inline RInteger new_unset_integer_vector(R_xlen_t length) {
  return new_unset_vector<INTSXP>(length);
}
inline RLogical new_logical_vector(R_xlen_t length) { return new_vector<LGLSXP>(length); }

// The values of an R vector that the caller keeps alive, read where R may
// have to expand a compact vector.
template <int Type>
const typename RValues<Type>::type* values_of(SEXP x) {
  return r_value<const typename RValues<Type>::type*>(
      [&] { return RValues<Type>::of(x); });
}

// A new rows x cols double matrix with a "dim" attribute. Its values are
// zeros when `zeroed`, otherwise left for the caller to write. A large one
// asks for huge pages before anything touches it.
inline RNumeric new_numeric_matrix(int rows, int cols, bool zeroed) {
  SEXP matrix = r_value<SEXP>([&] { return Rf_allocMatrix(REALSXP, rows, cols); });
  RNumeric held(matrix);
  const R_xlen_t cells = static_cast<R_xlen_t>(rows) * cols;
  if (cells > 0) core::advise_huge_pages(held.data(), sizeof(double) * cells);
  if (zeroed && cells > 0) std::memset(held.data(), 0, sizeof(double) * cells);
  return held;
}

}  // namespace corvathlib

#endif
