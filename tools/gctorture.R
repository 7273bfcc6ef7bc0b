# Runs small calls of every path of the library under gctorture(TRUE), where R
# collects garbage at every allocation, so that any R object the library uses
# while it is unprotected is freed and reused at once. Each call is made twice,
# from the same rand() and R generator states, without and then with the
# torture; both runs must give the identical list, or the identical condition
# and console text, and must read and write .Random.seed once each.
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
source(file.path("tests", "testthat", "helper-fixtures.R"))

# The test suite's rand() helper, so that both runs start from one rand() state.
rand_lib <- local({
  dir <- tempfile("corvath-gctorture-")
  dir.create(dir)
  file.copy(file.path("tests", "testthat", "rand_helper.c"), dir)
  old <- setwd(dir)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "rand_helper.c"),
                 stdout = TRUE, stderr = TRUE)
  setwd(old)
  dyn.load(file.path(dir, paste0("rand_helper", .Platform$dynlib.ext)))
})
seed_rand <- function(seed) invisible(.C(rand_lib$corvath_test_seed_rand, as.integer(seed)))

huge <- seq_len(2^32)  # compact, no memory behind it
dim(huge) <- c(65536L, 65536L)

# Every path: each a set of arguments and, for R's own errors and faults in
# the generator state, a setup that is undone after the call.
square <- function(J, v = 1) matrix(v, J, J)
paths <- list(
  success = list(args = valid_args()),
  success_no_sweep = list(args = valid_args(nsweeps = 0)),
  success_integer_types = list(args = valid_args(items = 1:5, classes = 1:3, nsweeps = 2L,
                                                 links = matrix(1:9, 3),
                                                 priors = matrix(1:15, 3))),
  success_coerced_types = list(args = valid_args(items = as.raw(1:5),
                                                 classes = complex(real = 1:3),
                                                 nsweeps = TRUE,
                                                 priors = matrix(TRUE, 3, 5))),
  success_extra_prior_rows = list(args = valid_args(priors = matrix(1, 5, 5))),
  success_nonfinite_links = list(args = valid_args(links = cbind(0, c(1, Inf, 1), 1),
                                                   nsweeps = 0)),
  # Twelve classes and items: the columns of the list are then vectors of the
  # size class of its names, so a freed names vector would be reused at once.
  success_twelve = list(args = list(items = 1:12, classes = 1:12, nsweeps = 2,
                                    links = matrix((1:144) / 144, 12),
                                    priors = matrix(1, 12, 12))),
  success_one = list(args = list(items = 1, classes = 1, nsweeps = 3, links = matrix(1),
                                 priors = matrix(1))),
  items_null = list(args = valid_args(items = NULL)),
  classes_character = list(args = valid_args(classes = c("a", "b", "c"))),
  nsweeps_length = list(args = valid_args(nsweeps = c(5, 6))),
  nsweeps_character = list(args = valid_args(nsweeps = "5")),
  links_vector = list(args = valid_args(links = as.double(1:9))),
  links_character = list(args = valid_args(links = matrix("1", 3, 3))),
  priors_character = list(args = valid_args(priors = letters)),
  priors_vector = list(args = valid_args(priors = rep(1, 15))),
  priors_narrow = list(args = valid_args(priors = matrix(1, 3, 4))),
  priors_short = list(args = valid_args(priors = matrix(1, 2, 5))),
  no_items = list(args = valid_args(items = numeric(0))),
  links_no_columns = list(args = valid_args(links = matrix(0, 3, 0))),
  links_tall = list(args = valid_args(links = matrix(1, 4, 3))),
  links_wide = list(args = valid_args(links = matrix(1, 3, 4))),
  links_too_large = list(args = valid_args(links = huge)),
  nsweeps_negative = list(args = valid_args(nsweeps = -1)),
  nsweeps_na = list(args = valid_args(nsweeps = NA)),
  no_classes = list(args = valid_args(classes = numeric(0), links = matrix(0, 0, 2))),
  tables_too_large = list(args = valid_args(nsweeps = .Machine$integer.max)),
  prior_zero = list(args = list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
                                priors = matrix(0, 2, 1))),
  prior_nan = list(args = list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
                               priors = matrix(c(NaN, 1), 2, 1))),
  weights_negative = list(args = list(items = 1, classes = 1:2, nsweeps = 1,
                                      links = square(2), priors = matrix(c(-1, 0, 2), 3, 1))),
  link_term_zero = list(args = list(items = 1:3, classes = 1:2, nsweeps = 3,
                                    links = cbind(0, c(-3, 1)), priors = matrix(1, 2, 3))),
  # R's own errors inside the call.
  warning_as_error = list(args = valid_args(classes = complex(real = 1:3, imaginary = 1)),
                          setup = function() {
                            old <- options(warn = 2)
                            function() options(old)
                          }),
  refused_tables = list(args = valid_args(items = 1:1000, priors = matrix(1, 3, 1000),
                                          nsweeps = 30000),
                        setup = function() {
                          old <- mem.maxVSize()
                          mem.maxVSize(sum(gc()[2, 2]) + 64)
                          function() mem.maxVSize(old)
                        }),
  # Faults in R's generator state: loading it fails (a .Random.seed of the
  # wrong type, its warning made an error), saving it fails.
  seed_unreadable = list(args = valid_args(),
                         setup = function() {
                           old <- options(warn = 2)
                           assign(".Random.seed", "not a seed", envir = globalenv())
                           function() {
                             options(old)
                             rm(".Random.seed", envir = globalenv())
                           }
                         },
                         counts = FALSE),
  seed_unwritable = list(args = valid_args(),
                         setup = function() {
                           rm(".Random.seed", envir = globalenv())
                           set.seed(3)
                           seed <- .Random.seed
                           rm(".Random.seed", envir = globalenv())
                           makeActiveBinding(".Random.seed", function(value) {
                             if (missing(value)) seed else stop("the seed is read-only")
                           }, globalenv())
                           function() rm(".Random.seed", envir = globalenv())
                         },
                         counts = FALSE)
)

