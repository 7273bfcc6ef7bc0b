# Builds the small C helper in rand_helper.c into a temporary directory and
# loads it, so that tests can seed the C runtime's rand() and read its values.
# The package library calls the same process-wide rand(), so
#
#   seed_rand(s); v <- next_rand(k); seed_rand(s); corvath(...)
#
# lets a test know in advance every value the library will draw. When the
# helper cannot be built, seed_rand() and next_rand() skip the calling test.

rand_helper <- local({
  state <- new.env(parent = emptyenv())
  state$dll <- NULL
  state$reason <- NULL

  build <- function() {
    src <- testthat::test_path("rand_helper.c")
    if (!file.exists(src)) {
      return(paste("the rand() helper source is missing:", src))
    }
    dir <- tempfile("corvath-rand-helper-")
    dir.create(dir)
    file.copy(src, dir)
    r_bin <- file.path(R.home("bin"), "R")
    out <- run_shlib(dir, r_bin)
    lib <- file.path(dir, paste0("rand_helper", .Platform$dynlib.ext))
    if (!file.exists(lib)) {
      return(paste0(
        "the rand() helper could not be compiled with R CMD SHLIB: ",
        paste(out, collapse = "\n")
      ))
    }
    dll <- tryCatch(dyn.load(lib), error = function(e) conditionMessage(e))
    if (is.character(dll)) {
      return(paste("the rand() helper could not be loaded:", dll))
    }
    state$dll <- dll
    NULL
  }

  # Runs R CMD SHLIB inside `dir` and returns its combined output.
  run_shlib <- function(dir, r_bin) {
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    suppressWarnings(system2(
      r_bin, c("CMD", "SHLIB", "rand_helper.c"),
      stdout = TRUE, stderr = TRUE
    ))
  }

  state$reason <- tryCatch(build(), error = function(e) {
    paste("the rand() helper could not be built:", conditionMessage(e))
  })
  state
})

# Skips the current test when the rand() helper is not available. Under CI
# (CI set in the environment) it fails instead, so that the agreement tests
# cannot go quietly missing.
skip_if_no_rand_helper <- function() {
  if (is.null(rand_helper$dll)) {
    if (nzchar(Sys.getenv("CI"))) testthat::fail(rand_helper$reason)
    testthat::skip(rand_helper$reason)
  }
  invisible(TRUE)
}

# Seeds the C runtime's rand() with srand(seed).
seed_rand <- function(seed) {
  skip_if_no_rand_helper()
  .C(rand_helper$dll$corvath_test_seed_rand, as.integer(seed))
  invisible(NULL)
}

# The next n values of the C runtime's rand(), as an integer vector.
next_rand <- function(n) {
  skip_if_no_rand_helper()
  n <- as.integer(n)
  .C(rand_helper$dll$corvath_test_next_rand, n, out = integer(n))$out
}
