# Checkpoints: a run killed or interrupted at any point resumes to the result
# of the uninterrupted run; a damaged file is refused, never used.

test_that("a finished run resumes to its result; an unwritable checkpoint is refused", {
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("checkpoints")
  good <- file.path(dir, "run.rds")
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 60, chains = 2,
                     seed = 4, checkpoint = good)
  expect_identical(without_seconds(corvath_resume(good)), without_seconds(fit))
  # The checkpoint alone: no lock file (removed when let go) and no
  # temporary file.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), "run.rds")
  # A checkpoint that could never be written is refused before any sweep.
  expect_error(
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, chains = 2, seed = 4,
                checkpoint = file.path(dir, "missing", "run.rds")),
    class = "corvath_input_error", regexp = "^`checkpoint` must be a file in a directory"
  )
  expect_error(
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, checkpoint = dir),
    class = "corvath_input_error", regexp = "is a directory"
  )
})

test_that("bookkeeping a chain record holds in memory leaves its checkpoints as they are", {
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("bookkeeping")
  plain <- file.path(dir, "plain.rds")
  kept <- file.path(dir, "kept.rds")
  read <- function(file) {
    saved <- .Call("corvath_checkpoint_read", file, corvath:::format_version,
                   PACKAGE = "corvath")
    saved$job$call <- NULL
    saved$chains <- lapply(saved$chains, function(ch) ch[setdiff(names(ch), c("seconds", "rate"))])
    saved
  }
  old <- options(corvath.fault = list(chain = 2, after = 20, action = "error"))
  on.exit(options(old), add = TRUE)
  expect_warning(fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 50,
                                    chains = 2, seed = 4, checkpoint = plain),
                 class = "corvath_chain_failure")
  # The same run with a field in every record that the checkpoints know
  # nothing of.
  original <- corvath:::chain_record
  utils::assignInNamespace("chain_record", function(fields) {
    rec <- list2env(fields, envir = new.env(parent = emptyenv()))
    rec$bookkeeping <- "held in memory only"
    rec
  }, "corvath")
  on.exit(utils::assignInNamespace("chain_record", original, "corvath"), add = TRUE)
  expect_warning(again <- corvath_run(inputs$links, inputs$priors, nsweeps = 50,
                                      chains = 2, seed = 4, checkpoint = kept),
                 class = "corvath_chain_failure")
  expect_identical(without_seconds_and_call(again), without_seconds_and_call(fit))
  expect_identical(read(kept), read(plain))
  expect_identical(names(read(kept)$chains[[1L]]),
                   sort(setdiff(corvath:::chain_fields, c("seconds", "rate"))))
  options(corvath.fault = NULL)
  expect_identical(without_seconds_and_call(corvath_resume(kept)),
                   without_seconds_and_call(corvath_resume(plain)))
})

test_that("a checkpoint writes the columns filled so far where they lie, as their copy would", {
  classes <- matrix(c(1L, NA, 3L), 3L, 5L)
  weights <- matrix(rep_len(c(0.5, -0, NaN, NA, 1, 0.25), 15L), 3L, 5L)
  for (trace in list(classes, weights)) for (filled in c(0L, 1L, 4L, 5L)) {
    cut <- trace[, seq_len(filled), drop = FALSE]
    sampled <- corvath:::sampled_trace(trace, filled)
    info <- paste(typeof(trace), filled)
    expect_identical(serialize(sampled, NULL, xdr = TRUE, version = 2L),
                     serialize(cut, NULL, xdr = TRUE, version = 2L), info = info)
    expect_identical(serialize(sampled, NULL), serialize(cut, NULL), info = info)
  }
  # Changed, what was written is a matrix of its own.
  payload <- list(list(classes = corvath:::sampled_trace(classes, 2L)))
  payload[[1L]]$classes[1L] <- 7L
  expect_identical(classes[1L], 1L)
  expect_identical(payload[[1L]]$classes[, 1L], c(7L, NA, 3L))

  # Once the checkpoint is written, the record's traces are written in place
  # again, not copied.
  skip_if_not(capabilities("profmem"), "R is built without memory profiling")
  inputs <- chain_inputs(I = 12L, J = 3L)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  job <- corvath:::new_job(inputs$links, inputs$priors, sweeps_to_run = 10, keep = "weights",
                           chains = 1L, seed = 1, rng = corvath:::chain_streams(1, 1L))
  rec <- corvath:::new_chain_record(1L, job)
  rec$weights <- matrix(0.5, 12L, 10L)
  rec$filled <- 4
  corvath:::write_checkpoint(list(job = job, chains = list(rec)), file)
  trace <- rec$weights
  rec$weights <- NULL
  tracemem(trace)
  on.exit(untracemem(trace), add = TRUE)
  expect_silent(trace[, 5L] <- 0.25)
})

