# The contract routine before and after the current source, side by side. From
# the root of the repository:
#
#   Rscript bench/contract.R
#
# 1. Builds and installs the package into build/lib (tools/setup.R) and the
#    package as of `before_commit` into build/contract-before-lib, and the
#    floor's library (bench/floor.cpp), whose helpers seed rand().
# 2. Verifies for S1-S5 that both builds give the same serialize() bytes of the
#    result list, the same .Random.seed afterwards and the same next rand()
#    values, from the same seeds.
# 3. Times corvath() at S1-S3 in child processes (bench/child.R), one build per
#    process: rounds of a "before" child and an "after" child in alternating
#    order, pinned to one quiet core when taskset is there; then, for the
#    current source, one child per build of the visit's kernels.
# 4. Prints the table and puts it into bench/results.md as a section of its own,
#    leaving the other sections as they are.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "bench/contract.R"
  setwd(normalizePath(file.path(dirname(script), "..")))
})

bench_started <- Sys.time()
source(file.path("bench", "shapes.R"))
source(file.path("bench", "common.R"))

# The last commit before the kernels and the search of block sums.
before_commit <- "16984ba"
rounds <- as.integer(Sys.getenv("CORVATH_BENCH_ROUNDS", "11"))
reps <- 3L
timed_shapes <- c("S1", "S2", "S3")
goals <- c(S1 = 1.00, S2 = 0.80, S3 = 0.85)  # after / before, at most

source(file.path("tools", "setup.R"))  # sets corvath_lib
corvath_lib <- normalizePath(corvath_lib)

before_lib <- install_commit(before_commit, file.path("build", "contract-before-lib"), "before")
floor_lib <- build_floor()
core <- pick_core()

# bench/child.R, pinned to the quiet core when `pin`, on the kernels' build
# numbered `kernels` (all builds when NULL).
run_contract_child <- function(args, pin = TRUE, kernels = NULL) {
  env <- if (is.null(kernels)) character(0) else paste0("CORVATH_BENCH_KERNELS=", kernels)
  run_child("child.R", args, core = if (pin) core else NA_integer_, env = env)
}

# ---- Verification ------------------------------------------------------------

digests <- function(lib, kernels = NULL) {
  dir <- tempfile("corvath-verify-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- run_contract_child(c("verify", shQuote(lib), shQuote(floor_lib), shQuote(dir), "0"),
                            pin = FALSE, kernels = kernels)
  fields <- strsplit(grep("^S[0-9] ", out, value = TRUE), " ")
  setNames(vapply(fields, `[`, "", 3), vapply(fields, `[`, "", 1))
}
kernel_names <- c("plain", "sse2", "avx2")
in_use <- run_contract_child(c("kernels", shQuote(corvath_lib), shQuote(floor_lib)), pin = FALSE)
builds <- kernel_names[seq_len(match(trimws(sub("^kernels ", "", grep("^kernels ", in_use,
                                                                 value = TRUE))),
                                     kernel_names))]
before_digest <- digests(before_lib)
for (build in builds) {
  after_digest <- digests(corvath_lib, kernels = match(build, kernel_names) - 1L)
  if (!identical(after_digest, before_digest)) {
    stop("the ", build, " build differs from the build before on ",
         paste(names(before_digest)[after_digest != before_digest], collapse = ", "),
         call. = FALSE)
  }
}
cat("verified S1-S5 on the", paste(builds, collapse = ", "), "builds: result lists,",
    ".Random.seed and next rand() values equal those of", before_commit, "\n")

# ---- Timing ------------------------------------------------------------------

parse_times <- function(out) {
  fields <- strsplit(grep("^package ", out, value = TRUE), " ")
  as.numeric(vapply(fields, `[`, "", 3))
}
time_child <- function(lib, name, kernels = NULL) {
  parse_times(run_contract_child(c("time", shQuote(lib), shQuote(floor_lib), name, reps, "0"),
                        kernels = kernels))
}

