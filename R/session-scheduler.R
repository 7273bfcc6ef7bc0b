# Session side of corvath_run() and corvath_resume(): the round scheduler that
# runs in the user's session. It keeps up to one round per worker in flight on
# the user's future plan (the backend), folds each returned round into its
# chain's record, writes checkpoints when due, and reports failed chains.
# What a worker does with a round is in worker-round.R.


#' Chains in parallel, progress and checkpoints
#'
#' How [corvath_run()] runs its chains, reports progress and saves its work,
#' and the options that tune it.
#'
#' @section Where the chains run:
#' Each chain is handed to the current [future::plan()]: `plan(sequential)`
#' (the default, also used when the future package is not installed) runs
#' the chains one after the other in the R session itself;
#' `plan(multisession)` runs them in background R sessions on this machine;
#' `plan(cluster, workers = c("n1", "n2"))` on other machines; a scheduler
#' backend such as future.batchtools on the nodes of a cluster. A chain's
#' result depends only on the seed and its chain number, so every plan gives
#' an `identical()` result.
#'
#' Workers load corvath by name. A remote machine (or cluster node) needs R
#' with corvath installed, in a version that gives the same bits (the same
#' package version), and progressr if progress is to be reported from it.
#' Nothing is read or written on the workers' disks: the inputs travel with
#' each piece of work and the results come back to the session that started
#' the run, which alone writes the checkpoint. Each worker prepares the model
#' once per run (it costs about one sweep) and keeps it while it runs the
#' run's chains.
#'
#' @section Segments and rounds:
#' A chain runs as a sequence of native calls of about
#' `getOption("corvath.segment_seconds", 0.5)` seconds each, sized from the
#' measured speed of the previous calls (the first from the time the model
#' took to prepare). A chain is sent to the plan in rounds of about
#' `checkpoint_every` seconds; when a round comes back its traces are stored
#' in the session, the chain goes out again for its next round, and the
#' checkpoint (if any) is written when it is due. Chains do not wait for each
#' other between rounds. If the session dies, its workers stop: a worker on
#' the same machine after its current segment, a remote one at the end of its
#' round.
#'
#' @section Progress:
#' Progress (sweeps done, chains done, time left) is signalled through the
#' progressr package, from the workers too, and shown with the handlers the
#' user chose with [progressr::handlers()]. With `progress = NA` (the
#' default, from `getOption("corvath.progress", NA)`) progress is signalled
#' for the user's own [progressr::with_progress()] or global handlers, and
#' shown as well in an interactive session that has no global handler (in a
#' non-interactive session progressr stays quiet unless its option
#' `progressr.enable` is `TRUE`). `TRUE` shows it in every session, `FALSE`
#' signals nothing. Progress is never printed by [corvath()].
#'
#' @section Checkpoints:
#' With `checkpoint = "run.rds"` the run saves everything needed to continue
#' it (the inputs and settings, every chain's sampler state and random stream,
#' the sweeps done and the traces kept so far) every `checkpoint_every`
#' seconds (`getOption("corvath.checkpoint_every", 30)`; less often when
#' writing the file takes more than 2% of that time), after a Ctrl-C, and at
#' the end. The file is first written under a temporary name in the same
#' directory and then renamed over the old one, so the file under the given
#' name is always a complete checkpoint; it ends in a format tag and an MD5
#' checksum of its contents, and [corvath_resume()] refuses, with an error
#' of class `"corvath_checkpoint_error"`, a file that is truncated, damaged
#' or not a checkpoint. After a crash, a `kill -9` or a Ctrl-C,
#' `corvath_resume("run.rds")` finishes the run and returns the result the
#' uninterrupted run would have given (`identical()` apart from the
#' timings). Work done after the last checkpoint is run again. The directory
#' must exist when the run starts; a write that fails later (a full disk,
#' say) gives a warning of class `"corvath_checkpoint_warning"`, the run goes
#' on, and the next write tries again.
#'
#' @section Interrupts and failures:
#' A Ctrl-C stops the run within a moment: running rounds are cancelled (on
#' workers that can be interrupted; a round on a remote machine ends on its
#' own, within `checkpoint_every` seconds), the checkpoint is written, and
#' the interrupt is passed on. A chain that fails (a sampling error, or a
#' worker that dies) is reported in a warning of class
#' `"corvath_chain_failure"` with its chain number and the error's own class
#' and message; the other chains run on and are returned, and the failed
#' chain keeps its sweeps up to its last completed round with a
#' `"corvath_chain_error"` in its `error` element (and in the checkpoint),
#' whose `parent` is the condition that stopped it. [corvath_resume()] runs
#' failed chains again from that point. When every chain fails, the run ends
#' with an error of class `"corvath_chain_error"`.
#'
#' @name corvath_chains
#' @aliases corvath-chains
#' @seealso [corvath_run()], [corvath_resume()]
#' @examples
#' \dontrun{
#' future::plan(future::multisession, workers = 4)
#' fit <- corvath_run(links, priors, nsweeps = 20000, chains = 4, seed = 1,
#'                    checkpoint = "run.rds")
#' # after a crash:
#' fit <- corvath_resume("run.rds")
#' }
#' @md
NULL

