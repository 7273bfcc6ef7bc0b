# The benchmark. From the root of the repository:
#
#   Rscript bench/run.R
#
# 1. Builds and installs the package into build/lib (tools/setup.R), the
#    baseline (the package as of `baseline_commit`) into build/baseline-lib,
#    and the floor, bench/floor.cpp, with R CMD SHLIB.
# 2. Verifies, for every shape, that the floor's result list and the
#    baseline's are the package's to the byte (serialize() output), and that
#    all three leave R's generator and rand() where the package does, from the
#    same rand() seed and the same set.seed().
# 3. Times S1-S4 in child processes (bench/child.R), one build per process:
#    rounds of a package child (package, floor and limit calls in turn) and a
#    baseline child, in alternating order, pinned to one quiet core when
#    taskset is there. Measures the peak memory of S5 in child processes.
# 4. Prints the tables and writes them to bench/results.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "bench/run.R"
  setwd(normalizePath(file.path(dirname(script), "..")))
})

bench_started <- Sys.time()
now <- function() as.numeric(Sys.time())
source(file.path("bench", "shapes.R"))
source(file.path("bench", "common.R"))

# The last commit before the compact-state sampler core: the build the speed
# targets are measured against.
baseline_commit <- "9f13c57"

# Timing rounds (one package child and one baseline child per shape each);
# CORVATH_BENCH_ROUNDS=1 makes a quick trial run.
rounds <- as.integer(Sys.getenv("CORVATH_BENCH_ROUNDS", "11"))
reps <- 3L    # timed calls of each variant per child, after one untimed call

# ---- Builds ------------------------------------------------------------------

source(file.path("tools", "setup.R"))  # sets corvath_lib
corvath_lib <- normalizePath(corvath_lib)

baseline_lib <- install_commit(baseline_commit, file.path("build", "baseline-lib"), "baseline")
floor_lib <- build_floor()

# ---- The core for the timed children -----------------------------------------

core <- pick_core()

# ---- Verification ------------------------------------------------------------

verify_dir <- tempfile("corvath-verify-")
dir.create(verify_dir)
digests <- function(out) {
  fields <- strsplit(grep("^S[0-9] ", out, value = TRUE), " ")
  setNames(vapply(fields, `[`, "", 3),
           vapply(fields, function(f) paste(f[1], f[2]), ""))
}
package_digest <- digests(run_child("child.R", c("verify", shQuote(corvath_lib),
                                                 shQuote(floor_lib), shQuote(verify_dir), "1")))
baseline_digest <- digests(run_child("child.R", c("verify", shQuote(baseline_lib),
                                                  shQuote(floor_lib), shQuote(verify_dir), "0")))
unlink(verify_dir, recursive = TRUE)
local({
  bad <- character(0)
  for (name in names(shapes)) {
    lib <- package_digest[[paste(name, "package")]]
    if (!identical(lib, package_digest[[paste(name, "floor")]])) {
      bad <- c(bad, sprintf("%s: the floor differs from the package", name))
    }
    if (!identical(lib, baseline_digest[[paste(name, "package")]])) {
      bad <- c(bad, sprintf("%s: the baseline (%s) differs from the package", name,
                            baseline_commit))
    }
  }
  if (length(bad)) stop(paste(bad, collapse = "\n"), call. = FALSE)
})
cat("verified S1-S5: the floor's and the baseline's results, .Random.seed and next rand()",
    "values equal the package's to the byte\n")

# ---- Timing ------------------------------------------------------------------

timed_shapes <- c("S1", "S2", "S3", "S4")
parse_times <- function(out) {
  fields <- strsplit(grep("^(package|floor|limit) ", out, value = TRUE), " ")
  data.frame(side = vapply(fields, `[`, "", 1),
             rep = as.integer(vapply(fields, `[`, "", 2)),
             seconds = as.numeric(vapply(fields, `[`, "", 3)))
}

times <- list()
for (round in seq_len(rounds)) {
  for (name in timed_shapes) {
    # Which build goes first alternates from round to round.
    order_of_builds <- if (round %% 2 == 1) c("package", "baseline") else c("baseline", "package")
    for (build in order_of_builds) {
      lib <- if (build == "package") corvath_lib else baseline_lib
      with_floor <- if (build == "package") "1" else "0"
      out <- parse_times(run_child("child.R", c("time", shQuote(lib), shQuote(floor_lib), name,
                                                reps, with_floor), core = core))
      out$build <- build
      out$side[out$side == "package"] <- build
      out$shape <- name
      out$round <- round
      times[[length(times) + 1]] <- out
    }
  }
  cat(sprintf("timed round %d of %d\n", round, rounds))
}
times <- do.call(rbind, times)
# Every timed call, for a closer look (bench/out/ is not tracked).
dir.create(file.path("bench", "out"), showWarnings = FALSE)
utils::write.csv(times, file.path("bench", "out", "times.csv"), row.names = FALSE)