test_that("a resume prepares its model once, for the check of its states and its rounds", {
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("model-once")
  file <- file.path(dir, "run.rds")
  old <- options(corvath.fault = list(chain = 2, after = 5, action = "error"))
  on.exit(options(old), add = TRUE)
  expect_warning(corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2,
                             seed = 4, checkpoint = file),
                 class = "corvath_chain_failure")
  options(corvath.fault = NULL)
  built <- 0
  suppressMessages(trace("native_model", function() built <<- built + 1, print = FALSE,
                         where = asNamespace("corvath")))
  on.exit(suppressMessages(untrace("native_model", where = asNamespace("corvath"))),
          add = TRUE)
  # In the session itself, where the rounds find the model the check made.
  fit <- if (requireNamespace("future", quietly = TRUE)) {
    with_plan(corvath_resume(file), future::sequential)
  } else {
    corvath_resume(file)
  }
  expect_null(fit$chains[[2L]]$error)
  expect_identical(built, 1)
})

# Kills an Rscript child that runs `line` under `plan` once its checkpoint
# exists, at a random moment, and resumes the run here.
kill_and_resume <- function(plan, inputs, nsweeps, line) {
  dir <- local_test_dir("killed")
  file <- file.path(dir, "run.rds")
  child <- start_run_child(inputs, c(
    "options(corvath.checkpoint_every = 0.2, corvath.segment_seconds = 0.02)",
    plan,
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(dir, "pid"))),
    paste("fit <-", line),
    sprintf("writeLines('finished', %s)", deparse(file.path(dir, "finished")))
  ), dir)
  on.exit(child$kill_tree(), add = TRUE)
  expect_true(wait_for(function() file.exists(file) || !child$is_alive(), 60))
  delay <- stats::runif(1, 0, 1)
  Sys.sleep(delay)
  child$signal(tools::SIGKILL)
  child$wait(10)
  info <- sprintf("%s; killed %.2f s after the first checkpoint", plan, delay)
  expect_false(file.exists(file.path(dir, "finished")), info = info)
  # Workers of the killed session stop by themselves.
  Sys.sleep(3)
  expect_length(child$kill_tree(), 0L)

  saved <- corvath:::read_checkpoint(file)
  expect_lt(sum(vapply(saved$chains, function(ch) ch$done, numeric(1))), 2 * nsweeps,
            label = info)
  resumed <- corvath_resume(file)
  uninterrupted <- eval(parse(text = line))
  expect_identical(without_seconds(resumed), without_seconds(uninterrupted), info = info)
}

test_that("a run killed with SIGKILL at a random point resumes to the uninterrupted result", {
  skip_if_not_installed("processx")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 400L, J = 4L)
  nsweeps <- sweeps_for_seconds(inputs, 2)
  # The same line runs in the child and, uninterrupted, here.
  line <- sprintf(paste0("corvath_run(inputs$links, inputs$priors, nsweeps = %.0f, ",
                         "burnin = 100, thin = 100, chains = 2, seed = 8, checkpoint = file)"),
                  nsweeps)
  old <- options(corvath.segment_seconds = 0.05)
  on.exit(options(old))
  kill_and_resume("future::plan(future::sequential)", inputs, nsweeps, line)
  skip_if_not_installed("future")
  # The session that writes the checkpoint is killed; its workers go with it.
  kill_and_resume("future::plan(future::multisession, workers = 2)", inputs, nsweeps, line)
})

test_that("Ctrl-C stops a sequential run promptly and leaves a checkpoint that resumes", {
  skip_if_not_installed("processx")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 400L, J = 4L)
  nsweeps <- sweeps_for_seconds(inputs, 2)
  dir <- local_test_dir("interrupted")
  file <- file.path(dir, "run.rds")
  status <- file.path(dir, "status")
  line <- sprintf(paste0("corvath_run(inputs$links, inputs$priors, nsweeps = %.0f, ",
                         "thin = 100, chains = 2, seed = 6, checkpoint = file)"),
                  nsweeps)
  child <- start_run_child(inputs, c(
    # No checkpoint is due before the interrupt: the interrupt writes it.
    "options(corvath.checkpoint_every = 1000, corvath.segment_seconds = 0.05)",
    sprintf("writeLines('started', %s)", deparse(status)),
    sprintf("outcome <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')",
            line),
    sprintf("writeLines(outcome, %s)", deparse(status))
  ), dir)
  on.exit(child$kill(), add = TRUE)
  expect_true(wait_for(function() file.exists(status), 30))
  # Interrupted at a random point of the first chain's sampling, however
  # busy the machine is.
  wait_for_cpu(child, stats::runif(1, 0.6, 1.2))
  child$interrupt()
  expect_true(wait_for(function() !child$is_alive(), 20))
  expect_identical(readLines(status), "interrupted")
  expect_match(paste(readLines(file.path(dir, "out.txt")), collapse = "\n"),
               "Interrupted: the run is saved in .*corvath_resume")

  saved <- corvath:::read_checkpoint(file)
  done <- vapply(saved$chains, function(ch) ch$done, numeric(1))
  expect_gt(done[[1]], 0)
  expect_lt(sum(done), 2 * nsweeps)
  resumed <- corvath_resume(file)
  uninterrupted <- eval(parse(text = line))
  expect_identical(without_seconds(resumed), without_seconds(uninterrupted))
})
