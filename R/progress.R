# Progress of a run through progressr: the progressor the scheduler and the
# rounds report to, and the text of its messages.

# Calls loop(report) with `report` a progressr progressor over `total` sweeps,
# or NULL when progress is off or progressr is not installed.
with_chain_progress <- function(progress, total, loop) {
  if (isFALSE(progress) || !requireNamespace("progressr", quietly = TRUE)) {
    return(loop(NULL))
  }
  # progressr's own rules decide, unless progress = TRUE: the progressor is
  # enabled unless options(progressr.enable = FALSE), and its updates are
  # shown by the handlers of the user's with_progress() or the global ones.
  # An interactive session without either gets a with_progress() of its own.
  show <- isTRUE(progress) ||
    (interactive() && !isFALSE(getOption("progressr.enable")) &&
       !isTRUE(progressr::handlers(global = NA)))
  run <- function() {
    report <- if (show) {
      progressr::progressor(steps = total, enable = TRUE)
    } else {
      progressr::progressor(steps = total)
    }
    loop(report)
  }
  if (show) progressr::with_progress(run(), enable = TRUE) else run()
}

progress_message <- function(records, job, total, left, started) {
  done <- sum(vapply(records, function(rec) chain_finished(rec, job), logical(1)))
  ran <- total - left
  eta <- if (ran > 0 && left > 0) {
    sprintf(", about %s left", format_seconds((elapsed_now() - started) * left / ran))
  } else ""
  sprintf("%d of %d chains done%s", done, length(records), eta)
}

format_seconds <- function(s) {
  if (s < 10) sprintf("%.2g s", s) else if (s < 90) sprintf("%.0f s", s) else if (s < 5400) sprintf("%.0f min", s / 60)
  else sprintf("%.1f h", s / 3600)
}

check_progress <- function(x) {
  if (!is.logical(x) || length(x) != 1L) {
    input_error("progress", "must be TRUE, FALSE or NA.")
  }
  x
}
