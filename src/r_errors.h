// The failures a caller can receive, and their fixed texts, in one place:
// the R interface's own, and the table that maps the sampler core's faults.
//
// Every failure is a C++ exception. The entry routine alone turns them into R
// conditions: the condition's first class is the exception's class name (for
// interface_error, the name it carries), its message is what() and, for the
// dense-matrix checks, a console text is printed before the condition.
#ifndef CORVATH_ERRORS_H
#define CORVATH_ERRORS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sampler_faults.h"

namespace corvathlib {

namespace text {
constexpr const char* not_compatible_real = "not compatible with REALSXP";
constexpr const char* not_compatible_int = "not compatible with INTSXP";
constexpr const char* expecting_single_value = "expecting a single value";
constexpr const char* not_a_matrix = "not a matrix";
constexpr const char* index_out_of_bounds = "index out of bounds";
constexpr const char* col_out_of_bounds = "Mat::col(): index out of bounds";
constexpr const char* element_out_of_bounds = "Mat::operator(): index out of bounds";
constexpr const char* size_too_large = "Mat::init(): requested size is too large";
constexpr const char* dense_out_of_memory = "Mat::init(): out of memory";
constexpr const char* unknown_exception = "c++ exception (unknown reason)";
constexpr const char* weight_is_nan = "a class weight is NaN";
constexpr const char* weights_all_zero = "the class weights are all zero";
}  // namespace text

// A failure with a fixed R condition class. The class names are those that R
// code written for Rcpp-based packages already handles.
class interface_error : public std::exception {
 public:
  interface_error(const char* r_class, std::string message, std::string console = {})
      : r_class_(r_class), message_(std::move(message)), console_(std::move(console)) {}
  const char* r_class() const noexcept { return r_class_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Printed to R's console before the condition is signalled; empty for none.
  const std::string& console_text() const noexcept { return console_; }

 private:
  const char* r_class_;
  std::string message_;
  std::string console_;
};

[[noreturn]] CORVATH_COLD inline void fail_not_compatible(const char* message) {
  throw interface_error("Rcpp::not_compatible", message);
}

[[noreturn]] CORVATH_COLD inline void fail_not_a_matrix() {
  throw interface_error("Rcpp::not_a_matrix", text::not_a_matrix);
}

[[noreturn]] CORVATH_COLD inline void fail_index_out_of_bounds() {
  throw interface_error("Rcpp::index_out_of_bounds", text::index_out_of_bounds);
}

// A failed bounds or size check of a dense matrix: the check's text goes to
// the console and the condition's message is empty.
[[noreturn]] CORVATH_COLD inline void fail_dense(const std::string& check) {
  throw interface_error("std::logic_error", std::string(), check);
}

[[noreturn]] CORVATH_COLD inline void fail_dense(const char* check) {
  fail_dense(std::string(check));
}

inline std::string dense_size(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// A size check between two operands of `operation` failed.
[[noreturn]] CORVATH_COLD inline void fail_dense_size(const char* operation,
                                                      std::uint64_t rows_a,
                                                      std::uint64_t cols_a,
                                                      std::uint64_t rows_b,
                                                      std::uint64_t cols_b) {
  fail_dense(std::string(operation) + ": incompatible matrix dimensions: " +
             dense_size(rows_a, cols_a) + " and " + dense_size(rows_b, cols_b));
}

[[noreturn]] CORVATH_COLD inline void fail_dense_memory() {
  throw interface_error("std::bad_alloc", "std::bad_alloc", text::dense_out_of_memory);
}

// The dense matrices count their entries in 32 bits.
inline void check_dense_size(std::uint64_t rows, std::uint64_t cols) {
  if (rows * cols > 0xFFFFFFFFu) fail_dense(text::size_too_large);
}

// Runs `make`, which allocates dense memory: Armadillo reports a failed
// allocation as std::bad_alloc without its text.
template <typename Make>
auto dense(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    fail_dense_memory();
  }
}

// ---- Values the sampler cannot run on ------------------------------------

[[noreturn]] CORVATH_COLD inline void fail_invalid_input(const std::string& message) {
  throw interface_error("corvath_invalid_input", message);
}

[[noreturn]] CORVATH_COLD inline void fail_too_many_entries(const char* name,
                                                            std::int64_t entries) {
  fail_invalid_input(std::string(name) + " has " + std::to_string(entries) +
                     " entries; at most 2147483647 are supported");
}

[[noreturn]] CORVATH_COLD inline void fail_nsweeps_missing() {
  fail_invalid_input(
      "nsweeps must be a non-negative whole number, not NA or outside the integer range");
}

[[noreturn]] CORVATH_COLD inline void fail_nsweeps_negative(int nsweeps) {
  fail_invalid_input("nsweeps must be a non-negative whole number, not " +
                     std::to_string(nsweeps));
}

[[noreturn]] CORVATH_COLD inline void fail_no_classes() {
  fail_invalid_input("there must be at least one class, but classes is empty");
}

[[noreturn]] CORVATH_COLD inline void fail_too_many_cells(std::int64_t cells) {
  fail_invalid_input("the trace tables would need " + std::to_string(cells) +
                     " cells (items x nsweeps); at most 2147483647 are supported");
}

// ---- Faults of the sampler core ---------------------------------------------
// Items and sweeps are counted from 1 in these messages, as R users count.

// The sum as R's sprintf("%g") writes it.
inline std::string format_sum(double sum) {
  if (std::isnan(sum)) return "NaN";
  if (std::isinf(sum)) return sum > 0 ? "Inf" : "-Inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", sum);
  return buffer;
}

// The condition each fault of the sampler core becomes.
inline interface_error condition_for(const SamplerFault& e) {
  const std::string item = std::to_string(e.item + 1);
  const std::string sweep = std::to_string(e.sweep + 1);
  const std::string no_class =
      "no class can be drawn for item " + item + " in sweep " + sweep + ": ";
  const char* sampling = "corvath_sampling_error";
  switch (e.fault()) {
    case Fault::item_out_of_range:
      return interface_error("std::logic_error", std::string(), text::col_out_of_bounds);
    case Fault::prior_column_missing:
    case Fault::prior_rows_short:
      return interface_error("Rcpp::index_out_of_bounds", text::index_out_of_bounds);
    case Fault::link_term_zero:
      return interface_error(
          sampling, "the link term of item " + item + " sums to zero in sweep " + sweep);
    case Fault::prior_sum_zero:
      return interface_error(sampling, "the prior weights of item " + item +
                                           " sum to zero in sweep " + sweep);
    case Fault::weight_nan:
      return interface_error(sampling, no_class + text::weight_is_nan);
    case Fault::weights_all_zero:
      return interface_error(sampling, no_class + text::weights_all_zero);
    case Fault::running_sum_short:
      return interface_error(
          sampling, no_class + "the running sum of the scaled class weights ends at " +
                        format_sum(e.value) + ", not at 1");
    case Fault::weights_not_summable:
      return interface_error(sampling, no_class + "the class weights sum to " +
                                           format_sum(e.value) +
                                           ", not to a positive finite number");
  }
  return interface_error(sampling, "the sampler failed");
}

}  // namespace corvathlib

#endif
