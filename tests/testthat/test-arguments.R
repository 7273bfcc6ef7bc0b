# Every wrong argument ends the call with the exact condition R code expects:
# its class chain, its message and what reaches the console.

test_that("every failure case gives its exact condition, message and console text", {
  cases <- Filter(function(case) !case$child, failure_cases())
  for (name in names(cases)) {
    case <- cases[[name]]
    # Where the failing item depends on rand(), rand() is seeded (the case is
    # left out when the probes cannot be built).
    if (!is.null(case$rand_seed)) {
      if (is.null(probe$dll) && !nzchar(Sys.getenv("CI"))) next
      seed_rand(case$rand_seed)
    }
    expect_identical(case_problems(case, run_case(case)), character(0), label = name)
  }
})

test_that("a dense matrix that cannot get its memory prints its text and gives bad_alloc", {
  reason <- capped_child_unavailable()
  skip_if(!is.null(reason), reason)
  case <- failure_cases()[["links that cannot get their memory"]]
  got <- dense_out_of_memory()
  if (is.character(got)) fail(paste(c("the child printed:", got), collapse = "\n"))
  else expect_identical(case_problems(case, got), character(0))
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
  got <- run_case(valid_args(items = NULL))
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
