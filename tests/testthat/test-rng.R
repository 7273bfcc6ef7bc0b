# R's generator: loaded once and saved once per call, on success and on
# failure, and advanced by exactly one uniform per visit.

test_that("the generator is loaded and saved once per call, also on failure", {
  cases <- c(lapply(success_cases(), function(args) list(args = args)),
             Filter(function(case) case$seed_access && !case$child, failure_cases()))
  for (name in names(cases)) {
    counts <- count_seed_access(run_case(cases[[name]]))
    expect_identical(counts, c(reads = 1, writes = 1), label = name)
  }
})

test_that("a call draws exactly one uniform per visit", {
  for (shape in list(c(I = 5, sweeps = 3), c(I = 1, sweeps = 4), c(I = 5, sweeps = 0))) {
    args <- valid_args(items = seq_len(shape[["I"]]), nsweeps = shape[["sweeps"]],
                       priors = matrix(1, 3, shape[["I"]]))
    set.seed(99)
    call_corvath(args)
    after_call <- .Random.seed
    set.seed(99)
    stats::runif(shape[["I"]] * shape[["sweeps"]])
    expect_identical(after_call, .Random.seed)
  }
})

test_that("a failure during the sweeps keeps the draws made before it", {
  # Item 5 has no prior column; the call fails when the first sweep reaches
  # it, after one draw for each item visited before.
  draws_before_failure <- function() {
    set.seed(5)
    expect_error(call_corvath(valid_args(priors = matrix(1, 3, 4))), "index out of bounds")
    after <- .Random.seed
    for (k in 0:4) {
      set.seed(5)
      stats::runif(k)
      if (identical(.Random.seed, after)) return(k)
    }
    NA
  }
  draws <- replicate(20, draws_before_failure())
  expect_true(all(draws %in% 0:4))
  expect_gt(length(unique(draws)), 1)
})
