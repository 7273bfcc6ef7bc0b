// The failures the R adapter throws. Each is an interface_error with the
// R condition class it becomes: the first class of the condition is r_class(),
// its message is what() and, for the dense-matrix checks, console_text() is
// printed before the condition (r_failure.cpp does both).
#ifndef CORVATH_R_THROW_H
#define CORVATH_R_THROW_H

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/sampler/faults.h"
#include "r_texts.h"

namespace corvathlib {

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

// ---- Values the sampler cannot run on (both entries) ----------------------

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

}  // namespace corvathlib

#endif
