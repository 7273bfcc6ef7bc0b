# run_chains(): the chains of a run on the user's future plan, each cut into
# short native calls (segments) so that progress, interrupts and checkpoints
# have natural points. A segment boundary changes no bit of a chain.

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
#' chain keeps its sweeps up to its last completed round with the condition
#' in its `error` element (and in the checkpoint). [corvath_resume()] runs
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
  rec$classes <- if ("classes" %in% job$keep) {
    matrix(NA_integer_, n_items, length(kept))
  }
  rec$weights <- if ("weights" %in% job$keep) {
    matrix(NA_real_, n_items, length(kept))
  }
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
  lapply(records, chain_result)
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

# Runs one round of a chain: segments of about task$segment_seconds until the
# chain is done or task$round_seconds have passed. Runs in the worker. A
# failure or an interrupt ends the round with the segments completed so far,
# and the condition.
chain_round <- function(task) {
  started <- elapsed_now()
  if (planted_empty_round(task$fault, task$chain, task$done)) {
    return(list(chain = task$chain, state = task$state, counts = task$counts,
                classes = NULL, weights = NULL, sweeps = 0, seconds = 0,
                rate = task$rate, error = NULL, interrupted = FALSE))
  }
  # What the round has done: the latest state and counts, the trace blocks of
  # its segments and their sweeps. Only the latest state and counts are kept,
  # so a round holds one J x I counts matrix however many segments it runs.
  done <- list(state = task$state, counts = task$counts, blocks = list(),
               sweeps = 0)
  native_seconds <- 0
  rate <- task$rate
  ending <- NULL

  ending <- tryCatch({
    made <- elapsed_now()
    model <- cached_model(task$key, task$links, task$priors)
    if (is.na(rate)) rate <- first_rate(elapsed_now() - made, task$priors)
    if (is.null(done$state)) {
      done$state <- native_chain_start(model, task$rng, task$init)
    }
    previous <- 0
    # The round's clock starts with its sweeps, so that however long the model
    # took to prepare, every round runs at least one segment.
    sweeping <- elapsed_now()
    repeat {
      left <- task$nsweeps - task$done - done$sweeps
      if (left <= 0) break
      if (done$sweeps > 0 &&
          (elapsed_now() - sweeping >= task$round_seconds ||
           session_gone(task$session))) break
      inject_fault(task$fault, task$chain, task$done + done$sweeps)
      n <- segment_size(rate, task$segment_seconds, left, previous)
      n <- min(n, sweeps_to_fault(task$fault, task$chain, task$done + done$sweeps))
      at <- elapsed_now()
      # The round's own counts, from its second segment on, are added to in
      # place: a new J x I matrix per segment would leave R's collector
      # garbage of that size every few seconds.
      out <- native_chain_sweeps(model, done$state, n, task$burnin, task$thin,
                                 task$keep_classes, task$keep_weights,
                                 done$counts,
                                 counts_in_place = length(done$blocks) > 0L)
      took <- elapsed_now() - at
      # One assignment records the whole segment, so an interrupt leaves
      # either all of it or none.
      done <- list(state = out$state, counts = out$counts,
                   blocks = c(done$blocks,
                              list(list(classes = out$classes, weights = out$weights))),
                   sweeps = done$sweeps + n)
      out <- NULL
      native_seconds <- native_seconds + took
      if (native_seconds > 0) rate <- done$sweeps / native_seconds
      previous <- n
      if (!is.null(task$report)) {
        task$report(amount = n, message = sprintf("chain %d", task$chain))
      }
    }
    NULL
  }, error = function(e) e, interrupt = function(e) e)

  list(
    chain = task$chain,
    state = done$state,
    counts = done$counts,
    classes = bind_columns(done$blocks, "classes"),
    weights = bind_columns(done$blocks, "weights"),
    sweeps = done$sweeps,
    seconds = elapsed_now() - started,
    rate = rate,
    error = if (inherits(ending, "error")) plain_condition(ending),
    interrupted = inherits(ending, "interrupt"),
    interrupted_by = if (inherits(ending, "interrupt")) ending
  )
}

bind_columns <- function(segments, what) {
  blocks <- lapply(segments, function(s) s[[what]])
  if (!length(blocks) || is.null(blocks[[1L]])) return(NULL)
  if (length(blocks) == 1L) blocks[[1L]] else do.call(cbind, blocks)
}

# Sweeps per second before any has been timed: preparing the model costs
# about one sweep; failing a usable time, a rough 50 ns + 5 ns per class per
# visit.
first_rate <- function(model_seconds, priors) {
  if (model_seconds > 1e-4) return(1 / model_seconds)
  1 / (ncol(priors) * (50e-9 + 5e-9 * nrow(priors)))
}

