# Builds this checkout into build/lib (tools/setup.R), then runs the whole test
# suite against that build with tools/test-installed.R. Ends with a line
# "N passed, N failed, N skipped"; exits non-zero when any test failed.
source(file.path("tools", "setup.R"))
status <- system2(file.path(R.home("bin"), "Rscript"),
                  c(file.path("tools", "test-installed.R"), shQuote(corvath_lib)))
quit(status = status, save = "no")
