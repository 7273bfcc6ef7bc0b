# Chains side by side at 1,000,000 x 8 (counts only): the wall time of 4
# chains on 4 multisession workers against one chain alone on the same plan,
# and what bounds it: the sweeps of the core alone (bench/sweep-cost.cpp), one
# process against four at once on four cores, which share the memory
# bandwidth and the L3 cache as the workers do. From the root of the
# repository, with the package built into build/lib:
#
#   Rscript bench/chains-side.R [sweeps] [turns] [library]
#
# Prints the figures; each is the best of `turns`, the runs interleaved.
suppressPackageStartupMessages(library(future))
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 3) args[[3]] else file.path("build", "lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(corvath))
nsweeps <- if (length(args) >= 1) as.integer(args[[1]]) else 300L
turns <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
I <- 1000000L
J <- 8L
set.seed(5)
links <- matrix(runif(J * J), J, J)
links[, 1] <- 0
priors <- matrix(runif(J * I, 0.1, 1), J, I)
options(corvath.progress = FALSE)

# The core alone: one process, then four at once on cores 1-4.
exe <- file.path(tempdir(), "sweep-cost")
status <- system2("g++", c("-std=gnu++17", "-O2", "-ffp-contract=off", "-Isrc",
                           "bench/sweep-cost.cpp", "-o", exe))
if (status != 0) stop("bench/sweep-cost.cpp did not build")
core_sweeps <- 20L
core_run <- function(cores) {
  cmd <- paste(sprintf("taskset -c %d %s %d %d c %d 1 &", cores, exe, I, J, core_sweeps),
               collapse = " ")
  out <- system(paste(cmd, "wait"), intern = TRUE)
  as.numeric(sub(" .*", "", out))
}

elapsed <- function(expr) {
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}
plan(multisession, workers = 4)
run <- function(chains) {
  elapsed(corvath_run(links, priors, nsweeps = nsweeps, chains = chains, seed = 1,
                      keep = "counts"))
}
invisible(corvath_run(links, priors, nsweeps = 2, chains = 4, seed = 1, keep = "counts"))
one <- four <- core_one <- core_four <- numeric(0)
for (turn in seq_len(turns)) {
  one <- c(one, run(1))
  four <- c(four, run(4))
  core_one <- c(core_one, core_run(1))
  core_four <- c(core_four, max(core_run(1:4)))
  cat(sprintf("turn %d: one chain %.2f s, four chains %.2f s; core alone %.1f ns/visit, four at once %.1f\n",
              turn, one[turn], four[turn], core_one[turn], core_four[turn]))
}
plan(sequential)
seq_one <- elapsed(corvath_run(links, priors, nsweeps = nsweeps, chains = 1, seed = 1,
                               keep = "counts"))
cat(sprintf(paste0("best of %d: one chain %.2f s, four chains %.2f s (%.2fx); core four at once",
                   " / alone %.2fx (slowest of the four); one chain in the session itself %.2f s\n"),
            turns, min(one), min(four), min(four) / min(one), min(core_four) / min(core_one),
            seq_one))
cat(sprintf("load average %s\n", readLines("/proc/loadavg")[1]))
