# Benchmark of the future backends (not a test): each backend's cost per
# round (the time from sending a round to taking it back, less the round's
# own time), the length of rounds the run chose from it, and the session's
# processor time per round for small and large inputs. Prints a Markdown
# table for the "Rounds per backend" section of bench/results.md.
#
#   USER=$USER Rscript bench/backends.R [backend ...]
#
# Run it from the package root with the package installed where the workers
# find it (R_LIBS). Backends: multisession cluster mirai callr
# batchtools_local slurm (the last needs a running Slurm and the template
# that future.batchtools ships).

suppressPackageStartupMessages(library(corvath))

args <- commandArgs(trailingOnly = TRUE)
backends <- if (length(args)) args else
  c("multisession", "cluster", "mirai", "callr", "batchtools_local", "slurm")

set_plan <- function(name) {
  switch(name,
    multisession = future::plan(future::multisession, workers = 2),
    cluster = future::plan(future::cluster, workers = rep("localhost", 2)),
    mirai = future::plan(future.mirai::mirai_multisession, workers = 2),
    callr = future::plan(future.callr::callr, workers = 2),
    batchtools_local = future::plan(future.batchtools::batchtools_local),
    slurm = future::plan(future.batchtools::batchtools_slurm, template = "slurm"))
}

# Records every measurement the run's round sizer takes.
measurements <- new.env()
sizer <- corvath:::round_sizer
utils::assignInNamespace("round_sizer", function(every, backend, told = FALSE, ...) {
  r <- sizer(every, backend, told = TRUE, ...)
  inner <- r$measured
  r$measured <- function(took, round_seconds, first = FALSE) {
    measurements$rows <- rbind(measurements$rows, data.frame(
      cost = took - round_seconds, worked = round_seconds, first = first))
    inner(took, round_seconds, first)
    measurements$fixed <- r$fixed_cost()
    measurements$seconds <- r$seconds()
  }
  r
}, "corvath")

inputs <- function(I, J = 8L) {
  links <- outer(seq_len(J), seq_len(J), function(a, b) ((a * b) %% 5) + 0.5)
  links[, 1] <- 0
  list(links = links, priors = matrix(((seq_len(J * I) * 7L) %% 11L) + 1, J, I))
}

# One run of two chains of about `seconds` each, counts only (the traces
# would measure the transfer of results, not the cost of a round).
measure <- function(name, I, seconds = 20, every = 0.5) {
  x <- inputs(I)
  rate <- 1 / (I * 8 * 12e-9)  # sweeps per second, roughly
  measurements$rows <- NULL
  set_plan(name)
  on.exit(future::plan(future::sequential))
  before <- proc.time()
  corvath_run(x$links, x$priors, nsweeps = round(rate * seconds), chains = 2,
              seed = 1, keep = "counts", checkpoint_every = every)
  used <- proc.time() - before
  rows <- measurements$rows
  later <- rows[!rows$first, , drop = FALSE]
  data.frame(
    backend = name, items = I, rounds = nrow(rows),
    cost = stats::median(later$cost), first = stats::median(rows$cost[rows$first]),
    fixed = measurements$fixed, round = measurements$seconds,
    session_cpu = (used[["user.self"]] + used[["sys.self"]]) / nrow(rows)
  )
}

rows <- do.call(rbind, lapply(backends, function(name) {
  rbind(measure(name, 2000L), measure(name, 200000L))
}))
cat("| backend | items | rounds | cost per round (s) | first round (s) | fixed cost (s) | round chosen (s) | session CPU per round (s) |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(rows))) {
  r <- rows[i, ]
  cat(sprintf("| %s | %d | %d | %.3f | %.3f | %.3f | %.1f | %.3f |\n", r$backend, r$items,
              r$rounds, r$cost, r$first, r$fixed, r$round, r$session_cpu))
}