# Sweeps for the next segment: about `seconds` of work at `rate`, growing at
# most fourfold from one segment to the next (the first is a quarter), at
# least one, at most what is left.
segment_size <- function(rate, seconds, left, previous) {
  n <- floor(rate * seconds)
  n <- if (previous > 0) min(n, 4 * previous) else floor(n / 4)
  max(1, min(n, left))
}

# Folds a finished round into the chain's record. A round without a state
# (its worker died, or the chain could not start) changes only the error.
absorb_round <- function(rec, out, job) {
  if (!is.null(out$state)) {
    now_kept <- sum(rec$kept <= out$state$sweeps)
    cols <- rec$filled + seq_len(now_kept - rec$filled)
    for (what in c("classes", "weights")) {
      block <- out[[what]]
      if (is.null(rec[[what]]) || !length(cols)) next
      if (is.null(block) || ncol(block) != length(cols)) {
        stop(sprintf("chain %d returned %d kept sweeps where %d were due",
                     rec$chain, if (is.null(block)) 0L else ncol(block),
                     length(cols)), call. = FALSE)
      }
      # Taken out of the record while written to, so that it is not copied.
      trace <- rec[[what]]
      rec[[what]] <- NULL
      trace[, cols] <- block
      rec[[what]] <- trace
    }
    rec$filled <- now_kept
    rec$state <- out$state
    if (!is.null(rec$counts)) rec$counts <- out$counts
    rec$done <- rec$done + out$sweeps
  }
  rec$seconds <- rec$seconds + out$seconds
  if (is.finite(out$rate)) rec$rate <- out$rate
  if (!is.null(out$error)) rec$error <- out$error
  # Every round runs at least one segment, so an empty one means the worker
  # lost the chain's work; it is retried a few times, never endlessly.
  empty <- is.null(out$error) && !isTRUE(out$interrupted) && out$sweeps == 0 &&
    !chain_finished(rec, job)
  rec$empty_rounds <- if (empty) rec$empty_rounds + 1L else 0L
  if (rec$empty_rounds >= max_empty_rounds) {
    rec$error <- structure(
      class = c("corvath_chain_error", "corvath_error", "error", "condition"),
      list(message = sprintf("chain %d: %d rounds in a row came back with no sweep done",
                             rec$chain, rec$empty_rounds),
           call = NULL, chain = rec$chain)
    )
  }
  invisible(rec)
}

# A chain record as run_chains() returns it; a failed chain keeps the sweeps
# of its completed rounds.
chain_result <- function(rec) {
  keep <- seq_len(rec$filled)
  cut <- function(m) {
    if (is.null(m) || rec$filled == ncol(m)) m else m[, keep, drop = FALSE]
  }
  list(chain = rec$chain, state = rec$state, classes = cut(rec$classes),
       weights = cut(rec$weights), counts = rec$counts,
       kept = rec$kept[keep], seconds = rec$seconds, error = rec$error)
}

# A condition with the original's class, message and call and nothing else,
# so that it can be stored without the objects it may point to.
plain_condition <- function(e) {
  structure(class = class(e),
            list(message = conditionMessage(e), call = conditionCall(e)))
}

report_failures <- function(records) {
  failed <- Filter(function(rec) !is.null(rec$error), records)
  if (!length(failed)) return(invisible())
  lines <- vapply(failed, function(rec) {
    sprintf("chain %d failed with %s: %s", rec$chain,
            class(rec$error)[1L], conditionMessage(rec$error))
  }, character(1))
  if (length(failed) == length(records)) {
    stop(structure(
      class = c("corvath_chain_error", "error", "condition"),
      list(message = paste(c("every chain failed:", lines), collapse = "\n  "),
           call = NULL, errors = lapply(failed, function(rec) rec$error))
    ))
  }
  for (line in lines) {
    warning(structure(
      class = c("corvath_chain_failure", "warning", "condition"),
      list(message = paste0(line, "; the other chains are kept"), call = NULL)
    ))
  }
}

# Ends the run after a Ctrl-C: the interrupt goes on to the caller's handlers,
# and without one the session returns to its prompt as after any interrupt.
pass_on_interrupt <- function(condition, checkpoint) {
  if (!is.null(checkpoint)) {
    message(sprintf("Interrupted: the run is saved in %s; continue it with corvath_resume(%s).",
                    checkpoint, deparse(checkpoint)))
  }
  signalCondition(condition)
  invokeRestart("abort")
}

