# Benchmark of summary() on a large run (not a test): the convergence
# measures of 20,000 items x 4 chains x 250 kept sweeps, against posterior
# called item by item on the same traces, and the memory the summary takes
# beyond the fit. Writes its section of bench/results.md (replacing the one
# there); bench/run.R keeps it when it rewrites its own.
#
#   Rscript bench/diagnostics.R [items posterior is timed on]
#
# By default posterior is timed on every item; a smaller number times that
# many items and scales the time up.

suppressPackageStartupMessages({
  library(corvath)
  library(posterior)
})

args <- commandArgs(trailingOnly = TRUE)
I <- 20000L
J <- 8L
chains <- 4L
kept <- 250L
timed_items <- if (length(args)) min(I, as.integer(args[1])) else I

elapsed <- function(expr) {
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}

# Links that favour staying with one's own class and spread-out priors: every
# item moves, so every item is measured (a firm item's trace is constant and
# costs next to nothing), the slowest case for the summary.
set.seed(1)
links <- matrix(0.2, J, J) + diag(2, J)
links[, 1] <- 0
priors <- matrix(stats::rgamma(J * I, shape = 0.3), J, I)
fit <- corvath_run(links, priors, nsweeps = 50 + kept, burnin = 50, chains = chains,
                   seed = 1, keep = c("classes", "counts"))
stopifnot(length(fit$chains[[1]]$kept) == kept)

# The summary, three times; the median is reported. Then once more for its
# peak memory.
ours <- stats::median(replicate(3, elapsed(summary(fit))))
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
s <- summary(fit)
peak <- sum(gc()[, 6]) - before

# posterior item by item on the same indicator traces, and on the class sizes.
items <- seq_len(timed_items)
theirs <- elapsed({
  for (i in items) {
    x <- vapply(fit$chains, function(ch) as.numeric(ch$classes[i, ] == s$items$class[i]),
                numeric(kept))
    suppressWarnings(c(rhat(x), ess_bulk(x), mcse_mean(x)))
  }
  for (j in seq_len(J)) {
    x <- vapply(fit$chains, function(ch) as.numeric(ch$sizes[j, ]), numeric(kept))
    suppressWarnings(c(rhat(x), ess_bulk(x), ess_tail(x)))
  }
}) * I / timed_items

trace_mb <- chains * (I * kept * 4 + J * kept * 4) / 2^20
section <- sprintf(paste0(
  "## Convergence summary (seconds)\n\n",
  "summary() of %s items x %d chains x %d kept sweeps (J = %d; %s items never ",
  "leave their modal class, converged: %s), against posterior's rhat(), ",
  "ess_bulk() and mcse_mean() called item by item on the same indicator traces ",
  "(and rhat(), ess_bulk(), ess_tail() on the class sizes); median of 3 runs of ",
  "summary():\n\n",
  "| summary() | posterior item by item%s | ratio |\n|---|---|---|\n",
  "| %.2f | %.1f | %.0fx |\n\n",
  "Memory: the summary's peak beyond the fit is %.0f MB (R's cells), against ",
  "%.0f MB of integer traces in the fit; no items x kept x chains double ",
  "array is built (one would take %.0f MB). Run with `Rscript bench/diagnostics.R` ",
  "on %s, %s, load average %s at the end; other work was running on the ",
  "machine.\n"),
  format(I, big.mark = ","), chains, kept, J, format(sum(s$items$settled)), s$converged,
  if (timed_items < I) sprintf(" (%d items timed, scaled up)", timed_items) else "",
  ours, theirs, theirs / ours, peak, trace_mb, I * kept * chains * 8 / 2^20,
  format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string,
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                          collapse = " ") else "unknown")
cat(section)

results_file <- file.path("bench", "results.md")
lines <- if (file.exists(results_file)) readLines(results_file, warn = FALSE) else character(0)
# This section runs from its heading to the next heading or the end; the
# other sections (bench/run.R keeps those it did not write) stay as they are.
start <- match("## Convergence summary (seconds)", lines)
if (!is.na(start)) {
  later <- grep("^## ", lines)
  end <- c(later[later > start], length(lines) + 1L)[1L] - 1L
  lines <- lines[-(start:end)]
}
while (length(lines) && lines[length(lines)] == "") lines <- lines[-length(lines)]
writeLines(c(lines, "", strsplit(section, "\n")[[1L]]), results_file)
