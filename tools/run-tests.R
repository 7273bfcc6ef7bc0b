# Runs the test suite against the package installed in the library given as
# the first argument, without building anything; ends with a line
# "N passed, N failed, N skipped" and exits non-zero when any test fails.
# Used by the sanitizer run, which installs its own build first.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1 || !dir.exists(args[1])) {
  stop("usage: Rscript tools/run-tests.R LIBRARY [FILTER]", call. = FALSE)
}
.libPaths(c(normalizePath(args[1]), .libPaths()))
filter <- if (length(args) >= 2) args[2] else NULL
results <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "corvath", load_package = "installed", filter = filter,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
tests <- as.data.frame(results)
failed <- sum(tests$failed > 0 | tests$error)
skipped <- sum(tests$skipped & !(tests$failed > 0 | tests$error))
passed <- nrow(tests) - failed - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0, save = "no")
