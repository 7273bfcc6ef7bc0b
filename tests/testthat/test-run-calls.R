# A call made through do.call() holds values in place of expressions; the fit
# and its checkpoints keep a short placeholder for each, never the value.

test_that("values in a run's call are kept as short placeholders", {
  inputs <- chain_inputs(I = 300L, J = 3L)
  dir <- local_test_dir("corvath-calls-")
  file <- file.path(dir, "run.rds")
  fit <- do.call(corvath_run, list(inputs$links, inputs$priors, nsweeps = 5,
                                   chains = 2, seed = 3, keep = c("classes", "counts"),
                                   checkpoint = file))
  flat <- function(call) gsub("\\s+", "", paste(deparse(call), collapse = ""))
  text <- flat(fit$call)
  expect_identical(fit$call[[1L]], quote(corvath_run))
  expect_identical(fit$call$links, as.name("<double 3 x 3 matrix>"))
  expect_identical(fit$call$priors, as.name("<double 3 x 300 matrix>"))
  # Short plain values stay as they were typed.
  expect_match(text, 'keep=c("classes","counts")', fixed = TRUE)
  expect_match(text, "seed=3", fixed = TRUE)
  expect_lt(nchar(text), 300)
  typed <- corvath_run(inputs$links, inputs$priors, nsweeps = 5, chains = 2,
                       seed = 3, keep = c("classes", "counts"))
  expect_identical(without_seconds_and_call(fit), without_seconds_and_call(typed))
  # The checkpoint holds the same call, and update() asks for the inputs.
  resumed <- corvath_resume(file)
  expect_identical(flat(resumed$call), text)
  e <- tryCatch(update(resumed, 5), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_match(conditionMessage(e), "given to the run as a value", fixed = TRUE)
  more <- update(resumed, 5, links = inputs$links, priors = inputs$priors)
  expect_identical(more$chains, update(typed, 5)$chains)
  # A do.call() on a fit keeps the fit's placeholder as `init`.
  again <- do.call(update, list(typed, 5))
  expect_identical(again$call$init, as.name("<corvath_fit>"))
})

test_that("placeholders say what each value was", {
  cases <- list(
    list(value = matrix(0, 8, 200000), text = "<double 8 x 200,000 matrix>"),
    list(value = array(1L, c(2, 3, 4)), text = "<integer 2 x 3 x 4 array>"),
    list(value = data.frame(a = 1:3, b = 4:6), text = "<data.frame 3 x 2>"),
    list(value = as.list(1:12), text = "<list of 12>"),
    list(value = seq(0.5, 20), text = "<double vector of 20>"),
    list(value = structure(list(), class = "corvath_fit"), text = "<corvath_fit>")
  )
  for (case in cases) {
    call <- as.call(list(as.name("f"), x = case$value))
    expect_identical(corvath:::compact_call(call)$x, as.name(case$text))
  }
  kept <- quote(f(x = a + b, y = 100, z = c("classes", "counts"), w = NULL))
  expect_identical(corvath:::compact_call(kept), kept)
})
