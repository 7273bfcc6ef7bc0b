// Which build of the visit's kernels runs (see core/kernels.h), and a cap on
// it, so that the tests can run every build this machine has.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "core/sampler/kernels.h"

// With a whole number `cap` (0 plain C++, 1 SSE2, 2 AVX2, 3 AVX-512), allows no build
// above it from the next run on; with anything else, changes nothing. Returns
// the name of the build the next run uses.
extern "C" SEXP corvath_kernels(SEXP cap) {
  namespace core = corvathlib::core;
  if (TYPEOF(cap) == INTSXP && XLENGTH(cap) == 1 && INTEGER(cap)[0] != NA_INTEGER) {
    core::kernel_cap() = INTEGER(cap)[0];
  }
  switch (core::kernels_in_use()) {
    case core::Kernels::avx512:
      return Rf_mkString("avx512");
    case core::Kernels::avx2:
      return Rf_mkString("avx2");
    case core::Kernels::sse2:
      return Rf_mkString("sse2");
    default:
      return Rf_mkString("plain");
  }
}