summarise_shape <- function(name) {
  shape <- shapes[[name]]
  d <- times[times$shape == name, ]
  per <- if (shape$nsweeps > 0) 1e9 / (as.double(shape$I) * shape$nsweeps) else 1
  of <- function(side) d$seconds[d$side == side] * per
  pkg <- d[d$side == "package", ]
  flo <- d[d$side == "floor", ]
  pkg <- pkg[order(pkg$round, pkg$rep), ]
  flo <- flo[order(flo$round, flo$rep), ]
  pair <- pkg$seconds / flo$seconds
  # Speed-up over the baseline: per round, the baseline child's median over
  # the package child's, both made next to each other.
  round_median <- function(side) tapply(d$seconds[d$side == side], d$round[d$side == side], median)
  speedup <- round_median("baseline") / round_median("package")
  spread <- function(x) c(median = median(x), lo = min(x), hi = max(x))
  list(package = spread(of("package")), floor = spread(of("floor")),
       limit = spread(of("limit")), baseline = spread(of("baseline")),
       package_floor = spread(pair), speedup = spread(speedup))
}
summary_of <- setNames(lapply(timed_shapes, summarise_shape), timed_shapes)

# ---- Memory ------------------------------------------------------------------

peak_memory <- function(side, lib) {
  out <- run_child("memory.R", c(side, shQuote(lib), shQuote(floor_lib), "S5"))
  line <- grep("^rss_start=", out, value = TRUE)
  if (length(line) != 1) stop("the memory child failed:\n", paste(out, collapse = "\n"))
  fields <- strsplit(strsplit(line, " ")[[1]], "=")
  as.list(setNames(as.numeric(vapply(fields, `[`, "", 2)), vapply(fields, `[`, "", 1)))
}
memory <- list(package = peak_memory("package", corvath_lib),
               baseline = peak_memory("package", baseline_lib),
               floor = peak_memory("floor", corvath_lib))
memory_ratio <- function(m) (m$hwm - m$rss_start) / (m$input_bytes + m$result_bytes)
cat("measured S5\n")

# ---- Report ------------------------------------------------------------------

with_spread <- function(s) sprintf("%s [%s-%s]", fmt(s[["median"]]), fmt(s[["lo"]]), fmt(s[["hi"]]))
met <- function(ok) if (ok) "met" else "not met"

speed_targets <- c(S1 = 2.0, S2 = 3.0, S3 = 2.5)
visit_lines <- c(
  paste0("| shape | I | J | sweeps | package | floor | package / floor | baseline (", baseline_commit,
         ") | baseline / package | target | limit: shuffle + uniforms |"),
  "|---|---|---|---|---|---|---|---|---|---|---|")
for (name in names(speed_targets)) {
  shape <- shapes[[name]]
  s <- summary_of[[name]]
  target <- speed_targets[[name]]
  visit_lines <- c(visit_lines, sprintf(
    "| %s | %d | %d | %d | %s | %s | %s | %s | %s | >= %s: %s | %s |",
    name, shape$I, shape$J, shape$nsweeps, with_spread(s$package), with_spread(s$floor),
    with_spread(s$package_floor), with_spread(s$baseline), with_spread(s$speedup),
    fmt(target), met(s$speedup[["median"]] >= target), with_spread(s$limit)))
}

s4 <- summary_of$S4
init_lines <- c(
  paste0("| shape | I | J | sweeps | package | floor | baseline (", baseline_commit,
         ") | baseline / package | target |"),
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| S4 | %d | %d | 0 | %s | %s | %s | %s | no slower (>= 1.00): %s |",
          shapes$S4$I, shapes$S4$J, with_spread(s4$package), with_spread(s4$floor),
          with_spread(s4$baseline), with_spread(s4$speedup),
          met(s4$speedup[["median"]] >= 1)))

mem_detail <- function(m) {
  sprintf("%.2f (peak %.1f MB)", memory_ratio(m), (m$hwm - m$rss_start) / 2^20)
}
memory_lines <- c(
  paste0("| shape | I | J | sweeps | inputs + result | package | floor | baseline (",
         baseline_commit, ") | target |"),
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| S5 | %d | %d | %d | %.1f MB | %s | %s | %s | package <= 1.25: %s |",
          shapes$S5$I, shapes$S5$J, shapes$S5$nsweeps,
          (memory$package$input_bytes + memory$package$result_bytes) / 2^20,
          mem_detail(memory$package), mem_detail(memory$floor), mem_detail(memory$baseline),
          met(memory_ratio(memory$package) <= 1.25)))

