# Every condition the package signals beside corvath() carries one subclass,
# then corvath_error / corvath_warning / corvath_message; corvath()'s own
# classes stay apart.

condition_of <- function(code) {
  tryCatch({
    code
    NULL
  }, condition = function(e) e)
}

expect_corvath_class <- function(cond, subclass, type = "error", label = subclass) {
  expect_false(is.null(cond), label = label)
  expect_identical(class(cond),
                   c(subclass, paste0("corvath_", type), type, "condition"),
                   label = label)
}

test_that("each error is raised where it should be, with its own subclass", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 1)
  counts_only <- corvath_run(inputs$links, inputs$priors, nsweeps = 20, seed = 1,
                             keep = "counts")
  raw <- corvath(1:10, 1:3, 5, inputs$links, inputs$priors)
  missing_file <- tempfile(fileext = ".rds")
  damaged <- tempfile(fileext = ".rds")
  writeLines("not a checkpoint at all, but long enough to have a trailer", damaged)
  on.exit(unlink(damaged))
  old <- options(corvath.memory_limit = 1000)
  on.exit(options(old), add = TRUE)

  cases <- list(
    list(quote(corvath_run(inputs$links, inputs$priors, nsweeps = -1)),
         "corvath_input_error", "nsweeps"),
    list(quote(corvath_run(inputs$links, inputs$priors, nsweeps = 5, init = list(1))),
         "corvath_input_error", "init[[1]]"),
    list(quote(corvath_run(inputs$links, t(inputs$priors), nsweeps = 5)),
         "corvath_input_error", "priors"),
    list(quote(corvath_resume(42)), "corvath_input_error", "file"),
    list(quote(corvath_resume(missing_file)), "corvath_checkpoint_error", NULL),
    list(quote(corvath_resume(damaged)), "corvath_checkpoint_error", NULL),
    list(quote(corvath_class_frequencies(list(1))), "corvath_input_error", "fit"),
    list(quote(corvath_class_frequencies(raw, burnin = 5)), "corvath_input_error", "burnin"),
    list(quote(corvath_modal_class(fit, thin = 0)), "corvath_input_error", "thin"),
    list(quote(corvath_co_assignment(fit, items = 11)), "corvath_input_error", "items"),
    list(quote(corvath_co_assignment(counts_only, burnin = 3)),
         "corvath_input_error", "fit"),
    list(quote(corvath_co_assignment(fit)), "corvath_memory_error", NULL),
    list(quote(corvath_class_frequencies(fit, chains = 3)), "corvath_input_error", "chains"),
    list(quote(summary(fit, firm = 2)), "corvath_input_error", "firm"),
    list(quote(summary(fit, ess_min = -1)), "corvath_input_error", "ess_min"),
    list(quote(corvath_plot_class_sizes(fit, classes = 4)), "corvath_input_error",
         "classes"),
    list(quote(corvath_plot_class_frequencies(fit, planted = 1:2)),
         "corvath_input_error", "planted"),
    list(quote(corvath_plot_traces(counts_only)), "corvath_input_error", "fit"),
    list(quote(corvath_mcmc(raw, which = "bogus")), "corvath_input_error", "which")
  )
  if (requireNamespace("coda", quietly = TRUE)) {
    cases <- c(cases, list(
      list(quote(coda::as.mcmc(fit)), "corvath_input_error", "x")
    ))
  }
  if (requireNamespace("posterior", quietly = TRUE)) {
    cases <- c(cases, list(
      list(quote(posterior::as_draws_array(fit, which = "nope")), "corvath_input_error",
           "which"),
      list(quote(posterior::as_draws_df(counts_only, which = "class")),
           "corvath_input_error", "fit")
    ))
  }
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- condition_of(eval(case[[1]]))
    expect_corvath_class(e, case[[2]], label = label)
    if (!is.null(case[[3]])) expect_identical(e$argument, case[[3]], label = label)
  }
  e <- condition_of(corvath_co_assignment(fit))
  expect_gt(e$bytes, 1000)
  expect_identical(e$limit, 1000)
})

