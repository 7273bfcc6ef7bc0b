# Chains on future plans, cut into segments and rounds: the result must not
# depend on the plan, the segment sizes or the rounds; failures stay with
# their chain.

test_that("segments and rounds give every bit of one uninterrupted native call", {
  inputs <- chain_inputs(I = 30L, J = 3L)
  settings <- list(
    list(segment = Inf, every = 30, checkpoint = FALSE),   # one call per chain
    list(segment = 1e-5, every = 30, checkpoint = FALSE),  # one sweep per call
    list(segment = 1e-4, every = 1e-3, checkpoint = TRUE)  # many rounds
  )
  for (s in settings) {
    old <- options(corvath.segment_seconds = s$segment,
                   corvath.checkpoint_every = s$every)
    file <- if (s$checkpoint) tempfile(fileext = ".rds")
    fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 257, burnin = 31,
                       thin = 3, chains = 2, seed = 11, checkpoint = file)
    options(old)
    for (k in 1:2) {
      direct <- one_call_chain(inputs, k, 257, 31, 3, seed = 11)
      ch <- fit$chains[[k]]
      info <- sprintf("segments of %g s, chain %d", s$segment, k)
      expect_identical(ch$classes, direct$classes, info = info)
      expect_identical(ch$weights, direct$weights, info = info)
      expect_identical(ch$counts, direct$counts, info = info)
      expect_identical(ch$state, direct$state, info = info)
      expect_identical(ch$kept, seq(32, 257, by = 3), info = info)
      expect_null(ch$error)
    }
    if (!is.null(file)) unlink(file)
  }
})

test_that("counts-only and classes-only runs match the full run", {
  inputs <- chain_inputs(I = 20L, J = 4L)
  old <- options(corvath.segment_seconds = 1e-5)
  on.exit(options(old))
  full <- corvath_run(inputs$links, inputs$priors, nsweeps = 120, burnin = 20,
                      chains = 2, seed = 3)
  for (keep in list("counts", "classes", c("weights", "counts"))) {
    part <- corvath_run(inputs$links, inputs$priors, nsweeps = 120, burnin = 20,
                        chains = 2, seed = 3, keep = keep)
    for (k in 1:2) {
      for (what in c("classes", "weights", "counts")) {
        expected <- if (what %in% keep) full$chains[[k]][[what]]
        expect_identical(part$chains[[k]][[what]], expected,
                         info = paste(keep, collapse = "+"))
      }
      expect_identical(part$chains[[k]]$state, full$chains[[k]]$state)
    }
  }
})

test_that("sequential, multisession and loopback-cluster plans give identical fits", {
  skip_if_not_installed("future")
  skip_on_cran()
  inputs <- chain_inputs(I = 40L, J = 3L)
  run <- function(checkpoint = NULL) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 400, burnin = 50, thin = 2,
                chains = 3, seed = 5, checkpoint = checkpoint)
  }
  old <- options(corvath.segment_seconds = 1e-4, corvath.checkpoint_every = 0.01)
  on.exit(options(old))
  reference <- without_seconds(with_plan(run(), future::sequential))

  # Rounds on the workers, the checkpoint written by this session.
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  multi <- with_plan(run(file), future::multisession, workers = 2)
  expect_identical(without_seconds(multi), reference)
  expect_identical(without_seconds(corvath_resume(file)), reference)

  cluster <- with_plan(run(), future::cluster, workers = c("localhost", "localhost"),
                       rscript_libs = .libPaths())
  expect_identical(without_seconds(cluster), reference)
})

