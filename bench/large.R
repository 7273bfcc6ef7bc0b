# Per-visit cost at large shapes against a small one. From the root of the
# repository, with the package built into build/lib:
#
#   Rscript bench/large.R [lib] [shape ...]
#
# For each shape, the cost of a visit is the difference of the times of whole
# calls at two sweep counts (best of `reps` each) over items x the difference
# of sweeps: set-up, result and first touch of the tables cancel out. Warm:
# calls repeated in one child R process (one untimed call of every variant,
# then turns of contract, run with every trace kept, run with counts only at
# both counts, the order rotating). First call: the first call of a fresh
# child, one child per variant, count and repetition. Every child is pinned
# with taskset to the idlest core; no environment variable is set for them.
# Prints a Markdown table, then the same less the time of R's garbage
# collections in each call (a call whose tables outgrow R's heap starts a
# full collection, a cost per call that the difference of two sweep counts
# would otherwise put on the visits); every time goes to
# bench/out/large-times.csv.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "bench/large.R"
  setwd(normalizePath(file.path(dirname(script), "..")))
})
source(file.path("bench", "common.R"))
source(file.path("bench", "shapes.R"))
shapes <- c(shapes, large_shapes)

args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[[1]] else file.path("build", "lib"))
wanted <- if (length(args) >= 2) args[-1] else c("S1", "S6", "S7")
reps <- as.integer(Sys.getenv("CORVATH_BENCH_REPS", "3"))
first_calls <- Sys.getenv("CORVATH_BENCH_FIRST", "1") != "0"
# The two sweep counts of each shape: S7 with every trace kept holds
# 10,000,000 x n2 classes and weights, so its counts are few.
counts <- list(S1 = c(20L, 120L), S3 = c(5L, 35L), S6 = c(2L, 8L), S7 = c(1L, 4L))
# CORVATH_BENCH_LONG=1: runs long enough for the run's segments to reach
# their steady length (a round's first segments are short), as in a user's
# run of hundreds of sweeps.
if (Sys.getenv("CORVATH_BENCH_LONG") == "1") {
  counts <- list(S1 = c(20L, 420L), S3 = c(5L, 105L), S6 = c(8L, 40L), S7 = c(4L, 16L))
}

core <- pick_core()
variants <- c("contract", "all_kept", "counts_only")
parse <- function(out) {
  fields <- strsplit(grep(paste0("^(", paste(variants, collapse = "|"), ") "), out,
                          value = TRUE), " ")
  data.frame(variant = vapply(fields, `[`, "", 1),
             sweeps = as.integer(vapply(fields, `[`, "", 2)),
             seconds = as.numeric(vapply(fields, `[`, "", 3)),
             gc = as.numeric(vapply(fields, `[`, "", 4)))
}

times <- list()
for (shape in wanted) {
  n <- counts[[shape]]
  out <- parse(run_child("large-child.R", c(shQuote(lib), shape, "warm", n[1], n[2], reps),
                         core))
  out$mode <- "warm"
  out$shape <- shape
  times[[length(times) + 1]] <- out
  if (first_calls) {
    for (r in seq_len(reps)) for (v in variants) for (k in n) {
      out <- parse(run_child("large-child.R",
                             c(shQuote(lib), shape, "first", k, 0, 1, v), core))
      out$mode <- "first"
      out$shape <- shape
      times[[length(times) + 1]] <- out
    }
  }
  cat(shape, "done\n")
}
times <- do.call(rbind, times)
dir.create(file.path("bench", "out"), showWarnings = FALSE)
utils::write.csv(times, file.path("bench", "out", "large-times.csv"), row.names = FALSE)

per_visit <- function(d, shape, less_gc = FALSE) {
  n <- counts[[shape]]
  best <- function(k) min((d$seconds - if (less_gc) d$gc else 0)[d$sweeps == k])
  (best(n[2]) - best(n[1])) / (shapes[[shape]]$I * (n[2] - n[1])) * 1e9
}
rows <- character(0)
for (shape in wanted) for (mode in unique(times$mode)) {
  d <- times[times$shape == shape & times$mode == mode, ]
  ns <- vapply(variants, function(v) per_visit(d[d$variant == v, ], shape), 0)
  rows <- c(rows, sprintf("| %s | %d | %d | %d-%d | %s | %.1f | %.1f | %.1f | %.2f | %.2f |",
                          shape, shapes[[shape]]$I, shapes[[shape]]$J, counts[[shape]][1],
                          counts[[shape]][2], mode, ns[1], ns[2], ns[3], ns[2] / ns[1],
                          ns[3] / ns[1]))
}
cat("| shape | I | J | sweeps | calls | contract | run, all kept | run, counts only |",
    "all kept / contract | counts only / contract |\n", sep = "")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
cat(rows, sep = "\n")
gc_rows <- character(0)
for (shape in wanted) for (mode in unique(times$mode)) {
  d <- times[times$shape == shape & times$mode == mode, ]
  ns <- vapply(variants, function(v) per_visit(d[d$variant == v, ], shape, TRUE), 0)
  gc_ms <- vapply(variants, function(v) {
    g <- d$gc[d$variant == v & d$sweeps == counts[[shape]][2]] -
      min(d$gc[d$variant == v & d$sweeps == counts[[shape]][1]])
    1e3 * stats::median(g)
  }, 0)
  gc_rows <- c(gc_rows, sprintf("| %s | %s | %.1f | %.1f | %.1f | %.0f | %.0f | %.0f |",
                                shape, mode, ns[1], ns[2], ns[3], gc_ms[1], gc_ms[2],
                                gc_ms[3]))
}
cat("\nLess R's garbage collections (ns per visit), and the collections' ms more at",
    "the larger sweep count (median):\n\n")
cat("| shape | calls | contract | run, all kept | run, counts only | ",
    "gc: contract | gc: all kept | gc: counts only |\n", sep = "")
cat("|---|---|---|---|---|---|---|---|\n")
cat(gc_rows, sep = "\n")
cat(sprintf("\npinned to core %s; %s; load average %s\n", core, R.version.string,
            readLines("/proc/loadavg")[1]))
