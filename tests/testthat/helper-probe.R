# Builds the test-only C probes in probe.c into a temporary directory and loads
# them: seed_rand() and next_rand() reach the C runtime's rand(), and
# malloc_in_use() the bytes the process holds from malloc(). The package library
# calls the same process-wide rand(), so
#
#   seed_rand(s); v <- next_rand(k); seed_rand(s); corvath(...)
#
# lets a test know in advance every value the library will draw. When the
# probes cannot be built, seed_rand() and next_rand() skip the calling test
# (and fail it under CI). Sourced by tools/gctorture.R as well.

# Compiles probe.c (from tests/testthat) with R CMD SHLIB and loads it. Returns
# list(dll, path), or list(reason) when that fails.
build_probe <- function(source = testthat::test_path("probe.c")) {
  if (!file.exists(source)) return(list(reason = paste("the probe source is missing:", source)))
  dir <- tempfile("corvath-probe-")
  dir.create(dir)
  file.copy(source, file.path(dir, "probe.c"))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "probe.c"),
                                  stdout = TRUE, stderr = TRUE))
  path <- file.path(dir, paste0("probe", .Platform$dynlib.ext))
  if (!file.exists(path)) {
    return(list(reason = paste0("the test probes could not be compiled with R CMD SHLIB: ",
                                paste(out, collapse = "\n"))))
  }
  dll <- tryCatch(dyn.load(path), error = function(e) conditionMessage(e))
  if (is.character(dll)) return(list(reason = paste("the test probes could not be loaded:", dll)))
  list(dll = dll, path = path)
}

probe <- build_probe()

# Skips the current test when the probes are not available. Under CI (CI set
# in the environment) it fails instead, so that the agreement tests cannot go
# quietly missing.
skip_if_no_rand_helper <- function() {
  if (is.null(probe$dll)) {
    if (nzchar(Sys.getenv("CI"))) testthat::fail(probe$reason)
    testthat::skip(probe$reason)
  }
  invisible(TRUE)
}

# Seeds the C runtime's rand() with srand(seed).
seed_rand <- function(seed) {
  skip_if_no_rand_helper()
  .C(probe$dll$corvath_test_seed_rand, as.integer(seed))
  invisible(NULL)
}

# The next n values of the C runtime's rand(), as an integer vector.
next_rand <- function(n) {
  skip_if_no_rand_helper()
  n <- as.integer(n)
  .C(probe$dll$corvath_test_next_rand, n, out = integer(n))$out
}

# Bytes the process holds from malloc() now, or NA where that is not known.
malloc_in_use <- function() {
  if (is.null(probe$dll)) return(NA_real_)
  bytes <- .C(probe$dll$corvath_test_heap_in_use, bytes = 0)$bytes
  if (bytes < 0) NA_real_ else bytes
}
