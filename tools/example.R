# The README's main job: installs what is missing, builds the package and runs
# the bundled example end to end. Plots go to the directory given as the first
# argument (default: build/example-output, which neither git nor the built
# package picks up); the example prints where they are.
source(file.path("tools", "setup.R"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) args <- file.path("build", "example-output")
script <- system.file("scripts", "run-example.R", package = "corvath", lib.loc = corvath_lib)
if (!nzchar(script)) stop("the example script is not installed", call. = FALSE)
status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(args)),
                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
quit(status = status, save = "no")
