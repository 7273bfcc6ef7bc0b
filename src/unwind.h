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

// The library's continuation token: made once (outside any C++ scope) and kept
// on R's precious list for the life of the process.
inline SEXP& unwind_token_slot() {
  static SEXP token = nullptr;
  return token;
}

// Must be called before any guarded call, where an R error cannot skip a C++
// destructor.
inline void ensure_unwind_token() {
  SEXP& token = unwind_token_slot();
  if (token == nullptr) {
    SEXP fresh = R_MakeUnwindCont();
    R_PreserveObject(fresh);
    token = fresh;
  }
}

// Resumes the suspended jump. Only called with no C++ object alive.
[[noreturn]] inline void resume_unwind() { R_ContinueUnwind(unwind_token_slot()); }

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
  if (setjmp(jump_buffer)) throw r_unwind{};
  SEXP token = unwind_token_slot();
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

}  // namespace corvathlib

#endif