test_that("progress reaches the session from the workers, sweep by sweep", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  skip_on_cran()
  inputs <- chain_inputs(I = 30L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4, progressr.enable = TRUE)
  on.exit(options(old))
  counted <- function(progress) {
    sweeps <- 0
    messages <- character()
    withCallingHandlers(
      corvath_run(inputs$links, inputs$priors, nsweeps = 300, chains = 3, seed = 2),
      progression = function(p) {
        if (identical(p$type, "update")) sweeps <<- sweeps + p$amount
        messages <<- c(messages, p$message)
      }
    )
    list(sweeps = sweeps, messages = messages)
  }
  seen <- with_plan(counted(), future::multisession, workers = 2)
  expect_equal(seen$sweeps, 900)
  expect_true(any(grepl("^chain [123]$", seen$messages)))
  expect_true(any(grepl("^3 of 3 chains done", seen$messages)))

  # progress = FALSE signals nothing.
  options(corvath.progress = FALSE)
  expect_equal(counted()$sweeps, 0)
  options(corvath.progress = NULL)
})

test_that("a script shows progress by progressr's own rules", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("processx")
  skip_on_cran()
  cases <- list(
    list(enable = "TRUE", progress = "NA", shown = TRUE),
    list(enable = "FALSE", progress = "NA", shown = FALSE),
    list(enable = NA, progress = "NA", shown = FALSE),  # progressr's default
    list(enable = "TRUE", progress = "FALSE", shown = FALSE)
  )
  for (case in cases) {
    dir <- local_test_dir("progress-script-")
    child <- start_child(c(
      if (!is.na(case$enable)) sprintf("options(progressr.enable = %s)", case$enable),
      "progressr::handlers(global = TRUE)",
      "progressr::handlers(progressr::handler_debug(interval = 0))",
      "data('corvath_example', package = 'corvath')",
      "ex <- corvath_example",
      sprintf("fit <- corvath_run(ex$links, ex$priors, nsweeps = 50, chains = 2, seed = 1, progress = %s)",
              case$progress),
      "cat('finished\\n')"
    ), dir)
    child$wait(60000)
    out <- readLines(file.path(dir, "out.txt"))
    info <- paste(case$enable, case$progress)
    expect_true("finished" %in% out, info = info)
    expect_identical(any(grepl("update: 100/100", out, fixed = TRUE)), case$shown,
                     info = info)
  }
})

test_that("a chain that fails is named; the other chains are kept", {
  inputs <- chain_inputs(I = 25L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4)
  on.exit(options(old))
  run <- function() {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, chains = 3, seed = 9)
  }
  clean <- run()

  cases <- list(
    list(plan = "sequential", action = "error", class = "corvath_planted_fault",
         message = "corvath_planted_fault: planted fault after sweep 70"),
    # A worker that dies: a worker error, with the future's own error (which
    # names the future) as its parent.
    list(plan = "multisession", action = "exit", class = "corvath_worker_error",
         message = "corvath_worker_error: the worker of chain 2 stopped before its round ended .*Future.*corvath-chain-2")
  )
  for (case in cases) {
    if (case$plan == "multisession") {
      skip_if_not_installed("future")
      skip_on_cran()
    }
    options(corvath.fault = list(chain = 2, after = 70, action = case$action))
    warned <- NULL
    fit <- withCallingHandlers(
      if (case$plan == "sequential") run() else
        with_plan(run(), future::multisession, workers = 2),
      corvath_chain_failure = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      }
    )
    options(corvath.fault = NULL)
    expect_match(warned, paste0("^chain 2 failed with ", case$message), info = case$plan)
    # The chain's error is a chain error whose parent is what stopped it.
    expect_s3_class(fit$chains[[2]]$error, "corvath_chain_error")
    expect_identical(fit$chains[[2]]$error$chain, 2L)
    expect_s3_class(fit$chains[[2]]$error$parent, case$class)
    for (k in c(1, 3)) {
      expect_identical(fit$chains[[k]], clean$chains[[k]], info = case$plan)
    }
    # The failed chain keeps its sweeps up to its last completed round.
    failed <- fit$chains[[2]]
    n <- length(failed$kept)
    expect_identical(failed$kept, clean$chains[[2]]$kept[seq_len(n)])
    expect_identical(failed$classes,
                     clean$chains[[2]]$classes[, seq_len(n), drop = FALSE])
    if (case$plan == "sequential") {
      # The segments stop at the planted fault.
      expect_identical(failed$state$sweeps, 70)
      expect_identical(n, 70L)
    }
  }
})