# Runs the chains of `job` (see corvath_run()) and returns one list per chain:
# chain, state, classes, weights, counts, kept, seconds, error.
run_chains <- function(job, checkpoint = NULL,
                       checkpoint_every = getOption("corvath.checkpoint_every", 30),
                       progress = getOption("corvath.progress", NA)) {
  run <- list(job = job, chains = lapply(seq_len(job$chains), new_chain_record,
                                           job = job))
  drive_chains(run, checkpoint, checkpoint_every, progress)
}

# What the session holds of chain k while it runs: environments, so that a
# round's traces are written into the kept matrices in place.
new_chain_record <- function(k, job) {
  from <- if (is.null(job$starts[[k]])) 0 else job$starts[[k]]$sweeps
  kept <- kept_sweep_numbers(from, job$nsweeps, job$burnin, job$thin)
  n_items <- ncol(job$priors)
  rec <- new.env(parent = emptyenv())
  rec$chain <- k
  rec$state <- job$starts[[k]]
  rec$rng <- job$rng[[k]]
  rec$init <- job$init[[k]]
  rec$kept <- kept
  rec$filled <- 0
  # The traces are made when the first round comes back; a round that brings
  # a whole trace in one block hands it over as it is, without a copy.
  rec$n_items <- n_items
  rec$classes <- NULL
  rec$weights <- NULL
  rec$counts <- if ("counts" %in% job$keep) {
    matrix(0L, nrow(job$priors), n_items)
  }
  rec$done <- 0
  rec$seconds <- 0
  rec$rate <- NA_real_
  rec$error <- NULL
  rec$empty_rounds <- 0
  rec
}

# Rounds in a row that may come back with no sweep (and no error) before the
# chain is failed rather than sent out again.
max_empty_rounds <- 3L

chain_finished <- function(rec, job) rec$done >= job$nsweeps

# The loop of a run: keeps up to one round per worker in flight, takes each
# round back as it ends, writes the checkpoint when due. `run` is
# list(job, chains = chain records); the records are updated in place.
drive_chains <- function(run, checkpoint, checkpoint_every, progress) {
  job <- run$job
  records <- run$chains
  checkpoint_every <- check_checkpoint_every(checkpoint_every)
  progress <- check_progress(progress)
  backend <- chain_backend()
  key <- new_run_key()
  fault <- getOption("corvath.fault")
  if (!is.null(fault)) fault$main_pid <- Sys.getpid()
  # Rounds end every checkpoint_every seconds, with or without a checkpoint,
  # so that a worker whose session is gone stops within a round.
  round_seconds <- checkpoint_every
  segment_seconds <- getOption("corvath.segment_seconds", 0.5)
  saver <- checkpoint_saver(checkpoint, checkpoint_every)

  active <- list()
  on.exit({
    backend$cancel(active)
    forget_model(key)
  }, add = TRUE)

  to_run <- function() {
    waiting <- vapply(records, function(rec) {
      is.null(rec$error) && !chain_finished(rec, job) &&
        is.null(active[[as.character(rec$chain)]])
    }, logical(1))
    which(waiting)
  }
  sweeps_left <- function() {
    sum(vapply(records, function(rec) {
      if (is.null(rec$error)) job$nsweeps - rec$done else 0
    }, numeric(1)))
  }
  total <- sweeps_left()
  started <- elapsed_now()

  # Returns the interrupt that ended the loop, or NULL.
  loop <- function(report) {
    launch <- function() {
      for (k in to_run()) {
        if (length(active) >= backend$workers) break
        task <- chain_task(records[[k]], job, key, round_seconds,
                           segment_seconds, report, fault)
        active[[as.character(k)]] <<- backend$launch(task)
      }
    }
    repeat {
      launch()
      if (!length(active)) return(NULL)
      took <- FALSE
      for (name in names(active)) {
        if (!backend$resolved(active[[name]])) next
        out <- backend$value(active[[name]], as.integer(name))
        active[[name]] <<- NULL
        # A Ctrl-C waits for the record to be whole again.
        suspendInterrupts(absorb_round(records[[as.integer(name)]], out, job))
        took <- TRUE
        if (isTRUE(out$interrupted)) return(out$interrupted_by)
      }
      if (took) {
        # Workers get their next rounds before the session writes.
        if (backend$parallel) launch()
        saver$save(run)
        if (!is.null(report)) {
          report(amount = 0, message = progress_message(records, job, total,
                                                        sweeps_left(), started))
        }
      } else {
        Sys.sleep(0.02)
      }
    }
  }

  interrupted <- tryCatch(
    with_chain_progress(progress, total, loop),
    interrupt = function(e) e
  )
  if (!is.null(interrupted)) {
    # Rounds still out are cancelled; their chains keep their last round.
    backend$cancel(active)
    active <- list()
    saved <- saver$save(run, force = TRUE)
    pass_on_interrupt(interrupted, if (saved) checkpoint)
  }
  saver$save(run, force = TRUE)
  report_failures(records)
  lapply(records, chain_result, job = job)
}