# One run of a path: its value or condition, its console text, and the
# reads and writes of .Random.seed (when the path leaves the binding alone).
run_path <- function(path, torture) {
  seed_rand(11)
  set.seed(5)
  undo <- if (is.null(path$setup)) function() NULL else path$setup()
  on.exit(undo())
  value <- NULL
  call <- function() {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    tryCatch(call_corvath(path$args), error = function(e) e)
  }
  counts <- NULL
  console <- utils::capture.output(
    if (isFALSE(path$counts)) value <- call() else counts <- count_seed_access(value <- call())
  )
  outcome <- if (inherits(value, "error")) class(value)[1] else "list"
  if (inherits(value, "error")) value <- list(class = class(value), message = conditionMessage(value))
  list(value = value, console = console, counts = counts, outcome = outcome)
}

failed <- character(0)
for (name in names(paths)) {
  started <- Sys.time()
  plain <- run_path(paths[[name]], torture = FALSE)
  tortured <- run_path(paths[[name]], torture = TRUE)
  problems <- character(0)
  if (!identical(tortured, plain)) problems <- c(problems, "differs from the run without torture")
  if (!is.null(plain$counts) && !identical(plain$counts, c(reads = 1, writes = 1))) {
    problems <- c(problems, "generator not read and written once")
  }
  # After the faults, a correct call under torture must still work.
  after <- run_path(paths$success, torture = TRUE)
  if (!identical(after$value, run_path(paths$success, torture = FALSE)$value)) {
    problems <- c(problems, "a correct call afterwards misbehaves")
  }
  cat(sprintf("%-26s %-28s %5.1f s  %s\n", name, plain$outcome,
              as.numeric(difftime(Sys.time(), started, units = "secs")),
              if (length(problems) == 0) "ok" else paste(problems, collapse = "; ")))
  if (length(problems) > 0) failed <- c(failed, name)
}
# The dense matrix that cannot get its memory, in a child R process whose
# address space is capped so that the 29 GB copy of links is refused.
if (.Platform$OS.type == "unix" && nzchar(Sys.which("bash"))) {
  started <- Sys.time()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(corvath))",
    "links <- seq_len(3.6e9); dim(links) <- c(60000L, 60000L)",
    "run <- function(torture) tryCatch({",
    "  gctorture(torture); on.exit(gctorture(FALSE))",
    "  corvath(1:3, 1:3, 1, links, matrix(1, 3, 3))",
    "}, error = identity)",
    "for (i in 1:3) capture.output(run(FALSE))",  # compiled before the torture
    "console <- capture.output(e <- run(TRUE))",
    "cat(class(e)[1], conditionMessage(e), console, sep = '|')"
  ), script)
  out <- system2("bash", c("-c", shQuote(paste(
    "ulimit -v 4000000;", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)
  ))), stdout = TRUE, stderr = TRUE)
  ok <- identical(out, "std::bad_alloc|std::bad_alloc||error: Mat::init(): out of memory|")
  cat(sprintf("%-26s %-28s %5.1f s  %s\n", "dense_out_of_memory", "std::bad_alloc",
              as.numeric(difftime(Sys.time(), started, units = "secs")),
              if (ok) "ok" else paste("child printed:", paste(out, collapse = "\n"))))
  paths$dense_out_of_memory <- list()
  if (!ok) failed <- c(failed, "dense_out_of_memory")
}

cat(sprintf("\n%d paths, %d failed\n", length(paths), length(failed)))
quit(status = if (length(failed) > 0) 1 else 0, save = "no")