test_that("a run whose every chain fails is an error that lists them", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  old <- options(corvath.fault = list(chain = 1, after = 5, action = "error"))
  on.exit(options(old))
  expect_error(
    corvath_run(inputs$links, inputs$priors, nsweeps = 50, chains = 1, seed = 1),
    class = "corvath_chain_error",
    regexp = "every chain failed:\n  chain 1 failed with corvath_planted_fault"
  )
})

test_that("a worker stops early only when the session is known to be gone", {
  here <- Sys.info()[["nodename"]]
  other_pid <- Sys.getpid() + 1L
  cases <- list(
    list(state = TRUE, host = here, gone = FALSE),
    list(state = NA, host = here, gone = FALSE),   # e.g. another user's process
    list(state = FALSE, host = here, gone = TRUE),
    list(state = FALSE, host = paste0(here, "-elsewhere"), gone = FALSE)
  )
  for (case in cases) {
    probe <- function(pid) case$state
    expect_identical(
      corvath:::session_gone(list(pid = other_pid, host = case$host), probe),
      case$gone, info = paste(case$state, case$host)
    )
  }
  # The probe itself: this process exists, a reaped child does not.
  expect_true(corvath:::native_process_state(Sys.getpid()))
  skip_on_os("windows")
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", "0"))
  child$wait()
  pid <- child$get_pid()
  rm(child)
  invisible(gc())
  expect_false(corvath:::native_process_state(pid))
})

test_that("every round sweeps, however short the round and long the preparation", {
  inputs <- chain_inputs(I = 5000L, J = 3L)
  # A round whose time is up before it starts (preparing the model took
  # longer than the round) still runs one segment.
  task <- list(
    chain = 1L, transport = corvath:::inputs_transport(inputs$links, inputs$priors,
                                              hash = corvath:::inputs_hash(inputs$links, inputs$priors)),
    size = dim(inputs$priors), state = NULL, rng = corvath:::chain_streams(4, 1)[[1]],
    init = NULL, done = 0, sweeps_to_run = 30, burnin = 0, thin = 1,
    keep_classes = TRUE, keep_weights = FALSE, keep_counts = FALSE, rate = NA_real_,
    round_seconds = 0, segment_seconds = 1e-4, report = NULL, fault = NULL,
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
  out <- corvath:::chain_round(task)
  corvath:::forget_model(task$transport)
  expect_null(out$error)
  expect_gte(out$sweeps, 1)
  # The trace comes back as one block per segment.
  expect_identical(sum(vapply(out$classes, ncol, integer(1))), as.integer(out$sweeps))

  # Rounds far shorter than a segment: the run ends with the plain run's bits.
  old <- options(corvath.segment_seconds = 1e-3)
  on.exit(options(old))
  plain <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2, seed = 4)
  short <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2, seed = 4,
                       checkpoint_every = 1e-9)
  expect_identical(short$chains, plain$chains)
})

test_that("rounds that keep coming back empty fail their chain, not the run", {
  # Segments long enough that a round of no time ends after each one.
  inputs <- chain_inputs(I = 5000L, J = 3L)
  old <- options(corvath.fault = list(chain = 2, after = 10, action = "empty"),
                 corvath.segment_seconds = 1e-3)
  on.exit(options(old))
  warned <- NULL
  fit <- withCallingHandlers(
    corvath_run(inputs$links, inputs$priors, nsweeps = 40, chains = 2, seed = 3,
                checkpoint_every = 1e-9),
    corvath_chain_failure = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }
  )
  expect_s3_class(fit$chains[[2]]$error, c("corvath_chain_error", "corvath_error"))
  expect_match(warned, "chain 2: 3 rounds in a row came back with no sweep done")
  expect_identical(fit$chains[[2]]$state$sweeps, 10)
  expect_identical(fit$chains[[1]]$state$sweeps, 40)
})