# A failure planted for tests through options(corvath.fault =
# list(chain, after, action)): chain `chain` fails once it has run `after`
# sweeps, with an error ("error") or by killing its worker ("exit"; never the
# session that started the run); see also planted_empty_round().
inject_fault <- function(fault, chain, done) {
  if (is.null(fault) || fault$chain != chain || done < fault$after ||
      identical(fault$action, "empty")) return()
  if (identical(fault$action, "exit") && Sys.getpid() != fault$main_pid) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(10)
  }
  stop(structure(class = c("corvath_planted_fault", "error", "condition"),
                 list(message = sprintf("planted fault after sweep %s", format(done)),
                      call = NULL)))
}

native_model <- function(links, priors) {
  .Call("corvath_model", links, priors, PACKAGE = "corvath")
}
native_chain_start <- function(model, rng, init) {
  .Call("corvath_chain_start", model, rng, init, PACKAGE = "corvath")
}
# `counts_in_place = TRUE` lets the native code add to `counts` itself, which
# is only right for a matrix that nothing else refers to: one that an earlier
# call of the same round returned.
native_chain_sweeps <- function(model, state, nsweeps, burnin, thin, keep_classes,
                                keep_weights, counts, counts_in_place = FALSE) {
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), keep_classes, keep_weights, counts, counts_in_place,
        PACKAGE = "corvath")
}

# Whether the session that started the run has ended, as far as a worker on
# the same machine can tell. Only positive evidence counts: "no such process"
# from a signal. A process of another user, another host or a platform
# without signals is "cannot tell", and the round then runs to its end.
session_gone <- function(session, process_state = native_process_state) {
  if (session$pid == Sys.getpid() ||
      !identical(session$host, Sys.info()[["nodename"]])) {
    return(FALSE)
  }
  isFALSE(process_state(session$pid))
}

# TRUE when process `pid` exists, FALSE when it does not, NA when that cannot
# be told.
native_process_state <- function(pid) {
  .Call("corvath_process_state", as.integer(pid), PACKAGE = "corvath")
}

# action "empty": every round of the chain from `after` sweeps on comes back
# with no sweep done, as from a worker that lost the chain's work.
planted_empty_round <- function(fault, chain, done) {
  !is.null(fault) && identical(fault$action, "empty") && fault$chain == chain &&
    done >= fault$after
}

sweeps_to_fault <- function(fault, chain, done) {
  if (is.null(fault) || fault$chain != chain || done >= fault$after) Inf
  else fault$after - done
}

elapsed_now <- function() proc.time()[["elapsed"]]

check_checkpoint_every <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
    input_error("checkpoint_every", "must be a positive number of seconds.")
  }
  as.double(x)
}

check_progress <- function(x) {
  if (!is.logical(x) || length(x) != 1L) {
    input_error("progress", "must be TRUE, FALSE or NA.")
  }
  x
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
             error = plain_condition(e), interrupted = FALSE)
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

# ---- The model, once per worker and run ------------------------------------

model_cache <- new.env(parent = emptyenv())

new_run_key <- function() {
  model_cache$runs <- (if (is.null(model_cache$runs)) 0 else model_cache$runs) + 1
  paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), model_cache$runs)
}

cached_model <- function(key, links, priors) {
  if (!identical(model_cache$key, key)) {
    model_cache$model <- NULL
    model_cache$model <- native_model(links, priors)
    model_cache$key <- key
  }
  model_cache$model
}

forget_model <- function(key) {
  if (identical(model_cache$key, key)) {
    model_cache$model <- NULL
    model_cache$key <- NULL
  }
}

# ---- Progress --------------------------------------------------------------

# Calls loop(report) with `report` a progressr progressor over `total` sweeps,
# or NULL when progress is off or progressr is not installed.
with_chain_progress <- function(progress, total, loop) {
  if (isFALSE(progress) || !requireNamespace("progressr", quietly = TRUE)) {
    return(loop(NULL))
  }
  show <- isTRUE(progress) ||
    (interactive() && !isTRUE(progressr::handlers(global = NA)))
  run <- function() {
    report <- progressr::progressor(steps = total,
                                    enable = show || getOption("progressr.enable", TRUE))
    loop(report)
  }
  if (show) progressr::with_progress(run(), enable = TRUE) else run()
}

progress_message <- function(records, job, total, left, started) {
  done <- sum(vapply(records, function(rec) chain_finished(rec, job), logical(1)))
  ran <- total - left
  eta <- if (ran > 0 && left > 0) {
    sprintf(", about %s left", format_seconds((elapsed_now() - started) * left / ran))
  } else ""
  sprintf("%d of %d chains done%s", done, length(records), eta)
}

format_seconds <- function(s) {
  if (s < 90) sprintf("%.0f s", s) else if (s < 5400) sprintf("%.0f min", s / 60)
  else sprintf("%.1f h", s / 3600)
}
