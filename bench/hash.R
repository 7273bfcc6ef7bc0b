# The cost of the inputs' hash against one sweep, for 1e6 items and 8 classes.
# From the root of the repository, after tools/setup.R has built build/lib:
#
#   Rscript bench/hash.R
#
# Prints the median of 11 timings of each and writes bench/hash-results.md.
.libPaths(c(normalizePath(file.path("build", "lib")), .libPaths()))
suppressPackageStartupMessages(library(corvath))

n_items <- 1e6L
n_classes <- 8L
set.seed(1)
links <- matrix(stats::runif(n_classes^2), n_classes)
priors <- matrix(stats::runif(n_classes * n_items), n_classes, n_items)

median_seconds <- function(code, times = 11L) {
  code <- substitute(code)
  env <- parent.frame()
  eval(code, env)  # one untimed call
  stats::median(vapply(seq_len(times), function(i) {
    system.time(eval(code, env))[["elapsed"]]
  }, numeric(1)))
}

hash_seconds <- median_seconds(corvath:::inputs_hash(links, priors))
model <- .Call("corvath_model", links, priors, PACKAGE = "corvath")
state <- .Call("corvath_chain_start", model, corvath:::chain_streams(1, 1)[[1L]], NULL,
               PACKAGE = "corvath")
sweep_seconds <- median_seconds(
  .Call("corvath_chain_sweeps", model, state, 1, 0, 1, FALSE, FALSE, NULL, FALSE,
        PACKAGE = "corvath")
)
bytes <- 8 * (length(links) + length(priors))
lines <- c(
  "# The inputs' hash against one sweep",
  "",
  "Made by `Rscript bench/hash.R`: medians of 11 timings, 1e6 items, 8 classes.",
  "",
  "| what | seconds | |",
  "|---|---|---|",
  sprintf("| inputs_hash(links, priors) | %.4f | %.1f GB/s |", hash_seconds,
          bytes / hash_seconds / 1e9),
  sprintf("| one sweep | %.4f | hash / sweep = %.3f |", sweep_seconds,
          hash_seconds / sweep_seconds)
)
writeLines(lines)
writeLines(lines, file.path("bench", "hash-results.md"))