test_that("a run ended by an error in the session writes its checkpoint on the way out", {
  skip_if_not_installed("progressr")
  inputs <- chain_inputs(I = 20L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4)
  on.exit(options(old), add = TRUE)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 300, chains = 2, seed = 6, ...)
  }
  clean <- without_seconds_and_call(run())
  file <- local_test_dir("session-error-")
  file <- file.path(file, "run.rds")
  # A progress handler that fails at the session's report of a round taken
  # (the first), once.
  broke <- FALSE
  e <- expect_error(withCallingHandlers(
    run(checkpoint = file, checkpoint_every = 30, progress = TRUE),
    progression = function(p) {
      if (broke || !identical(p$type, "update") ||
          !any(grepl("chains done", p$message))) return()
      broke <<- TRUE
      stop("the handler broke")
    }), "the handler broke")
  expect_false(inherits(e, "corvath_chain_error"))
  saved <- corvath:::read_checkpoint(file)
  expect_gt(sum(vapply(saved$chains, function(ch) ch$done, numeric(1))), 0)
  expect_identical(without_seconds_and_call(corvath_resume(file)), clean)
})

test_that("a checkpoint holds the kept sweeps done, not the columns still to come", {
  inputs <- chain_inputs(I = 15L, J = 3L)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, burnin = 10, thin = 3,
                chains = 2, seed = 12, keep = c("classes", "weights", "counts"), ...)
  }
  clean <- without_seconds_and_call(run())
  file <- file.path(local_test_dir("sampled-"), "run.rds")
  old <- options(corvath.fault = list(chain = 2, after = 100, action = "error"),
                 corvath.segment_seconds = 1e-4)
  on.exit(options(old), add = TRUE)
  withCallingHandlers(run(checkpoint = file, checkpoint_every = 1e-3),
                      corvath_chain_failure = function(w) invokeRestart("muffleWarning"))
  options(corvath.fault = NULL)
  raw <- .Call("corvath_checkpoint_read", file, corvath:::format_version, PACKAGE = "corvath")
  chain <- raw$chains[[2]]
  expect_identical(chain$filled, 30L)  # sweeps 11, 14, ..., 98
  for (what in c("classes", "weights", "sizes")) {
    expect_identical(ncol(chain[[what]]), 30L, label = what)
    expect_false(anyNA(chain[[what]]), label = what)
  }
  expect_identical(ncol(raw$chains[[1]]$classes), 64L)
  expect_identical(without_seconds_and_call(corvath_resume(file, checkpoint = NULL)), clean)

  # A file of an older version, whose traces hold NA in the columns still to
  # come, resumes as well.
  for (what in c("classes", "weights", "sizes")) {
    x <- chain[[what]]
    whole <- matrix(x[NA_integer_], nrow(x), 64L)
    whole[, 1:30] <- x
    raw$chains[[2]][[what]] <- whole
  }
  .Call("corvath_checkpoint_write", raw, file, corvath:::format_version, PACKAGE = "corvath")
  expect_identical(without_seconds_and_call(corvath_resume(file)), clean)
})

