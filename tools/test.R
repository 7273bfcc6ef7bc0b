# Runs the test suite against a fresh build of this checkout and ends with a
# line "N passed, N failed"; exits non-zero when any test fails.
source(file.path("tools", "setup.R"))
results <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "corvath", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
tests <- as.data.frame(results)
failed <- sum(tests$failed > 0 | tests$error)
skipped <- sum(tests$skipped & !(tests$failed > 0 | tests$error))
passed <- nrow(tests) - failed - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0, save = "no")
