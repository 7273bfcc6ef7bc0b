// The failures a caller can receive, and their fixed texts, in one place.
//
// Every failure is a C++ exception. The entry routine alone turns them into R
// conditions: the condition's first class is the exception's class name (for
// interface_error, the name it carries), its message is what() and, for the
// dense-matrix checks, a console text is printed before the condition.
#ifndef CORVATH_ERRORS_H
#define CORVATH_ERRORS_H

#include <cstdint>
#include <stdexcept>
#include <string>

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

[[noreturn]] inline void fail_not_compatible(const char* message) {
  throw interface_error("Rcpp::not_compatible", message);
}

[[noreturn]] inline void fail_not_a_matrix() {
  throw interface_error("Rcpp::not_a_matrix", text::not_a_matrix);
}

[[noreturn]] inline void fail_index_out_of_bounds() {
  throw interface_error("Rcpp::index_out_of_bounds", text::index_out_of_bounds);
}

// A failed bounds or size check of a dense matrix: the check's text goes to
// the console and the condition's message is empty.
[[noreturn]] inline void fail_dense(std::string check) {
  throw interface_error("std::logic_error", std::string(), std::move(check));
}

inline std::string dense_size(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// A size check between two operands of `operation` failed.
[[noreturn]] inline void fail_dense_size(const char* operation, std::uint64_t rows_a,
                                         std::uint64_t cols_a, std::uint64_t rows_b,
                                         std::uint64_t cols_b) {
  fail_dense(std::string(operation) + ": incompatible matrix dimensions: " +
             dense_size(rows_a, cols_a) + " and " + dense_size(rows_b, cols_b));
}

// A value the sampler cannot run on: a count that is negative, missing or too
// large, or no class at all.
[[noreturn]] inline void fail_invalid_input(std::string message) {
  throw interface_error("corvath_invalid_input", std::move(message));
}

// A visit that cannot go on: weights that cannot be scaled or drawn from.
[[noreturn]] inline void fail_sampling(std::string message) {
  throw interface_error("corvath_sampling_error", std::move(message));
}

[[noreturn]] inline void fail_dense_memory() {
  throw interface_error("std::bad_alloc", "std::bad_alloc", text::dense_out_of_memory);
}

}  // namespace corvathlib

#endif
