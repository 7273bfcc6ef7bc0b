# Runs small calls of every path of the library under gctorture(TRUE), where R
# collects garbage at every allocation, so that any R object the library uses
# while it is unprotected is freed and reused at once. The paths are the
# success and failure cases of the tests' registry (tests/testthat/
# helper-cases.R). Each call is made twice, from the same rand() and R
# generator states, without and then with the torture; both runs must give the
# identical list, or the identical condition and console text, and must read
# and write .Random.seed once each.
#
# Usage: Rscript tools/gctorture.R [LIBRARY]
#   LIBRARY: where corvath is installed (default: build it into build/lib).
# Ends with "N paths, N failed" and a non-zero exit status on any failure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) {
  .libPaths(c(normalizePath(args[1]), .libPaths()))
} else {
  source(file.path("tools", "setup.R"))
}
suppressPackageStartupMessages(library(corvath))
for (helper in c("fixtures", "probe", "cases", "child")) {
  source(file.path("tests", "testthat", paste0("helper-", helper, ".R")))
}
if (is.null(probe$dll)) stop(probe$reason, call. = FALSE)

# One run of a path: what run_case() returns, and the reads and writes of
# .Random.seed where the path leaves the binding alone.
run_path <- function(case, torture) {
  seed_rand(if (is.null(case[["rand_seed"]])) 11 else case[["rand_seed"]])
  counts <- NULL
  if (isFALSE(case[["seed_access"]])) {
    got <- run_case(case, torture)
  } else {
    counts <- count_seed_access(got <- run_case(case, torture))
  }
  if (!is.null(got$condition)) {
    got$condition <- list(class = class(got$condition), message = conditionMessage(got$condition))
  }
  c(got, list(counts = counts))
}

report <- function(name, outcome, started, problems) {
  cat(sprintf("%-50s %-28s %5.1f s  %s\n", name, outcome,
              as.numeric(difftime(Sys.time(), started, units = "secs")),
              if (length(problems) == 0) "ok" else paste(problems, collapse = "; ")))
}

failures <- failure_cases()
paths <- c(lapply(success_cases(), function(args) list(args = args)),
           Filter(function(case) !case$child, failures))
success <- list(args = valid_args())
failed <- character(0)
for (name in names(paths)) {
  started <- Sys.time()
  case <- paths[[name]]
  plain <- run_path(case, torture = FALSE)
  tortured <- run_path(case, torture = TRUE)
  problems <- character(0)
  if (!identical(tortured, plain)) problems <- c(problems, "differs from the run without torture")
  if (!is.null(plain$counts) && !identical(plain$counts, c(reads = 1, writes = 1))) {
    problems <- c(problems, "generator not read and written once")
  }
  if (!is.null(case[["class"]])) {
    problems <- c(problems, case_problems(case, run_case(case)))
  } else if (is.null(plain$value)) {
    problems <- c(problems, "failed instead of returning the list")
  }
  # After the faults, a correct call under torture must still work.
  if (!identical(run_path(success, TRUE)$value, run_path(success, FALSE)$value)) {
    problems <- c(problems, "a correct call afterwards misbehaves")
  }
  report(name, if (is.null(plain$condition)) "list" else plain$condition$class[1], started, problems)
  if (length(problems) > 0) failed <- c(failed, name)
}

# The dense matrix that cannot get its memory, in a memory-capped child.
children <- Filter(function(case) case$child, failures)
if (is.null(capped_child_unavailable())) {
  for (name in names(children)) {
    started <- Sys.time()
    got <- dense_out_of_memory(torture = TRUE)
    problems <- if (is.character(got)) paste("child printed:", paste(got, collapse = "\n"))
                else case_problems(children[[name]], got)
    report(name, children[[name]]$class[1], started, problems)
    if (length(problems) > 0) failed <- c(failed, name)
  }
  paths <- c(paths, children)
}

cat(sprintf("\n%d paths, %d failed\n", length(paths), length(failed)))
quit(status = if (length(failed) > 0) 1 else 0, save = "no")
