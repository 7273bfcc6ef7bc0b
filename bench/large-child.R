# Child process of bench/large.R: per-visit cost of the contract and of
# corvath_run() on one shape, from the difference of two sweep counts.
#
#   Rscript bench/large-child.R <lib dir> <shape> <mode> <n1> <n2> <reps> [variant]
#
# mode "warm": one untimed call of every variant at n1, then `reps` turns of
# every variant at n1 and at n2, the order rotating from turn to turn.
# mode "first": one call of `variant` at n1 or n2 (n2 = 0 means n1 only), the
# first the process makes. Prints one line per call: variant, sweeps, seconds
# and the seconds of R's garbage collections during the call (gc.time()).
args <- commandArgs(trailingOnly = TRUE)
lib_dir <- args[[1]]
shape <- args[[2]]
mode <- args[[3]]
n1 <- as.integer(args[[4]])
n2 <- as.integer(args[[5]])
reps <- as.integer(args[[6]])
only <- if (length(args) >= 7) args[[7]] else NA_character_

source(file.path("bench", "shapes.R"))
shapes <- c(shapes, large_shapes)
suppressPackageStartupMessages(library(corvath, lib.loc = lib_dir))
options(corvath.progress = FALSE)
inputs <- make_inputs(shapes[[shape]])
inputs$links[, 1] <- 0  # the run ignores column 1; saying so once is not timed

variants <- list(
  contract = function(n) {
    corvath(inputs$items, inputs$classes, n, inputs$links, inputs$priors)
  },
  all_kept = function(n) {
    corvath_run(inputs$links, inputs$priors, n, seed = 1,
                keep = c("classes", "weights", "counts"))
  },
  counts_only = function(n) {
    corvath_run(inputs$links, inputs$priors, n, seed = 1, keep = "counts")
  }
)

now <- function() as.numeric(Sys.time())
timed <- function(name, n) {
  invisible(gc(verbose = FALSE))
  set.seed(1)
  g0 <- gc.time()[[3L]]
  t0 <- now()
  value <- variants[[name]](n)
  t1 <- now()
  g1 <- gc.time()[[3L]]
  rm(value)
  cat(sprintf("%s %d %.9f %.6f\n", name, n, t1 - t0, g1 - g0))
}

if (mode == "first") {
  timed(only, n1)
} else {
  for (name in names(variants)) {
    set.seed(1)
    invisible(variants[[name]](n1))
    invisible(gc(verbose = FALSE))
  }
  for (turn in seq_len(reps)) {
    order <- names(variants)[(seq_along(variants) + turn - 2) %% length(variants) + 1]
    for (n in c(n1, n2)) for (name in order) timed(name, n)
  }
}
