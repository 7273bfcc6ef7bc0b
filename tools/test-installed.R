# Runs the test suite, or the files FILTER selects, against the package
# already installed in LIBRARY; builds nothing (tools/test.R builds first).
# The heavy tests run too (NOT_CRAN=true). A test that fails, errors or warns
# counts as failed. Ends with a line "N passed, N failed, N skipped" and exits
# non-zero when any test failed. When CORVATH_TEST_COUNTS names a file, the
# same three numbers are appended to it, so that several runs can be summed.
#
# Usage: Rscript tools/test-installed.R LIBRARY [FILTER]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1 || !dir.exists(args[1])) {
  stop("usage: Rscript tools/test-installed.R LIBRARY [FILTER]", call. = FALSE)
}
.libPaths(c(normalizePath(args[1]), .libPaths()))
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
filter <- if (length(args) >= 2) args[2] else NULL
results <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "corvath", load_package = "installed", filter = filter,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
tests <- as.data.frame(results)
bad <- tests$failed > 0 | tests$error | tests$warning > 0
failed <- sum(bad)
skipped <- sum(tests$skipped & !bad)
passed <- nrow(tests) - failed - skipped
counts_file <- Sys.getenv("CORVATH_TEST_COUNTS")
if (nzchar(counts_file)) {
  cat(passed, failed, skipped, "\n", file = counts_file, append = TRUE)
}
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0, save = "no")
