// Runs calls into R's C API so that an R error, or any other long jump out of
// R (a warning turned into an error, a user interrupt), becomes a C++ exception.
// The jump is suspended, C++ unwinds normally so every destructor runs, and the
// entry routine resumes the jump once nothing of the call is left.
#ifndef CORVATH_UNWIND_H
#define CORVATH_UNWIND_H

#include <Rinternals.h>

#include <csetjmp>
#include <type_traits>

namespace corvathlib {

// Thrown when R long-jumps out of a guarded call. The pending jump is held by
// the continuation token.
struct r_unwind {};

// The library's continuation token, and a one-element list that keeps the
// value a suspended jump carries (a handler's result, say) while later guarded
// calls reuse the token. Both are made once, outside any C++ scope, and kept
// on R's precious list for the life of the process.
struct UnwindSlots {
  SEXP token = nullptr;
  SEXP pending_value = nullptr;
};

inline UnwindSlots& unwind_slots() {
  static UnwindSlots slots;
  return slots;
}

// Must be called before any guarded call, where an R error cannot skip a C++
// destructor.
inline void ensure_unwind_token() {
  UnwindSlots& slots = unwind_slots();
  if (slots.token == nullptr) {
    SEXP token = PROTECT(R_MakeUnwindCont());
    SEXP pending_value = PROTECT(Rf_allocVector(VECSXP, 1));
    R_PreserveObject(token);
    R_PreserveObject(pending_value);
    UNPROTECT(2);
    slots.token = token;
    slots.pending_value = pending_value;
  }
}

// Resumes the suspended jump. Only called with no C++ object alive.
[[noreturn]] inline void resume_unwind() {
  UnwindSlots& slots = unwind_slots();
  SETCAR(slots.token, VECTOR_ELT(slots.pending_value, 0));
  SET_VECTOR_ELT(slots.pending_value, 0, R_NilValue);
  R_ContinueUnwind(slots.token);
}

namespace detail {

template <typename F>
SEXP run_guarded(void* code) {
  (*static_cast<F*>(code))();
  return R_NilValue;
}

// Called by R after it has left the protected call. On a jump it returns to
// the frame of r_call, so that the exception is thrown from C++ frames only.
inline void on_exit(void* jump_buffer, Rboolean jumped) {
  if (jumped) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

}  // namespace detail

// Runs `code` (which must hold no C++ object with a destructor across an R
// call) under R's unwind protection. Throws r_unwind when R jumps out of it.
template <typename F>
void r_call(F&& code) {
  using Code = typename std::remove_reference<F>::type;
  std::jmp_buf jump_buffer;
  if (setjmp(jump_buffer)) {
    // Set the jump's value aside: the next guarded call overwrites the token.
    const UnwindSlots& slots = unwind_slots();
    SET_VECTOR_ELT(slots.pending_value, 0, CAR(slots.token));
    throw r_unwind{};
  }
  SEXP token = unwind_slots().token;
  R_UnwindProtect(&detail::run_guarded<Code>, static_cast<void*>(&code), &detail::on_exit,
                  &jump_buffer, token);
  // The token keeps the last result alive; a normal exit must not.
  SETCAR(token, R_NilValue);
}

// r_call for code that returns a value.
template <typename T, typename F>
T r_value(F&& code) {
  T value{};
  r_call([&] { value = code(); });
  return value;
}

// Throws r_unwind when the user has asked to interrupt.
inline void check_user_interrupt() {
  r_call([] { R_CheckUserInterrupt(); });
}

}  // namespace corvathlib

#endif
