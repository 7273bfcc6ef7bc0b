# Runs the test suite against a fresh build of this checkout and ends with a
# line "N passed, N failed"; exits non-zero when any test fails.
source(file.path("tools", "setup.R"))
status <- system2(file.path(R.home("bin"), "Rscript"),
                  c(file.path("tools", "run-tests.R"), shQuote(corvath_lib)))
quit(status = status, save = "no")
