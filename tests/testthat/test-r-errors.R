# Errors that R raises itself inside a call (a refused allocation, a warning
# turned into an error) end the call with R's own condition, after the call has
# released everything and saved R's generator state.

r_error_cases <- function() {
  list(
    warning_as_error = list(
      args = valid_args(classes = complex(real = 1:3, imaginary = 1)),
      setup = function() options(warn = 2),
      message = "imaginary parts discarded in coercion"
    ),
    refused_trace_tables = list(
      args = valid_args(items = 1:1000, priors = matrix(1, 3, 1000), nsweeps = 30000),
      setup = function() mem.maxVSize(300),
      message = "vector memory exhausted"
    )
  )
}

with_setup <- function(case, code) {
  old_options <- options()
  old_vsize <- mem.maxVSize()
  on.exit({
    options(old_options)
    mem.maxVSize(old_vsize)
  })
  case$setup()
  force(code)
}

test_that("R's own errors reach the caller as R's conditions", {
  for (name in names(r_error_cases())) {
    case <- r_error_cases()[[name]]
    condition <- with_setup(case, tryCatch(call_corvath(case$args), error = identity))
    expect_s3_class(condition, "simpleError")
    expect_match(conditionMessage(condition), case$message, fixed = TRUE, label = name)
  }
})

test_that("after R's own errors the generator is saved and later calls are normal", {
  for (name in names(r_error_cases())) {
    case <- r_error_cases()[[name]]
    counts <- count_seed_access(
      with_setup(case, try(call_corvath(case$args), silent = TRUE))
    )
    expect_identical(counts, c(reads = 1, writes = 1), label = name)
    # A scope left entered would skip the load and save of the next call.
    counts <- count_seed_access(call_corvath(valid_args()))
    expect_identical(counts, c(reads = 1, writes = 1), label = name)
  }
})

test_that("R's own errors leave nothing of the call protected", {
  # Fresh 8 MB arguments that a leaked protection would keep alive.
  vector_mb <- function() sum(gc(full = TRUE)[2, 2])
  case <- r_error_cases()$warning_as_error
  fail_once <- function() {
    args <- case$args
    args$items <- as.double(seq_len(1e6))
    with_setup(case, try(call_corvath(args), silent = TRUE))
  }
  fail_once()
  before <- vector_mb()
  for (i in 1:20) fail_once()
  expect_lt(vector_mb() - before, 8)
})
