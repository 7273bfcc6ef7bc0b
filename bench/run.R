# The benchmark. From the root of the repository:
#
#   Rscript bench/run.R
#
# 1. Builds and installs the package into build/lib (tools/setup.R) and
#    compiles the floor, bench/floor.cpp, with R CMD SHLIB.
# 2. Verifies, for every shape, that the floor gives the package's result list
#    element for element, and leaves R's generator where the package does, from
#    the same rand() seed and the same set.seed().
# 3. Times the shapes S1-S4 (package and floor alternately, the same seeds for
#    both) and the plain R reference sampler of the tests, and measures the
#    peak resident memory of S5 in child processes.
# 4. Prints the table and writes it to bench/results.md.
#
# Times are median wall-clock times of repeated calls of the R function, so
# they include argument conversion, initialisation and the result list; per
# visit means divided by items x sweeps. Ratios to the floor are medians over
# pairs of calls made next to each other; their spread shows the noise.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "bench/run.R"
  setwd(normalizePath(file.path(dirname(script), "..")))
})

bench_started <- Sys.time()
source(file.path("tools", "setup.R"))
suppressPackageStartupMessages(library(corvath, lib.loc = corvath_lib))

# ---- The floor ---------------------------------------------------------------

floor_dir <- tempfile("corvath-floor-")
dir.create(floor_dir)
invisible(file.copy(file.path("bench", "floor.cpp"), floor_dir))
local({
  old <- setwd(floor_dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "floor.cpp"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(paste0("floor", .Platform$dynlib.ext))) {
    stop("the floor did not compile:\n", paste(out, collapse = "\n"), call. = FALSE)
  }
})
floor_lib <- file.path(floor_dir, paste0("floor", .Platform$dynlib.ext))
floor_dll <- dyn.load(floor_lib)
floor_srand <- function(seed) invisible(.Call(floor_dll$floor_srand, as.integer(seed)))
call_floor <- function(items, classes, nsweeps, links, priors) {
  .Call(floor_dll$floor_corvath, items, classes, nsweeps, links, priors)
}

# ---- Shapes and inputs -------------------------------------------------------

shapes <- list(
  S1 = list(I = 20000L, J = 8L, nsweeps = 100L),
  S2 = list(I = 2000L, J = 256L, nsweeps = 50L),
  S3 = list(I = 100000L, J = 4L, nsweeps = 20L),
  S4 = list(I = 20000L, J = 1000L, nsweeps = 0L),
  S5 = list(I = 20000L, J = 1000L, nsweeps = 10L)
)

# Random finite link weights and positive priors.
make_inputs <- function(shape, seed = 5) {
  set.seed(seed)
  I <- shape$I
  J <- shape$J
  list(items = as.double(seq_len(I)), classes = as.double(seq_len(J)),
       nsweeps = shape$nsweeps,
       links = matrix(runif(J * J), J, J),
       priors = matrix(runif(J * I, 0.1, 1), J, I))
}

rand_seed <- 20240601L
r_seed <- 1L

# One call of `f` on `args` from fixed seeds of both generators.
seeded_call <- function(f, args) {
  floor_srand(rand_seed)
  set.seed(r_seed)
  value <- do.call(f, args)
  list(value = value, random_seed = get(".Random.seed", envir = globalenv()))
}

# ---- Verification ------------------------------------------------------------

verify_shape <- function(name, args) {
  lib <- seeded_call(corvath, args)
  flo <- seeded_call(call_floor, args)
  same <- identical(names(lib$value), names(flo$value)) &&
    all(vapply(names(lib$value), function(k) identical(lib$value[[k]], flo$value[[k]]),
               logical(1))) &&
    identical(lib$random_seed, flo$random_seed)
  if (!same) {
    bad <- names(lib$value)[!vapply(names(lib$value), function(k)
      identical(lib$value[[k]], flo$value[[k]]), logical(1))]
    stop(sprintf("%s: the floor's result differs from the package's (%s)", name,
                 paste(c(bad, if (!identical(lib$random_seed, flo$random_seed))
                   ".Random.seed"), collapse = ", ")), call. = FALSE)
  }
  cat(sprintf("verified %s: the floor's result list equals the package's\n", name))
}

inputs <- lapply(shapes, make_inputs)
for (name in names(shapes)) verify_shape(name, inputs[[name]])
inputs$S5 <- NULL
invisible(gc())

# ---- Timing ------------------------------------------------------------------

