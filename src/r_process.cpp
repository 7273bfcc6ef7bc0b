// Whether a process on this machine still exists, as far as a signal can tell.
// Only "no such process" (ESRCH) counts as gone. A process of another user
// answers EPERM: it exists. Any other failure, or a platform without
// signals, is "cannot tell", never "gone".
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#endif

// TRUE: the process exists; FALSE: it does not; NA: cannot tell.
extern "C" SEXP corvath_process_state(SEXP pid) {
  int state = NA_LOGICAL;
#ifndef _WIN32
  if (TYPEOF(pid) == INTSXP && XLENGTH(pid) == 1 && INTEGER(pid)[0] > 0) {
    if (kill(static_cast<pid_t>(INTEGER(pid)[0]), 0) == 0) {
      state = TRUE;
    } else if (errno == ESRCH) {
      state = FALSE;
    } else if (errno == EPERM) {
      state = TRUE;  // it exists, but belongs to someone we cannot signal
    }
  }
#endif
  return Rf_ScalarLogical(state);
}
