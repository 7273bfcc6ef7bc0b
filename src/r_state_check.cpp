// The R interface of the checks of a checkpoint's chains against the model
// and against each other; the work in core/files/chain_consistency.h.
#define R_NO_REMAP
#include <Rinternals.h>

#include <string>

#include "core/files/chain_consistency.h"
#include "r_arguments.h"
#include "r_entry.h"
#include "r_objects.h"
#include "r_throw.h"

namespace corvathlib {
namespace {

// The type is tested before the length, and the length must match exactly, so callers can index
// the result up to n without further checks. The pointer is borrowed from x and stays usable only
// while x is alive.
const int* int_values(SEXP x, R_xlen_t n, const char* name) {
  if (TYPEOF(x) != INTSXP || r_length(x) != n) {
    fail_invalid_input(std::string(name) + " must be an integer vector of " +
                       std::to_string(static_cast<long long>(n)) + " values");
  }
  return values_of<INTSXP>(x);
}

// c(row, stored, expected, bound): row is 0 when the support fits its
// classes, else the first row (1-based) that does not.
Preserved support_check(SEXP links, SEXP classes, SEXP support, SEXP sweeps_arg) {
  const Dims l = double_matrix(links, "links");
  if (l.rows < 1 || l.rows != l.cols) fail_invalid_input("links must be a square matrix");
  const int J = static_cast<int>(l.rows);
  const R_xlen_t I = r_length(classes);
  const int* cls = int_values(classes, I, "classes");
  for (R_xlen_t q = 0; q < I; ++q) {
    // NA_INTEGER is the smallest int, so the lower bound rejects missing classes too.
    if (cls[q] < 1 || cls[q] > J) fail_invalid_input("classes must be from 1 to J");
  }
  if (TYPEOF(support) != REALSXP || r_length(support) != J) {
    fail_invalid_input("support must be a double vector of J values");
  }
  const double sweeps = whole_number(sweeps_arg, "sweeps", 0);
  const core::SupportMismatch m =
      core::check_support(values_of<REALSXP>(links), J, cls, static_cast<core::Index>(I),
                          values_of<REALSXP>(support), sweeps);
  RNumeric out = new_numeric_vector(4);
  // A row of -1 becomes the 0 that means a fit; the first row, 0, becomes 1.
  out.data()[0] = m.row + 1;
  out.data()[1] = m.stored;
  out.data()[2] = m.expected;
  out.data()[3] = m.bound;
  // The result takes its own hold on the vector before out drops its hold, so the vector is never
  // left unprotected in between.
  return Preserved(out.sexp());
}

// c(what, at): what is 0 when the traces agree, 1 for counts (at an item),
// 2 for sizes (at a kept sweep), 3 for count totals (at a class); at is
// 1-based.
Preserved trace_check(SEXP classes, SEXP counts, SEXP sizes, SEXP filled_arg) {
  if (TYPEOF(sizes) != INTSXP) fail_invalid_input("sizes must be an integer matrix");
  // Reading an attribute can raise an R error, so it runs guarded; the lambda keeps only plain
  // values across the R calls.
  const Dims s = r_value<Dims>([&] {
    SEXP dim = Rf_getAttrib(sizes, R_DimSymbol);
    Dims d;
    if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2) {
      d.rows = INTEGER(dim)[0];
      d.cols = INTEGER(dim)[1];
    }
    return d;
  });
  const int J = static_cast<int>(s.rows);
  const core::Index kept = s.cols;
  // J must be shown positive here because the item count below divides by it.
  if (J < 1 || r_length(sizes) != J * kept) fail_invalid_input("sizes must be J x kept");
  const double filled = whole_number(filled_arg, "filled", 0);
  if (filled > static_cast<double>(kept)) fail_invalid_input("filled must be at most kept");
  // -1 marks the item count as not yet known. The divisions round down, and int_values later
  // rejects any remainder: with J = 3, 13 counts give I = 4, but 3 x 4 = 12 values are then
  // required.
  core::Index I = -1;
  if (!Rf_isNull(counts)) I = r_length(counts) / J;
  if (!Rf_isNull(classes)) {
    // Without this test, a trace with no kept sweeps would divide by zero on the next line.
    if (kept == 0) fail_invalid_input("classes must be I x kept");
    const core::Index n = r_length(classes) / kept;
    if (I >= 0 && n != I) fail_invalid_input("classes and counts must have I items");
    I = n;
  }
  // With both tables NULL there are no items, and the check gets two null pointers and the sizes.
  if (I < 0) I = 0;
  const int* cls = Rf_isNull(classes) ? nullptr : int_values(classes, I * kept, "classes");
  const int* cnt = Rf_isNull(counts) ? nullptr : int_values(counts, J * I, "counts");
  const core::TraceCheck c = core::check_traces(cls, cnt, values_of<INTSXP>(sizes), I, J,
                                                static_cast<core::Index>(filled));
  RInteger out = new_integer_vector(2);
  out.data()[0] = static_cast<int>(c.what);
  out.data()[1] = static_cast<int>(c.at + 1);
  return Preserved(out.sexp());
}

}  // namespace
}  // namespace corvathlib

extern "C" SEXP corvath_support_check(SEXP links, SEXP classes, SEXP support, SEXP sweeps) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::support_check(links, classes, support, sweeps); });
}

// Either classes or counts may be NULL to leave that table out; sizes is required, since J and the
// number of kept sweeps come from its dimensions.
extern "C" SEXP corvath_trace_check(SEXP classes, SEXP counts, SEXP sizes, SEXP filled) {
  return corvathlib::entry<corvathlib::NoScope>(
      [&] { return corvathlib::trace_check(classes, counts, sizes, filled); });
}
