# The cost of the inputs' hash against one sweep, and of writing and reading a
# checkpoint against saveRDS() and readRDS() of the same contents, for 1e6
# items and 8 classes. From the root of the repository, after tools/setup.R
# has built build/lib:
#
#   Rscript bench/checkpoints.R
#
# Prints the medians of 11 timings (5 for the files) and writes
# bench/checkpoints-results.md.
.libPaths(c(normalizePath(file.path("build", "lib")), .libPaths()))
suppressPackageStartupMessages(library(corvath))

n_items <- 1e6L
n_classes <- 8L
set.seed(1)
links <- matrix(stats::runif(n_classes^2), n_classes)
links[, 1L] <- 0  # the model ignores column 1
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

# A checkpoint of two chains that keep counts only: the inputs, two states and
# two J x I count matrices.
dir <- tempfile("checkpoints")
dir.create(dir)
file <- file.path(dir, "run.rds")
invisible(corvath_run(links, priors, nsweeps = 2, chains = 2, seed = 1, keep = "counts",
                      checkpoint = file))
contents <- .Call("corvath_checkpoint_read", file, corvath:::format_version,
                  PACKAGE = "corvath")
copy <- file.path(dir, "copy.rds")
write_seconds <- median_seconds(corvath:::native_checkpoint_write(
  contents, copy, corvath:::format_version), times = 5L)
read_seconds <- median_seconds(corvath:::read_checkpoint(file), times = 5L)
native_read_seconds <- median_seconds(
  corvath:::native_checkpoint_read(file, corvath:::format_version), times = 5L)
rds <- file.path(dir, "copy-rds.rds")
save_rds_seconds <- median_seconds(saveRDS(contents, rds, compress = FALSE), times = 5L)
read_rds_seconds <- median_seconds(readRDS(rds), times = 5L)
megabytes <- file.size(file) / 2^20
unlink(dir, recursive = TRUE)
lines <- c(
  "# Checkpoints: the inputs' hash, writes and reads",
  "",
  "Made by `Rscript bench/checkpoints.R`: 1e6 items, 8 classes; medians of 11",
  "timings (5 for the files).",
  "",
  "| what | seconds | |",
  "|---|---|---|",
  sprintf("| inputs_hash(links, priors) | %.4f | %.1f GB/s |", hash_seconds,
          bytes / hash_seconds / 1e9),
  sprintf("| one sweep | %.4f | hash / sweep = %.3f |", sweep_seconds,
          hash_seconds / sweep_seconds),
  "",
  sprintf("A checkpoint of two chains keeping counts: %.0f MiB.", megabytes),
  "",
  "| what | seconds |",
  "|---|---|",
  sprintf("| write (checked, synced, read back, renamed) | %.3f |", write_seconds),
  sprintf("| saveRDS(compress = FALSE) of the same contents | %.3f |", save_rds_seconds),
  sprintf("| read_checkpoint(): read, then every field checked | %.3f |", read_seconds),
  sprintf("| of which the native read | %.3f |", native_read_seconds),
  sprintf("| readRDS() of the same contents | %.3f |", read_rds_seconds)
)
writeLines(lines)
writeLines(lines, file.path("bench", "checkpoints-results.md"))
