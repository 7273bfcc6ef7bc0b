// The failure path of every entry routine: the one place where C++
// exceptions become R conditions.
//
// An entry runs all of its C++ work inside run_in_scope() (r_entry.h), which
// catches whatever is thrown and records it in a Failure, plain storage with no
// destructor. Only after every C++ object of the call is gone does the entry
// call raise_failure(), which signals the condition in R (or resumes R's own
// long jump) and never returns.
#ifndef CORVATH_R_FAILURE_H
#define CORVATH_R_FAILURE_H

#include <Rinternals.h>

namespace corvathlib {

struct Failure {
  enum class Kind { none, r_jump, condition, unknown };
  Kind kind = Kind::none;
  char r_class[256] = "";
  char message[4096] = "";
  char console[4096] = "";
};

// Records the exception being handled. Called only from a catch block.
void record_failure(Failure& failure) noexcept;

// Signals the failure in R. No C++ object with a destructor may be alive.
[[noreturn]] void raise_failure(const Failure& failure);

}  // namespace corvathlib

#endif
