# Every wrong argument ends the call with the exact condition R code expects:
# its class chain, its message and what reaches the console.

failure_cases <- list(
  list("items NULL", valid_args(items = NULL),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("items character", valid_args(items = letters[1:5]),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("items list", valid_args(items = as.list(1:5)),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("items function", valid_args(items = sum),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("classes character", valid_args(classes = c("a", "b", "c")),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("nsweeps of length 2", valid_args(nsweeps = c(5, 6)),
       "Rcpp::not_compatible", "expecting a single value"),
  list("nsweeps empty", valid_args(nsweeps = integer(0)),
       "Rcpp::not_compatible", "expecting a single value"),
  list("nsweeps NULL", valid_args(nsweeps = NULL),
       "Rcpp::not_compatible", "expecting a single value"),
  list("nsweeps character", valid_args(nsweeps = "5"),
       "Rcpp::not_compatible", "not compatible with INTSXP"),
  list("nsweeps list", valid_args(nsweeps = list(5)),
       "Rcpp::not_compatible", "not compatible with INTSXP"),
  list("links plain vector", valid_args(links = as.double(1:9)),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("links three-way array", valid_args(links = array(1, c(3, 3, 1))),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("links data frame", valid_args(links = data.frame(a = 1:3, b = 1:3, c = 1:3)),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("links character matrix", valid_args(links = matrix("1", 3, 3)),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("links list matrix", valid_args(links = matrix(as.list(1:9), 3)),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("priors character vector", valid_args(priors = letters),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("priors character matrix", valid_args(priors = matrix("1", 3, 5)),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("priors plain vector", valid_args(priors = rep(1, 15)),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("priors data frame", valid_args(priors = as.data.frame(matrix(1, 3, 5))),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("items and priors both wrong", valid_args(items = NULL, priors = "x"),
       "Rcpp::not_compatible", "not compatible with REALSXP"),
  list("links before priors", valid_args(links = 1:9, priors = "x"),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("priors with fewer columns than items", valid_args(priors = matrix(1, 3, 4)),
       "Rcpp::index_out_of_bounds", "index out of bounds"),
  list("priors with fewer rows than classes", valid_args(priors = matrix(1, 2, 5)),
       "Rcpp::index_out_of_bounds", "index out of bounds"),
  list("nsweeps negative", valid_args(nsweeps = -1),
       "corvath_invalid_input", "nsweeps must be a non-negative whole number, not -1"),
  list("nsweeps -2.5 truncates to -2", valid_args(nsweeps = -2.5),
       "corvath_invalid_input", "nsweeps must be a non-negative whole number, not -2"),
  list("nsweeps NA", valid_args(nsweeps = NA),
       "corvath_invalid_input", "nsweeps must be a non-negative whole number, not NA or outside the integer range"),
  list("nsweeps NA_integer_", valid_args(nsweeps = NA_integer_),
       "corvath_invalid_input", "nsweeps must be a non-negative whole number, not NA or outside the integer range"),
  list("nsweeps beyond the integer range", valid_args(nsweeps = 1e10),
       "corvath_invalid_input",
       "nsweeps must be a non-negative whole number, not NA or outside the integer range"),
  # A bad count of sweeps is found where the trace tables are made: the
  # failures of the arguments and shapes before it come first.
  list("nsweeps negative with links not a matrix", valid_args(nsweeps = -1, links = 1:9),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("nsweeps NA with priors not a matrix", valid_args(nsweeps = NA, priors = 1:15),
       "Rcpp::not_a_matrix", "not a matrix"),
  # Zero sums are reported only after the visit's own index checks.
  list("priors without rows", valid_args(priors = matrix(0, 0, 5)),
       "Rcpp::index_out_of_bounds", "index out of bounds"),
  list("zero priors with fewer rows than classes", valid_args(priors = matrix(0, 2, 5)),
       "Rcpp::index_out_of_bounds", "index out of bounds"),
  list("zero priors for an item without a column",
       valid_args(priors = cbind(matrix(1, 3, 4), 0)[, 1:4]),
       "Rcpp::index_out_of_bounds", "index out of bounds"),
  list("no classes", valid_args(classes = numeric(0), links = matrix(0, 0, 2)),
       "corvath_invalid_input", "there must be at least one class, but classes is empty"),
  list("items longer than an int can count (compact, never expanded)",
       valid_args(items = seq_len(2^31)),
       "corvath_invalid_input", "items has 2147483648 entries; at most 2147483647 are supported"),
  list("trace tables too large", valid_args(nsweeps = .Machine$integer.max),
       "corvath_invalid_input",
       paste("the trace tables would need 10737418235 cells (items x nsweeps);",
             "at most 2147483647 are supported"))
)

test_that("wrong arguments give the exact condition, message and no console text", {
  for (case in failure_cases) {
    got <- capture_failure(case[[2]])
    expect_s3_class(got$condition, "condition")
    expect_identical(class(got$condition), cpp_classes(case[[3]]), label = case[[1]])
    expect_identical(conditionMessage(got$condition), case[[4]], label = case[[1]])
    expect_identical(got$console, "", label = case[[1]])
  }
})

test_that("failed dense-matrix checks print their text and give an empty message", {
  huge <- seq_len(2^32)  # compact: no memory behind it
  dim(huge) <- c(65536L, 65536L)
  cases <- list(
    list("no items", valid_args(items = numeric(0)), "Mat::col(): index out of bounds"),
    list("links without columns", valid_args(links = matrix(0, 3, 0)),
         "Mat::col(): index out of bounds"),
    list("links with J + 1 rows", valid_args(links = matrix(1, 4, 3)),
         "copy into submatrix: incompatible matrix dimensions: 4x1 and 3x1"),
    list("links with J + 1 columns", valid_args(links = matrix(1, 3, 4)),
         "matrix multiplication: incompatible matrix dimensions: 3x4 and 3x5"),
    list("no items and a negative nsweeps", valid_args(items = numeric(0), nsweeps = -1),
         "Mat::col(): index out of bounds"),
    list("links with J + 1 columns and a negative nsweeps",
         valid_args(links = matrix(1, 3, 4), nsweeps = -1),
         "matrix multiplication: incompatible matrix dimensions: 3x4 and 3x5"),
    list("links too large for the dense matrix", valid_args(links = huge),
         "Mat::init(): requested size is too large")
  )
  for (case in cases) {
    got <- capture_failure(case[[2]])
    expect_identical(class(got$condition), cpp_classes("std::logic_error"), label = case[[1]])
    expect_identical(conditionMessage(got$condition), "", label = case[[1]])
    expect_identical(got$console, dense_console(case[[3]]), label = case[[1]])
  }
})

test_that("the condition is Rcpp's three-element list, signalled as itself", {
  seen <- NULL
  caught <- tryCatch(
    withCallingHandlers(call_corvath(valid_args(nsweeps = c(5, 6))),
                        error = function(e) seen <<- e),
    error = function(e) e
  )
  expect_identical(seen, caught)
  expect_named(unclass(caught), c("message", "call", "cppstack"))
  expect_identical(class(caught), cpp_classes("Rcpp::not_compatible"))
  expect_null(caught$cppstack)
  expect_null(caught$call)
  # The call is the last one that sys.calls() sees from the global environment.
  g <- evalq(tryCatch(corvath(NULL, 1, 1, 1, 1), error = identity), globalenv())
  expect_identical(g$call, quote(evalq(tryCatch(corvath(NULL, 1, 1, 1, 1), error = identity),
                                       globalenv())))
})

test_that("a masked stop() or sys.calls() in the global environment changes nothing", {
  assign("stop", function(...) "masked", envir = globalenv())
  assign("sys.calls", function() stop("masked"), envir = globalenv())
  on.exit(rm("stop", "sys.calls", envir = globalenv()))
  got <- capture_failure(valid_args(items = NULL))
  expect_identical(conditionMessage(got$condition), "not compatible with REALSXP")
})

test_that("the argument types R can coerce are accepted as their double values", {
  skip_if_no_rand_helper()
  run <- function(args) {
    seed_rand(42)
    set.seed(7)
    call_corvath(args)
  }
  base <- run(valid_args())
  same <- list(
    items = valid_args(items = 1:5),
    items_logical = valid_args(items = rep(TRUE, 5)),
    items_raw = valid_args(items = as.raw(1:5)),
    items_complex = valid_args(items = complex(real = 1:5)),
    classes_integer = valid_args(classes = 1:3),
    nsweeps_integer = valid_args(nsweeps = 2L),
    nsweeps_truncated = valid_args(nsweeps = 2.9),
    links_integer = valid_args(links = matrix(c(9L, 9L, 9L, 1L, 3L, 5L, 2L, 4L, 6L), 3)),
    priors_integer = valid_args(priors = matrix(c(1L, 2L, 3L, 3L, 2L, 1L, 1L, 1L, 1L,
                                                  2L, 0L, 5L, 1L, 4L, 1L), 3))
  )
  for (name in names(same)) expect_identical(run(same[[name]]), base, label = name)

  logical_priors <- matrix(c(TRUE, FALSE, TRUE), 3, 5)
  expect_identical(run(valid_args(priors = logical_priors)),
                   run(valid_args(priors = logical_priors + 0)))
  expect_identical(ncol(run(valid_args(nsweeps = TRUE))$class_table), 1L)
  expect_identical(ncol(run(valid_args(nsweeps = 2.9))$class_table), 2L)
})

test_that("the caller's objects are never written", {
  args <- valid_args(items = c(0.5, 1.5, 2.5, 3.5, 4.5))
  # Deep copies made by arithmetic, so they share nothing with the originals.
  before <- lapply(args, function(x) if (is.numeric(x)) x + 0 else x)
  result <- call_corvath(args)
  expect_identical(args, before)
  expect_identical(args$links[, 1], c(9, 9, 9))
  in_class_1 <- result$z[1, ] == 1
  expect_true(all(result$beta[, in_class_1] == 0))
})

test_that("the values of items and column 0 of links do not matter", {
  skip_if_no_rand_helper()
  run <- function(args) {
    seed_rand(3)
    set.seed(11)
    call_corvath(args)
  }
  base <- run(valid_args(nsweeps = 4))
  other_items <- run(valid_args(nsweeps = 4, items = c(-7, NA, Inf, 0, 1e300)))
  other_column <- valid_args(nsweeps = 4)
  other_column$links[, 1] <- c(-1, 1e9, NaN)
  expect_identical(other_items, base)
  expect_identical(run(other_column), base)
})

test_that("a dense matrix that cannot get its memory prints its text and gives bad_alloc", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("bash") == "", "bash is needed to limit the child's memory")
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer cannot start in a capped address space")
  # A child R process whose address space is capped, so the 29 GB links copy is
  # refused whatever the machine has; the compact links object costs nothing.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(c(dirname(find.package("corvath")), .libPaths())),
                                   collapse = "")),
    "library(corvath)",
    "links <- seq_len(3.6e9); dim(links) <- c(60000L, 60000L)",
    "console <- capture.output(",
    "  e <- tryCatch(corvath(1:3, 1:3, 1, links, matrix(1, 3, 3)), error = identity))",
    "cat(class(e), sep = '\\n'); cat('message:', conditionMessage(e), '\\n')",
    "cat('console:', console, sep = '|')"
  ), script)
  out <- system2("bash", c("-c", shQuote(paste(
    "ulimit -v 4000000;", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)
  ))), stdout = TRUE, stderr = TRUE)
  expect_identical(out[1:4], cpp_classes("std::bad_alloc"))
  expect_identical(out[5], "message: std::bad_alloc ")
  expect_identical(out[6], "console:||error: Mat::init(): out of memory|")
})
