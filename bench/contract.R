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
r_bin <- file.path(R.home("bin"), "R")
rscript_bin <- file.path(R.home("bin"), "Rscript")
source(file.path("bench", "shapes.R"))

# The last commit before the kernels and the search of block sums.
before_commit <- "16984ba"
rounds <- as.integer(Sys.getenv("CORVATH_BENCH_ROUNDS", "11"))
reps <- 3L
timed_shapes <- c("S1", "S2", "S3")
goals <- c(S1 = 1.00, S2 = 0.80, S3 = 0.85)  # after / before, at most

source(file.path("tools", "setup.R"))  # sets corvath_lib
corvath_lib <- normalizePath(corvath_lib)

git <- function(...) {
  out <- suppressWarnings(system2("git", c(...), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("git ", paste(c(...), collapse = " "), " failed:\n", paste(out, collapse = "\n"),
         call. = FALSE)
  }
  out
}

# The build before, made again only when it is missing or was built from
# another commit.
before_lib <- file.path("build", "contract-before-lib")
local({
  hash <- git("rev-parse", "--verify", paste0(before_commit, "^{commit}"))
  stamp <- file.path(before_lib, "built-from")
  current <- if (file.exists(stamp)) readLines(stamp, warn = FALSE) else ""
  if (dir.exists(file.path(before_lib, "corvath")) && identical(current, hash)) return()
  cat("before: building", hash, "into", before_lib, "\n")
  src <- tempfile("corvath-before-")
  dir.create(src)
  tarball <- file.path(src, "before.tar")
  git("archive", "--format=tar", "-o", tarball, hash)
  utils::untar(tarball, exdir = file.path(src, "corvath"))
  unlink(file.path(before_lib, "corvath"), recursive = TRUE)
  unlink(stamp)
  dir.create(before_lib, recursive = TRUE, showWarnings = FALSE)
  status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(before_lib),
                             shQuote(file.path(src, "corvath"))))
  if (status != 0) stop("the build before did not install", call. = FALSE)
  writeLines(hash, stamp)
  unlink(src, recursive = TRUE)
})
before_lib <- normalizePath(before_lib)

# The floor's library, for its rand() helpers.
floor_dir <- tempfile("corvath-floor-")
dir.create(floor_dir)
invisible(file.copy(file.path("bench", "floor.cpp"), floor_dir))
writeLines("PKG_CXXFLAGS = -ffp-contract=off", file.path(floor_dir, "Makevars"))
local({
  old <- setwd(floor_dir)
  on.exit(setwd(old))
  out <- system2(r_bin, c("CMD", "SHLIB", "floor.cpp"), stdout = TRUE, stderr = TRUE)
  if (!file.exists(paste0("floor", .Platform$dynlib.ext))) {
    stop("the floor did not compile:\n", paste(out, collapse = "\n"), call. = FALSE)
  }
})
floor_lib <- file.path(floor_dir, paste0("floor", .Platform$dynlib.ext))

# The core that was idlest over half a second, or none without taskset.
pick_core <- function() {
  if (!nzchar(Sys.which("taskset")) || !file.exists("/proc/stat")) return(NA_integer_)
  sample_stat <- function() {
    lines <- grep("^cpu[0-9]+ ", readLines("/proc/stat"), value = TRUE)
    fields <- strsplit(lines, " +")
    ticks <- t(vapply(fields, function(f) as.numeric(f[2:8]), numeric(7)))
    list(cpu = as.integer(sub("cpu", "", vapply(fields, `[`, "", 1))),
         idle = ticks[, 4] + ticks[, 5], total = rowSums(ticks))
  }
  a <- sample_stat()
  Sys.sleep(0.5)
  b <- sample_stat()
  busy <- 1 - (b$idle - a$idle) / pmax(b$total - a$total, 1)
  b$cpu[which.min(busy)]
}
core <- pick_core()

run_child <- function(args, pin = TRUE, kernels = NULL) {
  command <- rscript_bin
  all_args <- c(file.path("bench", "child.R"), args)
  if (pin && !is.na(core)) {
    all_args <- c("-c", core, command, all_args)
    command <- "taskset"
  }
  env <- if (is.null(kernels)) character(0) else paste0("CORVATH_BENCH_KERNELS=", kernels)
  out <- suppressWarnings(system2(command, all_args, stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("child ", paste(args, collapse = " "), " failed:\n", paste(out, collapse = "\n"),
         call. = FALSE)
  }
  out
}

# ---- Verification ------------------------------------------------------------

digests <- function(lib, kernels = NULL) {
  dir <- tempfile("corvath-verify-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- run_child(c("verify", shQuote(lib), shQuote(floor_lib), shQuote(dir), "0"),
                   pin = FALSE, kernels = kernels)
  fields <- strsplit(grep("^S[0-9] ", out, value = TRUE), " ")
  setNames(vapply(fields, `[`, "", 3), vapply(fields, `[`, "", 1))
}
kernel_names <- c("plain", "sse2", "avx2")
in_use <- run_child(c("kernels", shQuote(corvath_lib), shQuote(floor_lib)), pin = FALSE)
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
  parse_times(run_child(c("time", shQuote(lib), shQuote(floor_lib), name, reps, "0"),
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

fmt <- function(x) {
  if (abs(x) >= 100) return(formatC(x, format = "f", digits = 0, big.mark = ","))
  formatC(signif(x, 3), format = "fg", digits = 3, flag = "#")
}
spread <- function(x) sprintf("%s [%s-%s]", fmt(median(x)), fmt(min(x)), fmt(max(x)))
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
                            spread(before), spread(after), spread(ratio), goals[[name]],
                            if (ok) "met" else "not met"))
}
build_lines <- c("| kernels | S2 (ns/visit) |", "|---|---|")
for (build in builds) {
  s <- times$seconds[times$side == paste0("after:", build)] * per_visit("S2")
  build_lines <- c(build_lines, sprintf("| %s | %s |", build, spread(s)))
}

machine <- local({
  cpu <- grep("^model name", tryCatch(readLines("/proc/cpuinfo"), error = function(e) ""),
              value = TRUE)
  sprintf("%s, %d cores, %s, %s",
          if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[[1]]) else R.version$platform,
          parallel::detectCores(), R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M"))
})
load_average <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                               collapse = " "), error = function(e) "unknown")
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
  paste0("- Machine: ", machine, "; load average ", load_average,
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
  sprintf("- Benchmark time: %.0f s.", as.numeric(Sys.time()) - as.numeric(bench_started)))

cat("\n", paste(section, collapse = "\n"), "\n", sep = "")

# The section replaces one of the same heading, or goes at the end; the other
# sections stay as they are.
results <- file.path("bench", "results.md")
old <- if (file.exists(results)) readLines(results, warn = FALSE) else "# Benchmark results"
start <- match(heading, old)
if (is.na(start)) {
  new <- c(old, "", section)
} else {
  following <- which(grepl("^## ", old) & seq_along(old) > start)
  end <- if (length(following)) following[[1]] - 1L else length(old)
  tail_part <- if (end < length(old)) c("", old[(end + 1L):length(old)]) else character(0)
  new <- c(old[seq_len(start - 1L)], section, tail_part)
}
writeLines(new, results)
