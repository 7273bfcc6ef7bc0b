# Errors that R raises itself inside a call (a refused allocation, a warning
# turned into an error) end the call with R's own condition, after the call has
# released everything and saved R's generator state. The cases, with their
# conditions and messages, are the registry's R errors (helper-cases.R).

r_error_cases <- function() {
  Filter(function(case) identical(case$class, r_error_classes) && case$seed_access,
         failure_cases())
}

test_that("after R's own errors the generator is saved and later calls are normal", {
  cases <- r_error_cases()
  expect_gte(length(cases), 2)
  for (name in names(cases)) {
    counts <- count_seed_access(run_case(cases[[name]]))
    expect_identical(counts, c(reads = 1, writes = 1), label = name)
    # A scope left entered would skip the load and save of the next call.
    counts <- count_seed_access(call_corvath(valid_args()))
    expect_identical(counts, c(reads = 1, writes = 1), label = name)
  }
})

test_that("R's own errors leave nothing of the call protected", {
  # Fresh 8 MB arguments that a leaked protection would keep alive.
  vector_mb <- function() sum(gc(full = TRUE)[2, 2])
  case <- failure_cases()[["warning made an error"]]
  fail_once <- function() {
    case$args$items <- as.double(seq_len(1e6))
    run_case(case)
  }
  fail_once()
  before <- vector_mb()
  for (i in 1:20) fail_once()
  expect_lt(vector_mb() - before, 8)
})