now <- function() as.numeric(Sys.time())

timed <- function(f, args) {
  invisible(gc(verbose = FALSE))
  floor_srand(rand_seed)
  set.seed(r_seed)
  t0 <- now()
  value <- do.call(f, args)
  t1 <- now()
  rm(value)
  t1 - t0
}

# Package and floor alternately, so that drift in the machine hits both. The
# ratio is the median over pairs of calls made next to each other, which
# holds up better on a shared machine than a ratio of separate summaries; the
# spread of those pairs shows the noise.
time_pair <- function(args, reps) {
  lib <- flo <- numeric(reps)
  timed(corvath, args)
  timed(call_floor, args)
  for (i in seq_len(reps)) {
    lib[i] <- timed(corvath, args)
    flo[i] <- timed(call_floor, args)
  }
  list(lib = median(lib), floor = median(flo), pair_ratios = lib / flo)
}

# The plain R model of the tests, loaded into its own environment so that its
# runif() can be watched: the first draw marks the end of the initialisation,
# and the sweeps are timed from there to the end of the call.
reference_env <- new.env(parent = globalenv())
sys.source(file.path("tests", "testthat", "helper-reference.R"), envir = reference_env)

time_reference <- function(shape, I_ref, nsweeps_ref) {
  args <- make_inputs(modifyList(shape, list(I = I_ref, nsweeps = nsweeps_ref)))
  set.seed(9)
  rand_values <- sample.int(.Machine$integer.max, I_ref * (nsweeps_ref + 1L) + 5L,
                            replace = TRUE) - 1L
  mark <- new.env()
  mark$t <- NA_real_
  reference_env$runif <- function(...) {
    mark$t <- now()
    assign("runif", stats::runif, envir = reference_env)
    stats::runif(...)
  }
  set.seed(r_seed)
  t0 <- now()
  do.call(reference_env$reference_corvath, c(args, list(rand_values = rand_values)))
  t1 <- now()
  if (exists("runif", envir = reference_env, inherits = FALSE)) {
    rm("runif", envir = reference_env)
  }
  list(total = t1 - t0, sweeps = if (is.na(mark$t)) NA_real_ else t1 - mark$t)
}

rows <- list()
for (name in c("S1", "S2", "S3")) {
  shape <- shapes[[name]]
  visits <- as.double(shape$I) * shape$nsweeps
  t <- time_pair(inputs[[name]], reps = 21L)
  I_ref <- min(shape$I, if (shape$J > 64L) 200L else shape$I)
  nsweeps_ref <- 2L
  ref <- time_reference(shape, I_ref, nsweeps_ref)
  ref_per_visit <- ref$sweeps / (I_ref * nsweeps_ref)
  rows[[name]] <- list(
    shape = name, I = shape$I, J = shape$J, nsweeps = shape$nsweeps, unit = "ns/visit",
    package = t$lib / visits * 1e9, floor = t$floor / visits * 1e9,
    ratio = median(t$pair_ratios), lo = min(t$pair_ratios), hi = max(t$pair_ratios),
    reference = ref_per_visit * 1e9, ref_ratio = ref_per_visit / (t$lib / visits),
    ref_note = sprintf("%d items x %d sweeps", I_ref, nsweeps_ref),
    target = 1.15)
  cat(sprintf("timed %s\n", name))
}

local({
  shape <- shapes$S4
  t <- time_pair(inputs$S4, reps = 11L)
  I_ref <- 4L
  ref <- time_reference(shape, I_ref, 0L)
  ref_seconds <- ref$total * shape$I / I_ref
  rows$S4 <<- list(
    shape = "S4", I = shape$I, J = shape$J, nsweeps = 0L, unit = "s (init)",
    package = t$lib, floor = t$floor, ratio = median(t$pair_ratios),
    lo = min(t$pair_ratios), hi = max(t$pair_ratios),
    reference = ref_seconds, ref_ratio = ref_seconds / t$lib,
    ref_note = sprintf("%d items, scaled to %d", I_ref, shape$I), target = 2)
  cat("timed S4\n")
})
inputs <- NULL
invisible(gc())

# ---- Memory ------------------------------------------------------------------

peak_memory <- function(side, shape) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path("bench", "memory.R"), side, shQuote(normalizePath(corvath_lib)),
                   shQuote(floor_lib), shape$I, shape$J, shape$nsweeps),
                 stdout = TRUE, stderr = FALSE)
  line <- grep("^rss_start=", out, value = TRUE)
  if (length(line) != 1) stop("the memory child failed:\n", paste(out, collapse = "\n"))
  fields <- strsplit(strsplit(line, " ")[[1]], "=")
  values <- setNames(as.numeric(vapply(fields, `[`, "", 2)), vapply(fields, `[`, "", 1))
  as.list(values)
}