test_that("a round that fails mid-way brings the counts of exactly the sweeps it did", {
  inputs <- chain_inputs(I = 300L, J = 3L)
  transport <- corvath:::inputs_transport(inputs$links, inputs$priors,
                                          hash = corvath:::inputs_hash(inputs$links, inputs$priors))
  on.exit(corvath:::forget_model(transport))
  task <- list(
    chain = 1L, transport = transport, size = dim(inputs$priors), state = NULL,
    rng = corvath:::chain_streams(6, 1)[[1]], init = NULL, done = 0,
    sweeps_to_run = 40, burnin = 2, thin = 1, keep_classes = TRUE,
    keep_weights = FALSE, keep_counts = TRUE, rate = NA_real_, round_seconds = 60,
    segment_seconds = 1e-12, report = NULL,
    fault = list(chain = 1L, after = 9, action = "error", main_pid = Sys.getpid()),
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
  out <- corvath:::chain_round(task)
  expect_false(is.null(out$error))
  expect_identical(out$sweeps, 9)
  expect_identical(out$state$sweeps, 9)
  # Every item counted once per kept sweep done, as the class trace says.
  classes <- do.call(cbind, out$classes)
  expect_identical(ncol(classes), 7L)
  expect_identical(out$counts, matrix(vapply(seq_len(300L), function(q) {
    tabulate(classes[q, ], nbins = 3L)
  }, integer(3)), 3L))
})

test_that("a bound on a round's traces ends rounds where the backend's cost allows, and changes no bit", {
  inputs <- chain_inputs(I = 50L, J = 3L)
  # One sweep per segment; sweeps 1, 3, ..., 59 kept, each 50 classes, 50
  # weights and 3 sizes: 612 bytes.
  old <- options(corvath.segment_seconds = 1e-9, corvath.round_trace_bytes = NULL)
  on.exit(options(old), add = TRUE)
  run <- function() {
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, thin = 2, chains = 2, seed = 7,
                keep = c("classes", "weights", "counts"))
  }
  clean <- without_seconds_and_call(run())
  rounds <- 0
  seconds <- 0
  backend <- function() {
    list(
      workers = 1, parallel = TRUE, transport = "inline", scheduler = FALSE,
      shipped_progress = function(report) NULL,
      launch = function(task) {
        rounds <<- rounds + 1
        # The shortest round the backend's cost allows, as the session sent it.
        task$trace_bound[["seconds"]] <- seconds
        corvath:::chain_round(task)
      },
      resolved = function(handle) TRUE,
      value = function(handle, chain) handle,
      cancel = function(handles) invisible()
    )
  }
  real <- asNamespace("corvath")$chain_backend
  swap_chain_backend(backend)
  on.exit(swap_chain_backend(real), add = TRUE)
  cases <- list(
    list(bytes = Inf, seconds = 0, rounds = 2),        # one round per chain
    # Rounds end at sweeps 9, 19, ..., 59 and at the chain's end.
    list(bytes = 5 * 612, seconds = 0, rounds = 14),
    # At sweeps 1, 3, ..., 59 and 60.
    list(bytes = 1, seconds = 0, rounds = 62),
    list(bytes = 1, seconds = Inf, rounds = 2)         # not before the cost allows
  )
  for (case in cases) {
    options(corvath.round_trace_bytes = case$bytes)
    rounds <- 0
    seconds <- case$seconds
    fit <- run()
    info <- paste(case$bytes, case$seconds)
    expect_identical(without_seconds_and_call(fit), clean, info = info)
    expect_identical(rounds, case$rounds, info = info)
  }
  swap_chain_backend(real)
  options(corvath.round_trace_bytes = NULL)

  # The shortest round sent is the one whose fixed cost is the share: the
  # cost measured, or before that the most measured for the backend's kind.
  least <- function(backend) {
    corvath:::round_trace_bound(corvath:::round_sizer(0.5, backend))[["seconds"]]
  }
  expect_identical(least(list(parallel = FALSE)), 0)
  expect_equal(least(list(parallel = TRUE, transport = "inline")), 0.07 / 0.02)
  expect_equal(least(list(parallel = TRUE, transport = "file")), 0.5 / 0.02)
  expect_equal(least(list(parallel = TRUE, transport = "file", scheduler = TRUE)), 3.5 / 0.02)
  sizer <- corvath:::round_sizer(every = 0.5, list(parallel = TRUE), told = TRUE)
  sizer$measured(took = 0.5 + 0.2, round_seconds = 0.5)
  expect_equal(corvath:::round_trace_bound(sizer),
               c(bytes = 256 * 2^20, seconds = 0.2 / 0.02))
})