test_that("a failed chain holds a chain error with its number and the cause", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  old <- options(corvath.fault = list(chain = 2, after = 5, action = "error"))
  on.exit(options(old))
  warned <- NULL
  fit <- withCallingHandlers(
    corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 1),
    corvath_warning = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    })
  expect_corvath_class(warned, "corvath_chain_failure", "warning")
  e <- fit$chains[[2]]$error
  expect_corvath_class(e, "corvath_chain_error")
  expect_identical(e$chain, 2L)
  expect_s3_class(e$parent, "corvath_planted_fault")
  expect_match(conditionMessage(e), "^chain 2: planted fault after sweep 5")

  # Every chain failing ends the run with one chain error that lists them.
  options(corvath.fault = list(chain = 1, after = 5, action = "error"))
  e <- condition_of(corvath_run(inputs$links, inputs$priors, nsweeps = 20, seed = 1))
  expect_corvath_class(e, "corvath_chain_error")
  expect_identical(e$chain, 1L)
  expect_s3_class(e$parent, "corvath_planted_fault")
  expect_length(e$errors, 1L)
})

test_that("a worker that cannot run the package is a worker error", {
  lost <- structure(class = c("packageNotFoundError", "error", "condition"),
                    list(message = "there is no package called 'corvath'", call = NULL))
  e <- worker_failure(lost)
  expect_corvath_class(e, "corvath_worker_error")
  expect_s3_class(e$parent, "packageNotFoundError")
  # A worker that dies is a worker error too, whose parent is the backend's.
  died <- simpleError("the worker died")
  e <- worker_failure(died, chain = 3L)
  expect_corvath_class(e, "corvath_worker_error")
  expect_identical(e$parent, died)
  expect_match(conditionMessage(e), "chain 3 stopped before its round ended.*the worker died")

  # A round with fewer kept sweeps than were due came from another version.
  job <- list(sweeps_to_run = 4, burnin = 0, thin = 1, keep = "classes",
              priors = matrix(1, 2, 3), starts = list(NULL), rng = list(NULL),
              init = list(NULL))
  rec <- new_chain_record(1, job)
  out <- list(state = list(sweeps = 4), classes = matrix(1L, 3, 2), sweeps = 4,
              seconds = 0, rate = 1, error = NULL, interrupted = FALSE)
  expect_corvath_class(condition_of(absorb_round(rec, out, job)), "corvath_worker_error")
  # A round refused for any of its traces leaves the record as it was, even
  # where its other traces were whole.
  job$keep <- c("classes", "weights", "counts")
  for (short in c("classes", "weights", "sizes")) {
    rec <- new_chain_record(1, job)
    before <- as.list(rec, all.names = TRUE, sorted = TRUE)
    out <- list(state = list(sweeps = 4), classes = list(matrix(1L, 3, 4)),
                weights = list(matrix(0.5, 3, 4)), sizes = list(matrix(c(3L, 0L), 2, 4)),
                counts = matrix(c(4L, 0L), 2, 3), sweeps = 4, seconds = 0, rate = 1,
                error = NULL, interrupted = FALSE)
    out[[short]] <- list(out[[short]][[1L]][, 1:3])
    expect_corvath_class(condition_of(absorb_round(rec, out, job)), "corvath_worker_error")
    expect_identical(as.list(rec, all.names = TRUE, sorted = TRUE), before, label = short)
  }
})

test_that("warnings and messages carry corvath_warning and corvath_message", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  dir <- tempfile()
  dir.create(dir)
  saver <- checkpoint_saver(file.path(dir, "run.rds"), 30)
  unlink(dir, recursive = TRUE)
  run <- list(job = list(chains = 0), chains = list())
  warned <- NULL
  withCallingHandlers(saver$save(run, force = TRUE), warning = function(w) {
    if (inherits(w, "corvath_warning")) warned <<- w
    invokeRestart("muffleWarning")
  })
  expect_corvath_class(warned, "corvath_checkpoint_warning", "warning")

  e <- condition_of(corvath_run(inputs$links, inputs$priors, nsweeps = 5, burnin = 5,
                                seed = 1))
  expect_corvath_class(e, "corvath_input_message", "message")
  expect_identical(e$argument, "burnin")
})

test_that("corvath()'s own conditions keep their classes, with no parent added", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  e <- condition_of(corvath(1:10, 1:3, 5, inputs$links, inputs$priors[, 1:5]))
  expect_false(is.null(e))
  expect_false(inherits(e, "corvath_error"))
})