machine <- machine_text()
loads <- load_average()

calls <- rounds * reps
report <- c(
  "# Benchmark results",
  "",
  "Made by `Rscript bench/run.R` from the root of the repository.",
  "",
  paste0("The package is the current source; the baseline is the package as of commit ",
         baseline_commit, ", the last before the compact-state sampler core; the floor ",
         "(bench/floor.cpp) is the fastest plain loop we could write for the same result, ",
         "without the package's checks, failure paths or interrupt polling."),
  "",
  "## Sweeps (ns per visit: median [min-max])",
  "",
  visit_lines,
  "",
  "## Initialisation (seconds: median [min-max])",
  "",
  init_lines,
  "",
  "## Peak memory (peak / (inputs + result))",
  "",
  memory_lines,
  "",
  "## The floor",
  "",
  paste0("- Compact state: one code per item (its class, and whether it has moved: an ",
         "unmoved item's beta column is its link column + 0.0, a moved one's the column as ",
         "it is); z and beta are written once, after the last sweep."),
  "- Each item's prior column is scaled once, before the sweeps, into the storage of beta.",
  paste0("- No call inside a sweep: the shuffle first, then the sweep's uniforms in a block ",
         "(nothing can fail, so both generators end where the package leaves them); the ",
         "link sums stay in registers, and for J = 4 and 8 the visit is compiled for that J."),
  paste0("- The next visit waits only for the class drawn, found by a short path: the first ",
         "running sum of link term x prior (summed as a tree, no division) above u times ",
         "their total. A margin test, wider than the rounding of either way of summing, ",
         "proves it is the exact draw's class; otherwise the exact draw decides. The exact ",
         "weight recorded in prob_table (left-to-right sums, exact divisions) is formed off ",
         "that path: for J = 4 and 8 one chunk of visits later, inside the next chunk's ",
         "visits; for other J in a second pass over each chunk, four visits side by side."),
  paste0("- Exact divisions in pairs (SSE2), or four at a time with AVX where the processor ",
         "has it (J other than 4 and 8); built with -ffp-contract=off."),
  paste0("- Its tables are plain allocations. The package asks for huge pages for its large ",
         "blocks (the trace tables, z and beta), which at S2 to S4 makes it faster than the ",
         "floor: on this virtual machine a fresh 4 KB page costs about 3 us at its first touch."),
  "",
  "## Method",
  "",
  paste0("- Machine: ", machine, if (!is.null(loads))
    paste0("; load average ", paste(loads, collapse = " "), " at the end"),
    ". Other work was running on the machine."),
  paste0("- Verified first: on S1-S5, from the same rand() seed and set.seed(), the floor's and ",
         "the baseline's serialize() output of the whole result list, R's .Random.seed ",
         "afterwards and the next three rand() values equal the package's byte for byte."),
  paste0("- Timing: ", rounds, " rounds; in each, for each shape, one child R process with the ",
         "package (an untimed call of each variant, then ", reps, " turns of package, floor ",
         "and limit calls) and one with the baseline (an untimed call, then ", reps,
         " calls), the two in alternating order from round to round",
         if (is.na(core)) "" else sprintf(", every child pinned with taskset to core %d, the idlest when the run began", core),
         ". Every call starts from the same seeds; times are wall-clock times of whole calls ",
         "(argument conversion, initialisation, the result list), divided by items x sweeps ",
         "for S1-S3. Each median is over ", calls, " calls. package / floor is the median over ",
         "pairs of calls made next to each other; baseline / package is the median over rounds ",
         "of the baseline child's median over the package child's; [min-max] is the spread. ",
         "Every call's time is in bench/out/times.csv after a run."),
  paste0("- Limit: the shuffle (rand() per position and the exchange) and the uniform draws ",
         "(Rf_runif per visit) of the same sweeps, and nothing else, per visit."),
  paste0("- S5: peak resident memory (VmHWM, reset just before the call) less the resident ",
         "size of the child R process before the inputs were made, divided by the bytes ",
         "of the five inputs plus the returned list; one child per build."),
  sprintf("- Benchmark time: %.0f s.", now() - as.numeric(bench_started)))

cat("\n", paste(report, collapse = "\n"), "\n", sep = "")
# Sections that other benchmarks put into bench/results.md stay.
write_results(report)