# One round of work for chain `rec`, as sent to a worker.
chain_task <- function(rec, job, key, round_seconds, segment_seconds, report,
                       fault) {
  list(
    chain = rec$chain, key = key, links = job$links, priors = job$priors,
    state = rec$state, rng = rec$rng, init = rec$init,
    done = rec$done, nsweeps = job$nsweeps,
    burnin = job$burnin, thin = job$thin,
    keep_classes = "classes" %in% job$keep,
    keep_weights = "weights" %in% job$keep,
    counts = rec$counts, rate = rec$rate,
    round_seconds = round_seconds, segment_seconds = segment_seconds,
    report = report, fault = fault,
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
}


# Folds a finished round into the chain's record. A round without a state
# (its worker died, or the chain could not start) changes only the error.
absorb_round <- function(rec, out, job) {
  if (!is.null(out$state)) {
    now_kept <- sum(rec$kept <= out$state$sweeps)
    cols <- rec$filled + seq_len(now_kept - rec$filled)
    for (what in intersect(c("classes", "weights"), job$keep)) {
      if (!length(cols)) next
      blocks <- out[[what]]
      width <- trace_width(blocks)
      if (is.na(width) || width != length(cols)) {
        raise_error("corvath_worker_error", sprintf(
          "chain %d returned %d kept sweeps where %d were due: its worker runs another version of corvath",
          rec$chain, if (is.na(width)) 0L else width, length(cols)),
          chain = rec$chain)
      }
      if (rec$filled == 0 && length(blocks) == 1L && width == length(rec$kept)) {
        rec[[what]] <- blocks[[1L]]
        next
      }
      # Taken out of the record while written to, so that it is not copied.
      trace <- rec[[what]]
      rec[[what]] <- NULL
      if (is.null(trace)) trace <- unfilled_trace(what, rec$n_items, length(rec$kept))
      at <- rec$filled
      for (block in blocks) {
        trace[, at + seq_len(ncol(block))] <- block
        at <- at + ncol(block)
      }
      rec[[what]] <- trace
    }
    rec$filled <- now_kept
    rec$state <- out$state
    if (!is.null(rec$counts)) rec$counts <- out$counts
    rec$done <- rec$done + out$sweeps
  }
  rec$seconds <- rec$seconds + out$seconds
  if (is.finite(out$rate)) rec$rate <- out$rate
  if (!is.null(out$error)) {
    rec$error <- if (inherits(out$error, "corvath_chain_error")) out$error else
      chain_error(rec$chain, out$error)
  }
  # Every round runs at least one segment, so an empty one means the worker
  # lost the chain's work; it is retried a few times, never endlessly.
  empty <- is.null(out$error) && !isTRUE(out$interrupted) && out$sweeps == 0 &&
    !chain_finished(rec, job)
  rec$empty_rounds <- if (empty) rec$empty_rounds + 1L else 0L
  if (rec$empty_rounds >= max_empty_rounds) {
    rec$error <- chain_error(rec$chain, NULL, sprintf(
      "%d rounds in a row came back with no sweep done", rec$empty_rounds))
  }
  invisible(rec)
}

# The kept sweeps in a round's blocks of one trace (a list of matrices, one
# per segment); NA when it is not such a list.
trace_width <- function(blocks) {
  if (!is.list(blocks)) return(NA_integer_)
  sum(vapply(blocks, function(b) if (is.matrix(b)) ncol(b) else NA_integer_, integer(1)))
}

# A trace none of whose kept sweeps has come back yet.
unfilled_trace <- function(what, n_items, n_kept) {
  matrix(if (what == "classes") NA_integer_ else NA_real_, n_items, n_kept)
}

# A chain record as run_chains() returns it; a failed chain keeps the sweeps
# of its completed rounds.
chain_result <- function(rec, job) {
  keep <- seq_len(rec$filled)
  cut <- function(what) {
    if (!what %in% job$keep) return(NULL)
    m <- rec[[what]]
    if (is.null(m)) return(unfilled_trace(what, rec$n_items, rec$filled))
    if (rec$filled == ncol(m)) m else m[, keep, drop = FALSE]
  }
  list(chain = rec$chain, state = rec$state, classes = cut("classes"),
       weights = cut("weights"), counts = rec$counts,
       kept = rec$kept[keep], seconds = rec$seconds, error = rec$error)
}

report_failures <- function(records) {
  failed <- Filter(function(rec) !is.null(rec$error), records)
  if (!length(failed)) return(invisible())
  lines <- vapply(failed, function(rec) {
    cause <- chain_cause(rec$error)
    sprintf("chain %d failed with %s: %s", rec$chain,
            class(cause)[1L], conditionMessage(cause))
  }, character(1))
  if (length(failed) == length(records)) {
    errors <- lapply(failed, function(rec) rec$error)
    raise_error("corvath_chain_error",
                paste(c("every chain failed:", lines), collapse = "\n  "),
                chain = vapply(failed, function(rec) as.integer(rec$chain), integer(1)),
                parent = chain_cause(errors[[1L]]), errors = errors)
  }
  for (line in lines) {
    raise_warning("corvath_chain_failure", paste0(line, "; the other chains are kept"))
  }
}

# Ends the run after a Ctrl-C: the interrupt goes on to the caller's handlers,
# and without one the session returns to its prompt as after any interrupt.
pass_on_interrupt <- function(condition, checkpoint) {
  if (!is.null(checkpoint)) {
    raise_message("corvath_checkpoint_message", sprintf(
      "Interrupted: the run is saved in %s; continue it with corvath_resume(%s).",
      checkpoint, deparse(checkpoint)), file = checkpoint)
  }
  signalCondition(condition)
  invokeRestart("abort")
}

# A failure planted for tests through options(corvath.fault =

# What a round that could not be evaluated failed with: a worker that cannot
# load corvath is a "corvath_worker_error" (with the backend's error as its
# parent), anything else (a worker that died, say) the backend's own error.
worker_failure <- function(e) {
  e <- plain_condition(e)
  text <- conditionMessage(e)
  if (inherits(e, "packageNotFoundError") ||
      grepl("corvath", text, fixed = TRUE) && grepl("no package called", text)) {
    return(corvath_condition("corvath_worker_error", paste(
      "a worker cannot load corvath; install the same version of corvath",
      "where the plan's workers run:", text), parent = e))
  }
  e
}

# ---- Where the rounds run -------------------------------------------------

# The current future plan, or the session itself when the plan is sequential
# or the future package is not installed. Both offer launch(), resolved(),
# value() and cancel() on the handles of rounds.
chain_backend <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      inherits(future::plan("next"), "sequential")) {
    return(list(
      workers = 1, parallel = FALSE,
      launch = function(task) chain_round(task),
      resolved = function(handle) TRUE,
      value = function(handle, chain) handle,
      cancel = function(handles) invisible()
    ))
  }
  list(
    workers = future::nbrOfWorkers(), parallel = TRUE,
    launch = function(task) {
      # A round carries the inputs, however large: the worker needs them.
      old <- options(future.globals.maxSize = Inf)
      on.exit(options(old))
      future::future(quote(chain_round(task)), substitute = FALSE,
                     globals = list(task = task, chain_round = chain_round),
                     packages = "corvath", seed = FALSE,
                     label = sprintf("corvath chain %d", task$chain))
    },
    resolved = function(handle) future::resolved(handle),
    # A round that could not be evaluated (its worker died, say) fails its
    # chain; rounds report their own errors as values.
    value = function(handle, chain) {
      tryCatch(future::value(handle), error = function(e) {
        list(chain = chain, state = NULL, counts = NULL, classes = NULL,
             weights = NULL, sweeps = 0, seconds = 0, rate = NA_real_,
             error = worker_failure(e), interrupted = FALSE)
      })
    },
    cancel = function(handles) {
      if (!length(handles)) return(invisible())
      future::cancel(handles)
      # Give interrupted workers a moment to stop, so nothing is left running.
      deadline <- elapsed_now() + 2
      while (elapsed_now() < deadline &&
             !all(vapply(handles, function(h) isTRUE(tryCatch(future::resolved(h),
                                                                 error = function(e) TRUE)),
                         logical(1)))) {
        Sys.sleep(0.05)
      }
      invisible()
    }
  )
}

