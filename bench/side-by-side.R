# The contract of this checkout beside earlier builds of it, and the run
# function beside the contract, all in one R process pinned to one core: the
# earlier builds' libraries are loaded next to the package (the contract's
# entry is a plain native routine, so each build's is called directly). From
# the root of the repository, with each build installed into a library of its
# own (bench/common.R's install_commit()):
#
#   taskset -c CORE Rscript bench/side-by-side.R NAME=LIB ... [-- shape ...]
#
# The first NAME=LIB is the package itself (loaded with library()); the
# others give only their contract. Before any timing, every build's contract
# must give the same serialize() bytes, the same .Random.seed and the same
# next rand() value from the same seeds, at every shape. The cost of a visit
# is the difference of the best of `reps` whole calls at two sweep counts,
# over items x the difference of sweeps; the calls of all variants are
# interleaved, their order rotating from turn to turn.
args <- commandArgs(trailingOnly = TRUE)
split <- match("--", args)
lib_args <- if (is.na(split)) args else args[seq_len(split - 1)]
wanted <- if (is.na(split)) c("S1", "S2", "S3", "S6", "S7") else args[-seq_len(split)]
libs <- sub("^[^=]*=", "", lib_args)
names(libs) <- sub("=.*$", "", lib_args)
reps <- as.integer(Sys.getenv("CORVATH_BENCH_REPS", "3"))

source(file.path("bench", "shapes.R"))
shapes <- c(shapes, large_shapes)
counts <- list(S1 = c(20L, 420L), S2 = c(10L, 410L), S3 = c(5L, 105L), S6 = c(2L, 8L),
               S7 = c(1L, 4L))
.libPaths(c(libs[[1]], .libPaths()))
suppressPackageStartupMessages(library(corvath))
options(corvath.progress = FALSE)
natives <- list()
natives[[names(libs)[1]]] <- getNativeSymbolInfo("corvath", "corvath")
for (name in names(libs)[-1]) {
  dll <- dyn.load(file.path(libs[[name]], "corvath", "libs", "corvath.so"))
  natives[[name]] <- getNativeSymbolInfo("corvath", dll)
}

# rand() is the process's: seeded and read through a small library of our own.
probe_dir <- tempfile("probe-")
dir.create(probe_dir)
writeLines(c("#include <stdlib.h>",
             "void bench_seed_rand(int *s) { srand((unsigned) *s); }",
             "void bench_next_rand(int *out) { *out = rand(); }"),
           file.path(probe_dir, "probe.c"))
local({
  old <- setwd(probe_dir)
  on.exit(setwd(old))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "probe.c"), stdout = FALSE)
})
probe <- dyn.load(file.path(probe_dir, paste0("probe", .Platform$dynlib.ext)))
seed_rand <- function(s) invisible(.C(probe$bench_seed_rand, as.integer(s)))
next_rand <- function() .C(probe$bench_next_rand, out = 0L)$out

contract <- function(native, inputs, n) {
  seed_rand(rand_seed)
  set.seed(r_seed)
  .Call(native, inputs$items, inputs$classes, n, inputs$links, inputs$priors)
}
variants <- function(inputs) {
  out <- lapply(natives, function(native) function(n) contract(native, inputs, n))
  names(out) <- paste0("contract_", names(natives))
  if (Sys.getenv("CORVATH_BENCH_CONTRACT_ONLY") == "1") return(out)
  c(out, list(
    run_all = function(n) {
      corvath_run(inputs$links, inputs$priors, n, seed = 1,
                  keep = c("classes", "weights", "counts"))
    },
    run_counts = function(n) {
      corvath_run(inputs$links, inputs$priors, n, seed = 1, keep = "counts")
    }))
}

rows <- list()
for (shape in wanted) {
  inputs <- make_inputs(shapes[[shape]])
  inputs$links[, 1] <- 0
  n <- counts[[shape]]
  v <- variants(inputs)
  # Verified first: every build's contract, at the smaller count.
  ref <- NULL
  for (name in names(natives)) {
    value <- serialize(contract(natives[[name]], inputs, n[1]), NULL)
    after <- list(value, .Random.seed, next_rand())
    if (is.null(ref)) ref <- after
    if (!identical(after, ref)) stop(shape, ": build ", name, " differs from ", names(natives)[1])
  }
  rm(ref, value, after)
  for (name in names(v)) invisible(v[[name]](n[1]))  # untimed: warm
  times <- list()
  for (turn in seq_len(reps)) {
    order <- names(v)[(seq_along(v) + turn - 2) %% length(v) + 1]
    for (k in n) for (name in order) {
      invisible(gc(verbose = FALSE))
      t0 <- proc.time()[["elapsed"]]
      value <- v[[name]](k)
      t1 <- proc.time()[["elapsed"]]
      rm(value)
      times[[length(times) + 1]] <- data.frame(variant = name, sweeps = k, seconds = t1 - t0)
    }
  }
  times <- do.call(rbind, times)
  ns <- vapply(names(v), function(name) {
    d <- times[times$variant == name, ]
    (min(d$seconds[d$sweeps == n[2]]) - min(d$seconds[d$sweeps == n[1]])) /
      (as.double(shapes[[shape]]$I) * (n[2] - n[1])) * 1e9
  }, 0)
  rows[[shape]] <- ns
  cat(shape, paste(sprintf("%s %.1f", names(ns), ns), collapse = ", "), "\n")
}
table <- do.call(rbind, rows)
cat("\nns per visit (difference of sweep counts, best of", reps, "calls each):\n")
print(round(table, 1))
cat(sprintf("\n%s; load average %s\n", R.version.string, readLines("/proc/loadavg")[1]))
