# Benchmark of runs with several chains (not a test): parallel throughput,
# the overhead of segments and checkpoints, and the start-up cost of a fresh
# worker. Writes bench/chains-results.md.
#
#   Rscript bench/chains.R [seconds per chain]
#
# Run it from the package root with the package installed; future workers
# find the package through R_LIBS or the default library.

suppressPackageStartupMessages({
  library(corvath)
  library(future)
})

args <- commandArgs(trailingOnly = TRUE)
chain_seconds <- if (length(args)) as.numeric(args[1]) else 6
out_file <- file.path("bench", "chains-results.md")

elapsed <- function(expr) {
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}

# A shape with real link structure: I items, J classes.
I <- 2000L
J <- 8L
links <- outer(seq_len(J), seq_len(J), function(a, b) ((a * b) %% 5) + 0.5)
links[, 1] <- 0  # the model ignores column 1
priors <- matrix(((seq_len(J * I) * 7L) %% 11L) + 1, J, I)

model <- .Call("corvath_model", links, priors, PACKAGE = "corvath")
start <- .Call("corvath_chain_start", model, corvath:::chain_streams(1, 1)[[1]], NULL,
               PACKAGE = "corvath")
native <- function(state, nsweeps, thin) {
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), 0, as.double(thin),
        TRUE, TRUE, matrix(0L, J, I), FALSE, PACKAGE = "corvath")
}
probe <- elapsed(native(start, 200, 1))
sweeps_per_second <- 200 / probe
nsweeps <- round(chain_seconds * sweeps_per_second, -2)
thin <- max(1, round(nsweeps / 500))
cat(sprintf("I = %d, J = %d: %.0f sweeps/s; %s sweeps per chain (~%.0f s), thin %d\n",
            I, J, sweeps_per_second, format(nsweeps), chain_seconds, thin))

run <- function(chains, checkpoint = NULL) {
  corvath_run(links, priors, nsweeps = nsweeps, thin = thin, chains = chains,
              seed = 1, checkpoint = checkpoint)
}
options(corvath.progress = FALSE)

# 1. Four chains: sequential against plan(multisession, workers = 4).
plan(sequential)
t_seq <- elapsed(fit_seq <- run(4))
plan(multisession, workers = 4)
invisible(run(1))  # the workers load the package before the timing
t_par <- elapsed(fit_par <- run(4))
plan(sequential)
fit_seq$seconds <- fit_par$seconds <- NULL
stopifnot(identical(fit_seq, fit_par))
speedup <- t_seq / t_par
cat(sprintf("4 chains: sequential %.2f s, multisession(4) %.2f s: %.2fx\n",
            t_seq, t_par, speedup))

