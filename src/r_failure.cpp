// The failure path shared by the entry routines.
#include <Rcpp.h>  // rcpp_get_stack_trace, rcpp_set_stack_trace
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "core/sampler/faults.h"
#include "r_failure.h"
#include "r_fault_conditions.h"
#include "r_texts.h"
#include "r_throw.h"
#include "r_unwind.h"

namespace corvathlib {
namespace {

void copy_text(char* to, std::size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}

void record_condition(Failure& failure, const interface_error& e) {
  failure.kind = Failure::Kind::condition;
  copy_text(failure.r_class, sizeof failure.r_class, e.r_class());
  copy_text(failure.message, sizeof failure.message, e.what());
  copy_text(failure.console, sizeof failure.console, e.console_text().c_str());
}

// A failure of the core, as the condition condition_for() makes of it; the
// text of std::bad_alloc when there is no memory to make it.
template <typename Fault>
void record_fault(Failure& failure, const Fault& e) noexcept {
  try {
    record_condition(failure, condition_for(e));
  } catch (...) {
    failure.kind = Failure::Kind::condition;
    copy_text(failure.r_class, sizeof failure.r_class, "std::bad_alloc");
    copy_text(failure.message, sizeof failure.message, "std::bad_alloc");
  }
}

// The demangled name of the exception's type, or the stored name.
void copy_class_name(Failure& failure, const std::exception& e) {
  const char* stored = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(stored, nullptr, nullptr, &status);
  copy_text(failure.r_class, sizeof failure.r_class,
            status == 0 && demangled ? demangled : stored);
  std::free(demangled);
}

// base's own function, whatever the global environment may mask.
SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseEnv); }

// The last call of sys.calls() evaluated in the global environment, or NULL.
SEXP last_call() {
  SEXP sys_calls = PROTECT(Rf_lang1(base_function("sys.calls")));
  SEXP calls = PROTECT(Rf_eval(sys_calls, R_GlobalEnv));
  SEXP last = R_NilValue;
  for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) last = CAR(cell);
  UNPROTECT(2);
  return last;
}

}  // namespace

void record_failure(Failure& failure) noexcept {
  try {
    throw;
  } catch (const r_unwind&) {
    failure.kind = Failure::Kind::r_jump;
  } catch (const interface_error& e) {
    record_condition(failure, e);
  } catch (const core::SamplerFault& e) {
    record_fault(failure, e);
  } catch (const core::CheckpointFormatError& e) {
    record_fault(failure, e);
  } catch (const core::CheckpointFileError& e) {
    record_fault(failure, e);
  } catch (const core::CheckpointLockHeld& e) {
    record_fault(failure, e);
  } catch (const std::exception& e) {
    failure.kind = Failure::Kind::condition;
    copy_class_name(failure, e);
    copy_text(failure.message, sizeof failure.message, e.what());
    failure.console[0] = '\0';
  } catch (...) {
    failure.kind = Failure::Kind::unknown;
  }
}

[[noreturn]] void raise_failure(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::r_jump:
      resume_unwind();
    case Failure::Kind::unknown:
      Rf_error("%s", text::unknown_exception);
    default:
      break;
  }
  if (failure.console[0] != '\0') {
    R_FlushConsole();
    Rprintf("\nerror: %s\n\n", failure.console);
    R_FlushConsole();
  }
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message));
  SET_VECTOR_ELT(condition, 1, last_call());
  SET_VECTOR_ELT(condition, 2, rcpp_get_stack_trace());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(failure.r_class));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  rcpp_set_stack_trace(R_NilValue);
  // stop() signals the condition object itself, so the caller's handlers see it.
  SEXP stop_call = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(stop_call, R_GlobalEnv);
  UNPROTECT(4);
  Rf_error("%s", failure.message);  // not reached: stop() does not return
}

}  // namespace corvathlib