test_that("rounds run in the session write into the record's traces and nowhere else", {
  inputs <- chain_inputs(I = 30L, J = 3L)
  job <- corvath:::new_job(inputs$links, inputs$priors, sweeps_to_run = 14, burnin = 3,
                           thin = 2, keep = c("classes", "weights", "counts"), chains = 1L,
                           rng = corvath:::chain_streams(3, 1), seed = 3)
  transport <- corvath:::inputs_transport(inputs$links, inputs$priors, hash = job$hash)
  on.exit(corvath:::forget_model(transport), add = TRUE)
  # Rounds of one one-sweep segment (round_seconds = 0), or of every segment
  # up to the chain's end; in the record when `in_session`. `hold` (a round
  # number) keeps the record's traces as they are after that round;
  # `dropped` runs that round once first and throws it away, as a round the
  # session never absorbs; `fault` plants an error.
  run <- function(in_session, round_seconds = 0, hold = 0, dropped = 0, fault = NULL) {
    rec <- corvath:::new_chain_record(1L, job)
    round <- 0
    held <- NULL
    while (is.null(rec$error) && !corvath:::chain_finished(rec, job)) {
      round <- round + 1
      task <- corvath:::new_chain_task(rec, job, corvath:::round_transport(transport, TRUE),
                                       round_seconds, 1e-12, NULL, fault)
      if (in_session) task$record <- rec
      if (round == dropped) corvath:::chain_round(task)
      out <- corvath:::chain_round(task)
      expect_identical(!is.null(out$placed), in_session)
      corvath:::absorb_round(rec, out, job)
      # Sweeps 1 to 3 are burn-in: a round that kept none leaves the
      # traces unmade.
      if (round == 1 && round_seconds == 0) expect_true(corvath:::is_unfilled(rec$classes))
      if (round == hold) {
        held <- list(classes = rec$classes, weights = rec$weights, sizes = rec$sizes)
        held_bytes <- serialize(held, NULL)
      }
    }
    if (!is.null(held)) expect_identical(serialize(held, NULL), held_bytes)
    out <- corvath:::chain_result(rec, job)
    out$seconds <- NULL
    if (!is.null(out$error)) out$error <- conditionMessage(out$error)
    serialize(out, NULL)
  }
  fault <- list(chain = 1L, after = 9, action = "error", main_pid = Sys.getpid())
  cases <- list(
    list(round_seconds = 0),
    list(round_seconds = 0, hold = 6),
    list(round_seconds = 0, hold = 13),
    list(round_seconds = 0, dropped = 5),
    list(round_seconds = 1e9),
    list(round_seconds = 1e9, dropped = 1),
    list(round_seconds = 0, fault = fault, hold = 7),
    list(round_seconds = 1e9, fault = fault)
  )
  for (case in cases) {
    info <- paste(names(case), case, collapse = " ")
    blocks <- do.call(run, c(list(in_session = FALSE), case[intersect(names(case), c("round_seconds", "fault"))]))
    expect_identical(do.call(run, c(list(in_session = TRUE), case)), blocks, info = info)
  }
})

test_that("segments grow to hold their own cost within the share, unless their length is set", {
  task <- list(segment_seconds = 0.5, overhead_share = 0.02)
  cases <- list(
    list(cost = Inf, share = 0.02, seconds = 0.5),   # nothing measured yet
    list(cost = 0.001, share = 0.02, seconds = 0.5),  # 2% of 0.05 s: within 0.5 s
    list(cost = 0.1, share = 0.02, seconds = 5),
    list(cost = 0.1, share = 0.1, seconds = 1),
    list(cost = 0.1, share = NULL, seconds = 0.5)     # the user set the length
  )
  for (case in cases) {
    task$overhead_share <- case$share
    expect_equal(corvath:::segment_seconds(task, case$cost), case$seconds,
                 label = paste(case$cost, format(case$share)))
  }

  # The share goes with a round only where the segments' length is left to
  # the run.
  rec <- list(chain = 1L, state = NULL, rng = NULL, init = NULL, done = 0,
              counts = NULL, rate = NA_real_)
  job <- list(priors = matrix(1, 2, 3), sweeps_to_run = 5, burnin = 0, thin = 1,
              keep = "classes")
  make <- function() corvath:::new_chain_task(rec, job, NULL, 1, 0.5, NULL, NULL)
  old <- options(corvath.segment_seconds = NULL, corvath.overhead_share = 0.05)
  on.exit(options(old))
  expect_identical(make()$overhead_share, 0.05)
  options(corvath.segment_seconds = 0.5)
  expect_null(make()$overhead_share)
})
