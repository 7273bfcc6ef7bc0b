# Benchmark of the workers' memory (not a test): the peak resident memory
# (VmHWM) of each worker process of a run that keeps every trace, on one
# worker per backend, with the worker's resident memory at the start and end
# of each of its rounds. The run is the shape whose workers were seen to hold
# 3.5 times a round's result: 200,000 x 8, two chains, 300 sweeps, thin 5,
# every trace kept (60 kept sweeps: 144 MB of traces per chain),
# checkpoint_every = 2.
#
#   Rscript bench/worker-memory.R LIBRARY [bound=BYTES] [sweeps=N] [every=S] [backend ...]
#
# Backends: cluster multisession callr mirai; `bound` sets
# options(corvath.round_trace_bytes), `sweeps` the sweeps per chain (300),
# `every` checkpoint_every (2). Run it from the package root; the workers
# load corvath from LIBRARY. Linux only (reads /proc/self/status).

args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript bench/worker-memory.R LIBRARY [bound=BYTES] [backend ...]")
lib <- normalizePath(args[[1L]])
args <- args[-1L]
setting <- function(name, default) {
  given <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(given)) as.numeric(sub("^[a-z]+=", "", given)) else default
}
bound <- setting("bound", NULL)
if (!is.null(bound)) options(corvath.round_trace_bytes = bound)
sweeps <- setting("sweeps", 300)
every <- setting("every", 2)
args <- grep("=", args, value = TRUE, invert = TRUE)
backends <- if (length(args)) args else c("cluster", "multisession", "callr", "mirai")
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(corvath))

set_plan <- function(name) {
  switch(name,
    cluster = future::plan(future::cluster, workers = "localhost"),
    multisession = future::plan(future::multisession, workers = I(1)),
    mirai = future::plan(future.mirai::mirai_multisession, workers = 1),
    callr = future::plan(future.callr::callr, workers = 1))
}

# What a worker evaluates, wrapped so that it writes its pid, resident memory
# and peak at the start and end of each round, and its peak when it exits.
probed_expression <- function(original, log) {
  bquote({
    .corvath_mark <- function(label) {
      s <- readLines("/proc/self/status")
      kb <- function(k) as.numeric(gsub("[^0-9]", "", grep(paste0("^", k, ":"), s, value = TRUE)))
      cat(sprintf("%d %s %.0f %.0f\n", Sys.getpid(), label, kb("VmHWM") / 1024,
                  kb("VmRSS") / 1024), file = .(log), append = TRUE)
    }
    if (is.null(getOption("corvath.bench_probe"))) {
      probe <- new.env()
      probe$mark <- .corvath_mark
      reg.finalizer(probe, function(e) e$mark("exit"), onexit = TRUE)
      options(corvath.bench_probe = probe)
    }
    .corvath_mark("start")
    (function() {
      on.exit(.corvath_mark("end"))
      .(original)
    })()
  })
}

inputs <- function(I = 2e5, J = 8L) {
  set.seed(1)
  links <- matrix(stats::runif(J * J), J)
  links[, 1L] <- 0
  list(links = links, priors = matrix(stats::runif(J * I), J, I))
}

ns <- asNamespace("corvath")
original <- get("round_expression", ns)

measure <- function(name) {
  log <- tempfile("worker-memory-", fileext = ".txt")
  utils::assignInNamespace("round_expression", probed_expression(original, log), "corvath")
  on.exit(utils::assignInNamespace("round_expression", original, "corvath"), add = TRUE)
  set_plan(name)
  x <- inputs()
  started <- proc.time()[["elapsed"]]
  fit <- suppressMessages(corvath_run(
    x$links, x$priors, nsweeps = sweeps, thin = 5, chains = 2, seed = 1,
    keep = c("classes", "weights", "counts"), checkpoint_every = every, progress = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  future::plan(future::sequential)
  if (name == "mirai") mirai::daemons(0)
  Sys.sleep(1)
  rows <- utils::read.table(log, col.names = c("pid", "at", "hwm", "rss"))
  unlink(log)
  per_chain <- sum(vapply(c("classes", "weights"), function(w) {
    as.numeric(object.size(fit$chains[[1L]][[w]]))
  }, numeric(1))) / 2^20
  data.frame(backend = name, workers = length(unique(rows$pid)),
             rounds = sum(rows$at == "start"),
             traces_MB = round(per_chain),
             first_start_rss = rows$rss[rows$at == "start"][1L],
             end_rss = max(rows$rss[rows$at == "end"]),
             peak_at_starts = max(rows$hwm[rows$at == "start"]),
             peak_at_exit = if (any(rows$at == "exit")) max(rows$hwm[rows$at == "exit"]) else NA,
             seconds = round(seconds, 1))
}

rows <- do.call(rbind, lapply(backends, measure))
cat("| backend | worker processes | rounds | traces per chain (MB) | RSS at first round's start (MB) | RSS at a round's end, max (MB) | peak at a round's start, max (MB) | peak at exit (MB) | run (s) |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(rows))) {
  r <- rows[i, ]
  cat(sprintf("| %s | %d | %d | %d | %.0f | %.0f | %.0f | %s | %.1f |\n", r$backend, r$workers,
              r$rounds, r$traces_MB, r$first_start_rss, r$end_rss, r$peak_at_starts,
              if (is.na(r$peak_at_exit)) "-" else sprintf("%.0f", r$peak_at_exit), r$seconds))
}
