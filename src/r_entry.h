// What every entry routine shares: the interrupt poll its sweeps call, the
// scope of R's generator, and the wrapper that runs its C++ work and only
// then, with no C++ object left, hands R the result or raises the failure.
#ifndef CORVATH_R_ENTRY_H
#define CORVATH_R_ENTRY_H

#include <R_ext/Random.h>
#include <Rinternals.h>

#include "r_failure.h"
#include "r_objects.h"
#include "r_unwind.h"

namespace corvathlib {

// The `poll` of the sweeps: throws r_unwind when the user asks to interrupt.
struct InterruptPoll {
  void operator()() { check_user_interrupt(); }
};

// An entry that does not use R's generator.
struct NoScope {
  static void enter() {}
  static void leave() {}
};

// An entry that draws from R's generator. One counter for the whole library:
// the generator is loaded when the scope is first entered and saved when it
// is last left.
struct RngScope {
  static int& depth() {
    static int value = 0;
    return value;
  }
  static void enter() {
    if (depth() == 0) r_call([] { GetRNGstate(); });
    ++depth();
  }
  static void leave() {
    if (--depth() == 0) r_call([] { PutRNGstate(); });
  }
};

// Runs `body`, which returns the result preserved, inside the scope. Every
// C++ object of the call is created and destroyed in here; on failure,
// `failure` says what R must see and the result is null.
template <typename Scope, typename Body>
SEXP run_in_scope(Body& body, Failure& failure) noexcept {
  try {
    Scope::enter();
  } catch (...) {
    record_failure(failure);
    return nullptr;
  }
  Preserved result;
  try {
    result = body();
  } catch (...) {
    record_failure(failure);
  }
  // The result stays preserved while leaving the scope allocates.
  try {
    Scope::leave();
  } catch (...) {
    // A pending R error from saving the generator takes precedence.
    record_failure(failure);
  }
  if (failure.kind != Failure::Kind::none) return nullptr;
  // Released on return; nothing allocates before R receives it.
  return result.sexp();
}

// The body of every entry routine: the scope is left first, then the failure
// raised.
template <typename Scope, typename Body>
SEXP entry(Body&& body) {
  ensure_unwind_token();
  Failure failure;
  SEXP result = run_in_scope<Scope>(body, failure);
  if (result == nullptr) raise_failure(failure);
  return result;
}

}  // namespace corvathlib

#endif
