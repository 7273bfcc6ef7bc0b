# Child process of bench/run-path.R: one build of the package, timing the
# contract routine and corvath_run() side by side on one shape.
#
#   Rscript bench/run-path-child.R <lib dir> <shape> <turns>
#
# One untimed call of each variant, then `turns` turns of contract, run with
# every trace kept, run with counts only (the order rotating from turn to
# turn); prints one line per call: variant, turn, seconds.
args <- commandArgs(trailingOnly = TRUE)
lib_dir <- args[[1]]
shape <- args[[2]]
turns <- as.integer(args[[3]])

source(file.path("bench", "shapes.R"))
suppressPackageStartupMessages(library(corvath, lib.loc = lib_dir))
options(corvath.progress = FALSE)
inputs <- make_inputs(shapes[[shape]])
inputs$links[, 1] <- 0  # the run ignores column 1; saying so once is not timed

variants <- list(
  contract = function() {
    corvath(inputs$items, inputs$classes, inputs$nsweeps, inputs$links, inputs$priors)
  },
  all_kept = function() {
    corvath_run(inputs$links, inputs$priors, inputs$nsweeps, seed = 1,
                keep = c("classes", "weights", "counts"))
  },
  counts_only = function() {
    corvath_run(inputs$links, inputs$priors, inputs$nsweeps, seed = 1, keep = "counts")
  }
)

now <- function() as.numeric(Sys.time())
timed <- function(name) {
  invisible(gc(verbose = FALSE))
  set.seed(1)
  t0 <- now()
  value <- variants[[name]]()
  t1 <- now()
  rm(value)
  t1 - t0
}
for (name in names(variants)) timed(name)
for (turn in seq_len(turns)) {
  order <- names(variants)[(seq_along(variants) + turn - 2) %% length(variants) + 1]
  for (name in order) cat(sprintf("%s %d %.9f\n", name, turn, timed(name)))
}
