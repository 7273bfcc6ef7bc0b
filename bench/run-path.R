# The run function against the contract routine. From the root of the
# repository:
#
#   Rscript bench/run-path.R
#
# Builds this checkout into build/lib (tools/setup.R) and the package as of
# `before_commit` into build/run-path-before-lib, then times, in child
# processes pinned with taskset to the idlest core (bench/run-path-child.R),
# corvath() and corvath_run() with every trace kept and with counts only, at
# S1-S3, calls of the three interleaved in one process; the two builds'
# children alternate. Writes the table into its section of bench/results.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "bench/run-path.R"
  setwd(normalizePath(file.path(dirname(script), "..")))
})

started <- Sys.time()
source(file.path("bench", "common.R"))  # git(), install_commit(), pick_core(), run_child(), write_results()
source(file.path("bench", "shapes.R"))

# The last commit before the chains drew from xoshiro256++.
before_commit <- "0c8b09a"
rounds <- as.integer(Sys.getenv("CORVATH_BENCH_ROUNDS", "7"))
turns <- 3L
timed_shapes <- c("S1", "S2", "S3")

source(file.path("tools", "setup.R"))  # sets corvath_lib
corvath_lib <- normalizePath(corvath_lib)

before_lib <- install_commit(before_commit, file.path("build", "run-path-before-lib"),
                             "before")

core <- pick_core()

# One child's times of the three variants at `shape`, on the build in `lib`.
time_child <- function(lib, shape) {
  # glibc's threshold for giving large blocks their own fresh pages is fixed
  # at its default: left to adapt, it depends on what earlier calls in the
  # child freed, and so would favour whichever variant runs after another's
  # large frees.
  out <- run_child("run-path-child.R", c(shQuote(lib), shape, turns), core,
                   env = "MALLOC_MMAP_THRESHOLD_=131072")
  fields <- strsplit(grep("^(contract|all_kept|counts_only) ", out, value = TRUE), " ")
  data.frame(variant = vapply(fields, `[`, "", 1),
             turn = as.integer(vapply(fields, `[`, "", 2)),
             seconds = as.numeric(vapply(fields, `[`, "", 3)))
}

times <- list()
for (round in seq_len(rounds)) {
  for (shape in timed_shapes) {
    builds <- if (round %% 2 == 1) c("after", "before") else c("before", "after")
    for (build in builds) {
      out <- time_child(if (build == "after") corvath_lib else before_lib, shape)
      out$build <- build
      out$shape <- shape
      out$round <- round
      times[[length(times) + 1L]] <- out
      cat(sprintf("round %d %s %s done\n", round, shape, build))
    }
  }
}
times <- do.call(rbind, times)
dir.create(file.path("bench", "out"), showWarnings = FALSE)
utils::write.csv(times, file.path("bench", "out", "run-path-times.csv"), row.names = FALSE)

# ---- The table -----------------------------------------------------------------

cell <- function(x) trimws(formatC(x, digits = 3, format = "fg", big.mark = ","))
spread <- function(x) sprintf("%s [%s-%s]", cell(median(x)), cell(min(x)), cell(max(x)))
visits <- function(shape) shapes[[shape]]$I * shapes[[shape]]$nsweeps

rows <- character(0)
verdicts <- character(0)
for (shape in timed_shapes) {
  for (build in c("before", "after")) {
    d <- times[times$shape == shape & times$build == build, ]
    ns <- function(v) d$seconds[d$variant == v] / visits(shape) * 1e9
    # Ratios of calls made next to each other: the same child and turn.
    ratio <- function(v) {
      run <- d[d$variant == v, ]
      contract <- d[d$variant == "contract", ]
      run$seconds / contract$seconds[match(paste(run$round, run$turn),
                                           paste(contract$round, contract$turn))]
    }
    label <- if (build == "before") sprintf("before (%s)", before_commit) else "after"
    cells <- c(shape, shapes[[shape]]$I, shapes[[shape]]$J, shapes[[shape]]$nsweeps, label,
               spread(ns("contract")), spread(ns("all_kept")), spread(ns("counts_only")),
               spread(ratio("all_kept")), spread(ratio("counts_only")))
    rows <- c(rows, paste0("| ", paste(cells, collapse = " | "), " |"))
    if (build == "after") {
      met <- function(x, limit) {
        sprintf("%s (%s)", cell(median(x)), if (median(x) <= limit) "met" else "not met")
      }
      verdicts <- c(verdicts, sprintf("%s: all kept %s, counts only %s", shape,
                                      met(ratio("all_kept"), 1.10),
                                      met(ratio("counts_only"), 1.05)))
    }
  }
}

section <- c(
  "## The run function against the contract (bench/run-path.R)",
  "",
  "ns per visit, median [min-max]; run / contract is the median over calls made next to",
  sprintf(paste0("each other in one process. Before: the package as of %s (chains on",
                 " MRG32k3a); after: this checkout."), before_commit),
  "",
  paste0("| shape | I | J | sweeps | build | contract | run, all kept | run, counts only | ",
         "all kept / contract | counts only / contract |"),
  paste0("|", paste(rep("---", 10), collapse = "|"), "|"),
  rows,
  "",
  paste0("Targets (after): run / contract at most 1.10 with every trace kept and at most",
         " 1.05 with counts only."),
  "",
  paste0("- ", verdicts),
  "",
  "Method:",
  "",
  sprintf(paste0("- Machine: %s cores, %s, %s; load average %s at the end; pinned to core",
                 " %s (the idlest when the run began)."),
             parallel::detectCores(), R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M"),
             paste(readLines("/proc/loadavg", warn = FALSE)[1], collapse = ""),
             if (is.na(core)) "none" else core),
  sprintf(paste0("- %d rounds; in each, for each shape, one child R process per build in",
                 " alternating order, each making one untimed call of every variant and",
                 " then %d turns of contract, run with every trace kept and run with counts",
                 " only, the order rotating from turn to turn."), rounds, turns),
  paste0("- The contract is `corvath(items, classes, nsweeps, links, priors)`; the run is",
         " `corvath_run(links, priors, nsweeps, seed = 1)` (one chain, sequential plan, no",
         " checkpoint, progress off) with `keep` all three traces or `\"counts\"`. Times are",
         " wall-clock times of whole calls (checks, set-up, result), divided by",
         " items x sweeps."),
  paste0("- The children run with glibc's mmap threshold fixed at its default",
         " (`MALLOC_MMAP_THRESHOLD_=131072`): left to adapt, it raises itself after",
         " large frees, and a call's tables then come from memory an earlier call",
         " freed or from fresh pages depending on what ran before it in the",
         " process (the contract at S3 moved between 46 and 57 ns per visit with",
         " the order of the calls)."),
  sprintf("- Benchmark time: %.0f s; every call's time is in bench/out/run-path-times.csv.",
          as.numeric(difftime(Sys.time(), started, units = "secs")))
)

write_results(section)
cat(section, sep = "\n")