local({
  shape <- shapes$S5
  lib <- peak_memory("package", shape)
  flo <- peak_memory("floor", shape)
  ratio <- function(m) (m$hwm - m$rss_start) / (m$input_bytes + m$result_bytes)
  rows$S5 <<- list(
    shape = "S5", I = shape$I, J = shape$J, nsweeps = shape$nsweeps,
    unit = "peak / (inputs + result)", package = ratio(lib), floor = ratio(flo),
    ratio = ratio(lib) / ratio(flo), lo = NA, hi = NA, reference = NA, ref_ratio = NA,
    ref_note = "", target = 1.25,
    detail = sprintf(paste0("inputs %.1f MB, result %.1f MB, peak of the call %.1f MB ",
                            "above the child R process before the inputs%s"),
                     lib$input_bytes / 2^20, lib$result_bytes / 2^20,
                     (lib$hwm - lib$rss_start) / 2^20,
                     if (lib$reset == 1) "" else " (peak could not be reset: upper bound)"))
  cat("measured S5\n")
})

# ---- Report ------------------------------------------------------------------

fmt <- function(x, digits = 3) {
  if (is.na(x)) return("")
  if (abs(x) >= 100) return(formatC(x, format = "f", digits = 0, big.mark = ","))
  formatC(signif(x, digits), format = "fg", digits = digits, flag = "#")
}

lines <- c(
  paste0("| shape | I | J | sweeps | unit | package | floor | package / floor [min-max] | ",
         "target | R reference (measured on) | R reference / package |"),
  "|---|---|---|---|---|---|---|---|---|---|---|")
for (r in rows) {
  if (r$shape == "S5") {
    met <- r$package <= r$target
    lines <- c(lines, sprintf(
      "| %s | %d | %d | %d | %s | %s | %s (the floor's own) | | package <= %s: %s | | |",
      r$shape, r$I, r$J, r$nsweeps, r$unit, fmt(r$package), fmt(r$floor),
      fmt(r$target), if (met) "met" else "missed"))
    next
  }
  met <- r$ratio <= r$target
  lines <- c(lines, sprintf(
    "| %s | %d | %d | %d | %s | %s | %s | %s [%s-%s] | <= %s: %s | %s (%s) | %s |",
    r$shape, r$I, r$J, r$nsweeps, r$unit, fmt(r$package), fmt(r$floor), fmt(r$ratio),
    fmt(r$lo), fmt(r$hi), fmt(r$target), if (met) "met" else "missed",
    fmt(r$reference), r$ref_note, fmt(r$ref_ratio)))
}

machine <- sprintf("%s, %d cores, %s, %s", {
  cpu <- grep("^model name", tryCatch(readLines("/proc/cpuinfo"), error = function(e) ""),
              value = TRUE)
  if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[[1]]) else R.version$platform
}, parallel::detectCores(), R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M"))

notes <- c(
  "",
  paste0("Machine: ", machine, "."),
  paste0("S1-S4: median wall-clock time of 21 (S4: 11) calls each of the package and of ",
         "the floor, alternated, from the same seeds; whole calls, so per-visit figures ",
         "include the initialisation and the result list. package / floor is the median ",
         "over pairs of calls made next to each other of the package call's time over the ",
         "floor call's; min-max is the spread of those pairs, the noise of the machine."),
  paste0("R reference: the plain R model of the tests (tests/testthat/helper-reference.R), ",
         "timed from its first uniform draw to its return and divided by its visits; ",
         "S4 times its whole initialisation at a few items and scales by items."),
  paste0("S5: peak resident memory (VmHWM, reset just before the call) less the resident ",
         "size of the child R process before the inputs were made, divided by the bytes ",
         "of the five inputs plus the returned list; ", rows$S5$detail, "."),
  sprintf("Benchmark time: %.0f s.", now() - as.numeric(bench_started)))

cat("\n", paste(lines, collapse = "\n"), "\n", paste(notes, collapse = "\n"), "\n", sep = "")
writeLines(c("# Benchmark results", "", "Made by `Rscript bench/run.R` from the root of the repository.",
             "", lines, notes), file.path("bench", "results.md"))