times <- list()
for (round in seq_len(rounds)) {
  for (name in timed_shapes) {
    sides <- if (round %% 2 == 1) c("before", "after") else c("after", "before")
    for (side in sides) {
      lib <- if (side == "after") corvath_lib else before_lib
      times[[length(times) + 1]] <- data.frame(shape = name, side = side, round = round,
                                               seconds = time_child(lib, name))
    }
  }
  cat(sprintf("timed round %d of %d\n", round, rounds))
}
# The current source on each build of its kernels, S2 (where the wide kernels
# run), a few rounds.
for (round in seq_len(max(3L, rounds %/% 3L))) {
  for (build in builds) {
    times[[length(times) + 1]] <- data.frame(
      shape = "S2", side = paste0("after:", build), round = round,
      seconds = time_child(corvath_lib, "S2", kernels = match(build, kernel_names) - 1L))
  }
}
times <- do.call(rbind, times)
dir.create(file.path("bench", "out"), showWarnings = FALSE)
utils::write.csv(times, file.path("bench", "out", "contract-times.csv"), row.names = FALSE)

# ---- Report ------------------------------------------------------------------

per_visit <- function(name) 1e9 / (as.double(shapes[[name]]$I) * shapes[[name]]$nsweeps)

lines <- c("| shape | I | J | sweeps | before (ns/visit) | after (ns/visit) | after / before | goal |",
           "|---|---|---|---|---|---|---|---|")
for (name in timed_shapes) {
  d <- times[times$shape == name, ]
  before <- d$seconds[d$side == "before"] * per_visit(name)
  after <- d$seconds[d$side == "after"] * per_visit(name)
  # Per round: the after child's median over the before child's, made next to
  # each other.
  ratio <- tapply(d$seconds[d$side == "after"], d$round[d$side == "after"], median) /
    tapply(d$seconds[d$side == "before"], d$round[d$side == "before"], median)
  ok <- median(ratio) <= goals[[name]]
  lines <- c(lines, sprintf("| %s | %d | %d | %d | %s | %s | %s | <= %.2f: %s |", name,
                            shapes[[name]]$I, shapes[[name]]$J, shapes[[name]]$nsweeps,
                            spread_text(before), spread_text(after), spread_text(ratio), goals[[name]],
                            if (ok) "met" else "not met"))
}
build_lines <- c("| kernels | S2 (ns/visit) |", "|---|---|")
for (build in builds) {
  s <- times$seconds[times$side == paste0("after:", build)] * per_visit("S2")
  build_lines <- c(build_lines, sprintf("| %s | %s |", build, spread_text(s)))
}

machine <- machine_text()
loads <- load_average()
heading <- "## The contract routine before and after the visit's kernels"
section <- c(
  heading,
  "",
  paste0("Made by `Rscript bench/contract.R`. Before: the package as of commit ", before_commit,
         "; after: the current source, on the widest kernels the processor runs (",
         builds[length(builds)], " here)."),
  "",
  lines,
  "",
  "The current source at S2 on each build of the kernels (a few rounds, medians [min-max]):",
  "",
  build_lines,
  "",
  paste0("- Machine: ", machine, "; load average ",
         if (is.null(loads)) "unknown" else paste(loads, collapse = " "),
         " at the end. Other work was running on the machine."),
  paste0("- Verified first: on S1-S5, on every build of the kernels, the serialize() bytes of ",
         "the result list, .Random.seed afterwards and the next three rand() values equal ",
         "those of the build before, from the same seeds."),
  paste0("- Timing: ", rounds, " rounds; in each, for each shape, one child R process per ",
         "build (an untimed call, then ", reps, " timed calls), the two in alternating order ",
         "from round to round", if (is.na(core)) "" else
           sprintf(", every child pinned with taskset to core %d", core),
         ". Times are wall-clock times of whole calls divided by items x sweeps; each ",
         "before and after median is over ", rounds * reps, " calls; after / before is the ",
         "median over rounds of the two children's medians. Every call's time is in ",
         "bench/out/contract-times.csv after a run."),
  paste0("- Huge pages: transparent huge pages here are \"", thp_mode(), "\". The package asks ",
         "for them (madvise) for the whole huge pages (2 MB) inside large blocks before their ",
         "first touch: the trace tables, z and beta. On this virtual machine a fresh 4 KB page costs about 3 us at ",
         "its first touch, so the 32 MB of trace tables at S3 cost about 24 ms of a call of ",
         "about 110 ms in page faults; with huge pages about 8 ms."),
  sprintf("- Benchmark time: %.0f s.", as.numeric(Sys.time()) - as.numeric(bench_started)))

cat("\n", paste(section, collapse = "\n"), "\n", sep = "")

# The section replaces one of the same heading, or goes at the end; the other
# sections stay as they are.
write_results(section)