# 2. One chain: a single native call of all its sweeps against the run in
# segments, with and without a checkpoint every 10 s (the run takes about
# 25 s), keeping about 1000 and about 3000 sweeps of both traces. The runs
# alternate, twice, and the faster of each pair counts, so that a drift of
# the machine's speed does not land on one of them. The native calls inside
# each run are timed too: the time spent outside them is a share that no
# drift of the machine's speed can move.
long <- round(25 * 4 * nsweeps / t_seq, -2)
thin_1000 <- max(1, round(long / 1000))
thin_3000 <- max(1, round(long / 3000))
ns <- asNamespace("corvath")
native_sweeps <- get("native_chain_sweeps", ns)
in_native <- 0
timed_sweeps <- function(...) {
  t <- proc.time()[["elapsed"]]
  on.exit(in_native <<- in_native + proc.time()[["elapsed"]] - t)
  native_sweeps(...)
}
measured <- function(thin, checkpoint) {
  in_native <<- 0
  unlockBinding("native_chain_sweeps", ns)
  assign("native_chain_sweeps", timed_sweeps, envir = ns)
  on.exit(assign("native_chain_sweeps", native_sweeps, envir = ns))
  total <- elapsed(corvath_run(links, priors, nsweeps = long, thin = thin, chains = 1,
                               seed = 1, checkpoint = checkpoint))
  c(total = total, outside = (total - in_native) / in_native)
}
file <- tempfile(fileext = ".rds")
options(corvath.checkpoint_every = 10)
sizes <- c()
reps <- lapply(1:2, function(r) {
  out <- list(native = c(total = elapsed(native(start, long, thin_1000))),
              plain = measured(thin_1000, NULL),
              ckpt_1000 = measured(thin_1000, file))
  sizes[["1000"]] <<- file.size(file) / 2^20
  out$ckpt_3000 <- measured(thin_3000, file)
  sizes[["3000"]] <<- file.size(file) / 2^20
  out
})
unlink(file)
best <- function(what) {
  totals <- vapply(reps, function(x) x[[what]][["total"]], numeric(1))
  reps[[which.min(totals)]][[what]]
}
t_native <- best("native")[["total"]]
row <- function(label, what, target = "") {
  m <- best(what)
  sprintf("| %s | %.2f s (%+.1f%%; outside the native calls %.1f%%) | %s |",
          label, m[["total"]], 100 * (m[["total"]] / t_native - 1),
          100 * m[["outside"]], target)
}
overhead_rows <- c(
  sprintf("| one chain of %s sweeps, one native call | %.2f s | |", format(long), t_native),
  row("the same through corvath_run(), no checkpoint, ~1000 sweeps kept", "plain"),
  row(sprintf("with a checkpoint every 10 s, ~1000 sweeps kept (%.0f MB)", sizes[["1000"]]),
      "ckpt_1000", "<= 3%"),
  row(sprintf("with a checkpoint every 10 s, ~3000 sweeps kept (%.0f MB)", sizes[["3000"]]),
      "ckpt_3000", "<= 3%")
)
cat(overhead_rows, sep = "\n")

# 3. Start-up of fresh workers: starting the R sessions, then the first tiny
# run on them (loading the package, preparing the model) against a second.
tiny <- function() {
  corvath_run(links, priors, nsweeps = 1, chains = 4, seed = 1)
}
t_local <- elapsed(for (i in 1:5) tiny()) / 5
t_launch <- elapsed(plan(multisession, workers = 4))
t_first <- elapsed(tiny())
t_second <- elapsed(tiny())
plan(sequential)
cat(sprintf("fresh workers: start %.2f s, first run %.2f s, next run %.2f s (in-process %.3f s)\n",
            t_launch, t_first, t_second, t_local))

lines <- c(
  "# Chains benchmark",
  "",
  sprintf("Produced by `Rscript bench/chains.R %g` on %s (%d cores, R %s), %s.",
          chain_seconds, Sys.info()[["sysname"]], parallel::detectCores(),
          getRversion(), format(Sys.Date())),
  sprintf("Shape: I = %d items, J = %d classes, %.0f sweeps/s per chain; class and weight traces kept.",
          I, J, sweeps_per_second),
  "",
  "| measure | result | target |",
  "| --- | --- | --- |",
  sprintf("| 4 chains of %s sweeps (thin %d), sequential | %.2f s | |", format(nsweeps),
          thin, t_seq),
  sprintf("| the same under `plan(multisession, workers = 4)` | %.2f s | |", t_par),
  sprintf("| speed-up | **%.2fx** | >= 3.2x |", speedup),
  overhead_rows,
  sprintf("| starting 4 fresh multisession workers | %.2f s | |", t_launch),
  sprintf("| first 1-sweep run of 4 chains on them (package load, model) | %.2f s | |", t_first),
  sprintf("| the next such run | %.2f s | |", t_second),
  sprintf("| the same run in-process | %.3f s | |", t_local),
  "",
  "The one-chain times are each the faster of two alternating runs; the share",
  "outside the native calls is measured within each run.",
  "",
  sprintf(paste(
    "Parallel chains pay off once a chain takes well over the start-up of a",
    "fresh worker (about %.1f s here, paid once per plan) plus the first",
    "run's package load (%.1f s)."), t_launch, max(0, t_first - t_second))
)
writeLines(lines, out_file)
cat("written to", out_file, "\n")
