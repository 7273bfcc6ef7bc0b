# The session side of corvath_run() and corvath_resume(): the loop that keeps
# up to one round per worker in flight on the backend (backends.R), folds
# each returned round into its chain's record, writes checkpoints when due,
# and reports failed chains. Its steps, each a function of the schedule:
# launch (send the chains that wait), collect (take a round back, or give up
# on it), absorb (fold it into the record) and checkpoint (after rounds were
# taken). How long rounds are is rounds.R; what a worker does, worker-round.R.

# The loop of a run. `run` is list(job, chains = chain records); the records
# are updated in place. `lock` is the lock of `checkpoint` when the caller
# holds it already. Returns one list per chain (see chain_result()).
drive_chains <- function(run, checkpoint, checkpoint_every, progress, lock = NULL) {
  checkpoint_every <- check_checkpoint_every(checkpoint_every)
  progress <- check_progress(progress)
  s <- new_schedule(run, checkpoint, checkpoint_every, lock)
  # A run that ends another way than below (an error of the session's own,
  # say) writes its last checkpoint on the way out.
  on.exit(end_schedule(s), add = TRUE)
  interrupted <- tryCatch(
    with_chain_progress(progress, s$total, function(report) run_schedule(s, report)),
    interrupt = function(e) e
  )
  if (!is.null(interrupted)) {
    # Rounds still out are cancelled; their chains keep their last round.
    cancel_rounds(s)
    saved <- s$saver$save(run, force = TRUE)
    s$saved_last <- TRUE
    pass_on_interrupt(interrupted, if (saved) checkpoint)
  }
  s$saver$save(run, force = TRUE)
  s$saved_last <- TRUE
  report_failures(s$records)
  lapply(s$records, chain_result, job = s$job)
}

# What the loop works with, in an environment that its steps update: the job
# and the records, the backend, the checkpoint's saver, the inputs as rounds
# carry them, the rounds' sizer, the rounds in flight (`active`, by chain
# number: the backend's handle, when it was sent, when the session last found
# it running, its number and length), and the signs of life of the rounds
# (how they are given, how often, and when the session last heard one from
# each chain's current round).
new_schedule <- function(run, checkpoint, checkpoint_every, lock) {
  s <- new.env(parent = emptyenv())
  s$run <- run
  s$job <- run$job
  s$records <- run$chains
  s$backend <- chain_backend()
  s$fault <- getOption("corvath.fault")
  if (!is.null(s$fault)) s$fault$main_pid <- Sys.getpid()
  s$segment_seconds <- getOption("corvath.segment_seconds", 0.5)
  s$saver <- checkpoint_saver(checkpoint, checkpoint_every, lock)
  s$transport <- inputs_transport(s$job$links, s$job$priors, s$backend$transport,
                         run_directory(checkpoint, s$backend), s$job$hash, checkpoint)
  # Rounds end every checkpoint_every seconds, with or without a checkpoint,
  # so that a worker whose session is gone stops within a round; longer where
  # the backend's cost per round would be more than a small share of it, but
  # when a checkpoint is written, never more than a few times longer.
  s$rounds <- round_sizer(checkpoint_every, s$backend, told = is.null(checkpoint),
                          cap = if (!is.null(checkpoint)) round_cap * checkpoint_every else Inf)
  s$active <- list()
  s$sent <- logical(length(s$records))
  s$measured <- logical(length(s$records))
  s$saved_last <- FALSE
  s$carried <- 0L
  s$beats <- s$backend$heartbeat
  s$beat_seconds <- getOption("corvath.heartbeat_seconds", 2)
  s$round_ids <- integer(length(s$records))
  s$heard <- rep(NA_real_, length(s$records))
  s$queue_told <- FALSE
  if (isTRUE(s$backend$synchronous)) {
    tell_synchronous(s$backend$plan, sum(vapply(s$records, function(rec) {
      is.null(rec$error) && !chain_finished(rec, s$job)
    }, logical(1))))
  }
  s$shipped <- NULL
  s$poll <- NULL
  s$total <- sweeps_left(s)
  s$started <- elapsed_now()
  s
}

# Cancels what is still out, forgets the run's inputs and their files, and
# gives back the checkpoint's lock.
# Cancels what is still out, writes the last checkpoint unless it was
# written, forgets the run's inputs and their files, and gives back the
# checkpoint's lock.
end_schedule <- function(s) {
  cancel_rounds(s)
  if (!s$saved_last) s$saver$save(s$run, force = TRUE)
  forget_model(s$transport)
  if (!is.null(s$transport$path)) {
    unlink(vapply(seq_along(s$records), state_file, "", transport = s$transport))
    unlink(vapply(seq_along(s$records), heartbeat_file, "", transport = s$transport))
  }
  s$saver$release()
}

cancel_rounds <- function(s) {
  cancel_handles(s, lapply(s$active, `[[`, "handle"))
  s$active <- list()
}

# A backend that cannot cancel a round (its worker is gone) leaves nothing
# to cancel.
cancel_handles <- function(s, handles) {
  tryCatch(s$backend$cancel(handles), error = function(e) invisible())
}

# The chains that wait for a round: not failed, not finished, none in flight.
chains_to_run <- function(s) {
  waiting <- vapply(s$records, function(rec) {
    is.null(rec$error) && !chain_finished(rec, s$job) &&
      is.null(s$active[[as.character(rec$chain)]])
  }, logical(1))
  which(waiting)
}

sweeps_left <- function(s) {
  sum(vapply(s$records, function(rec) {
    if (is.null(rec$error)) s$job$sweeps_to_run - rec$done else 0
  }, numeric(1)))
}

# Runs rounds until every chain is finished or failed. Returns the interrupt
# that ended a round, or NULL.
run_schedule <- function(s, report) {
  s$shipped <- s$backend$shipped_progress(report)
  s$poll <- backoff(s$rounds$seconds)
  repeat {
    # Rounds the backend could not take count as taken: their chains failed.
    took <- launch_rounds(s, report = report)
    if (!length(s$active)) {
      if (took) checkpoint_rounds(s, report)
      if (!took || !length(chains_to_run(s))) return(NULL)
      next
    }
    again <- NULL
    for (name in names(s$active)) {
      k <- as.integer(name)
      out <- collect_round(s, k)
      if (is.null(out)) next
      if (isTRUE(out$needs_inputs)) {
        again <- c(again, k)
        next
      }
      absorb_collected(s, k, out, report)
      took <- TRUE
      if (isTRUE(out$interrupted)) return(out$interrupted_by)
    }
    if (length(again)) took <- launch_rounds(s, again, report) || took
    if (took) checkpoint_rounds(s, report) else s$poll$wait()
  }
}

# Sends rounds while workers are free: first the chains in `again` (whose
# workers asked for the inputs again, and get them), then those that wait.
# A backend that cannot take a round (a node gone, a broken connection) fails
# that chain, the others go on; returns whether one did so.
launch_rounds <- function(s, again = NULL, report = NULL) {
  failed <- FALSE
  for (k in c(again, setdiff(chains_to_run(s), again))) {
    if (length(s$active) >= s$backend$workers) break
    s$round_ids[[k]] <- s$round_ids[[k]] + 1L
    s$heard[[k]] <- NA_real_
    beat <- if (!is.null(s$beats)) {
      list(method = s$beats, seconds = s$beat_seconds, round = s$round_ids[[k]],
           file = if (identical(s$beats, "file")) heartbeat_file(s$transport, k))
    }
    # The inputs go with as many first rounds as there are workers, and then
    # only to a worker that asks for them: once per worker where workers last.
    carry <- k %in% again || !s$sent[k] && s$carried < s$backend$workers
    if (carry && !(k %in% again)) s$carried <- s$carried + 1L
    task <- new_chain_task(s$records[[k]], s$job, round_transport(s$transport, carry),
                           s$rounds$seconds(), s$segment_seconds, s$shipped, s$fault,
                           heartbeat = beat, trace_bound = round_trace_bound(s$rounds))
    task <- file_state(task, s$transport)
    if (isTRUE(s$backend$in_session)) task$record <- s$records[[k]]
    s$sent[k] <- TRUE
    at <- elapsed_now()
    handle <- tryCatch(s$backend$launch(task), error = function(e) e)
    if (inherits(handle, "error")) {
      absorb_collected(s, k, lost_round(k, worker_failure(handle, k)), report)
      failed <- TRUE
      next
    }
    # A round is known to run (or wait) once its launch returns; on a plan
    # that evaluates it in the launch, it ended there.
    s$active[[as.character(k)]] <- list(handle = handle, at = at, looked = elapsed_now(),
                                        id = s$round_ids[[k]],
                                        seconds = task$round_seconds)
  }
  failed
}

# The round of chain k taken back: its result, a lost round when its worker
# gave no sign of life in time or the backend failed to poll or collect it,
# or NULL while it is still running.
collect_round <- function(s, k) {
  name <- as.character(k)
  round <- s$active[[name]]
  looked <- elapsed_now()
  # The backend relays a round's heartbeats while it is asked about it.
  ready <- tryCatch(withCallingHandlers(isTRUE(s$backend$resolved(round$handle)),
                                        corvath_heartbeat = function(c) hear(s, c)),
                    error = function(e) e)
  if (inherits(ready, "error")) {
    cancel_handles(s, list(round$handle))
    out <- lost_round(k, worker_failure(ready, k))
  } else if (!ready) {
    s$active[[name]][["looked"]] <- looked
    listen(s, k, round)
    out <- silent_round(s, k, round, looked)
    if (is.null(out)) return(NULL)
    cancel_handles(s, list(round$handle))
  } else {
    out <- collected_round(tryCatch(s$backend$value(round$handle, k),
                                    error = function(e) lost_round(k, worker_failure(e, k))), k)
    # The round ended between the last look that found it running and this
    # one: the session's own work in between (writing a checkpoint, taking
    # other rounds) is not the backend's, the time it took to collect the
    # round is (its transfer, which grows with the round, is left out by the
    # sizer's fit).
    ended <- round$looked + min(looked - round$looked, s$poll$last()) / 2
    collected <- elapsed_now() - looked
    if (is.null(out$error) && !is.null(out$state)) {
      s$rounds$measured(ended - round$at + collected, out$seconds, first = !s$measured[k])
      s$measured[k] <- TRUE
    }
  }
  s$active[[name]] <- NULL
  out
}

# A heartbeat relayed from the round of a chain: heard now, if it is from the
# chain's current round.
hear <- function(s, c) {
  k <- c$chain
  if (is.numeric(k) && length(k) == 1L && k %in% seq_along(s$records) &&
      identical(c$round, s$round_ids[[k]])) {
    s$heard[[k]] <- elapsed_now()
  }
}

# Whether the round of chain k wrote a heartbeat since the last look; its
# file is read at most every beat.
listen <- function(s, k, round) {
  if (!identical(s$beats, "file") ||
      isTRUE(elapsed_now() - s$heard[[k]] < s$beat_seconds)) {
    return()
  }
  # A warning is not caught on its own: leaving file() at its warning would
  # leave the connection open.
  line <- tryCatch(suppressWarnings(readLines(heartbeat_file(s$transport, k), warn = FALSE)),
                   error = function(e) NULL)
  name <- as.character(k)
  if (length(line) == 1L && startsWith(line, paste0(round$id, " ")) &&
      !identical(line, s$active[[name]][["beat"]])) {
    s$active[[name]][["beat"]] <- line
    s$heard[[k]] <- elapsed_now()
  }
}

# A round that has been silent too long: the lost round that fails its
# chain, or NULL while it may go on. A round that gave a sign of life is
# given the limit of silence from the last one; one that has given none yet
# is waiting in a scheduler's queue (no limit but the queue's own), or
# starting, or on a worker that cannot give signs, which is given the old
# limit (the sizer's timeout) and the round's length on top.
silent_round <- function(s, k, round, now) {
  limit <- getOption("corvath.worker_timeout", 30 * s$beat_seconds)
  last <- s$heard[[k]]
  if (!is.na(last)) {
    if (now - last <= limit) return(NULL)
  } else if (!is.null(s$beats) && isTRUE(s$backend$scheduler)) {
    waited <- now - round$at
    queue <- getOption("corvath.queue_timeout", Inf)
    if (waited > queue) {
      return(lost_round(k, corvath_condition("corvath_worker_error", sprintf(
        "the round of chain %d waited in the queue for more than %s (options(corvath.queue_timeout =) sets the limit)",
        k, format_seconds(queue)))))
    }
    if (!s$queue_told && waited > limit) {
      s$queue_told <- TRUE
      raise_message("corvath_queue_message", sprintf(paste(
        "Chains wait in the scheduler's queue (chain %d for %s); time there",
        "does not count against the limit of %s without a sign of life."),
        k, format_seconds(waited), format_seconds(limit)), chain = k)
    }
    return(NULL)
  } else {
    limit <- s$rounds$timeout()
    if (now - round$at <= limit + round$seconds) return(NULL)
  }
  lost_round(k, corvath_condition("corvath_worker_error", sprintf(
    "the worker of chain %d did not answer within %s (options(corvath.worker_timeout =) sets the limit)",
    k, format_seconds(limit))))
}

# Folds round `out` into chain k's record, and reports its sweeps when the
# worker did not. A round that the record refuses fails the chain.
absorb_collected <- function(s, k, out, report) {
  # A Ctrl-C waits for the record to be whole again.
  suspendInterrupts(tryCatch(absorb_round(s$records[[k]], out, s$job),
                             corvath_error = function(e) {
                               absorb_round(s$records[[k]], lost_round(k, e), s$job)
                             }))
  if (!is.null(report) && !isTRUE(out$reported) && out$sweeps > 0) {
    report(amount = out$sweeps, message = sprintf("chain %d", k))
  }
}

# After rounds were taken: workers get their next rounds before the session
# writes the checkpoint (when due) and reports progress.
checkpoint_rounds <- function(s, report) {
  if (s$backend$parallel) launch_rounds(s)
  s$saver$save(s$run)
  if (!is.null(report)) {
    report(amount = 0, message = progress_message(s$records, s$job, s$total,
                                                  sweeps_left(s), s$started))
  }
  s$poll$reset()
}

# Runs the chains of `job` (see new_job()) and returns one list per chain (see
# chain_result()).
run_chains <- function(job, checkpoint = NULL,
                       checkpoint_every = getOption("corvath.checkpoint_every", 30),
                       progress = getOption("corvath.progress", NA)) {
  run <- list(job = job, chains = lapply(seq_len(job$chains), new_chain_record,
                                           job = job))
  drive_chains(run, checkpoint, checkpoint_every, progress)
}

# Folds a finished round into the chain's record. A round without a state
# (its worker died, or the chain could not start) changes only the error.
absorb_round <- function(rec, out, job) {
  if (!is.null(out$state)) {
    now_kept <- sum(rec$kept <= out$state$sweeps)
    counted_before <- rec$filled
    cols <- rec$filled + seq_len(now_kept - rec$filled)
    # A record resumed from a checkpoint of an older version has no sizes.
    traces <- if (length(cols)) {
      Filter(function(what) !is.null(rec[[what]]), per_sweep(recorded_outputs(job$keep)))
    }
    # Every trace is checked before any is stored, so that a round refused
    # leaves the record as it was.
    # A round run in the session has written its kept sweeps into this
    # record's traces already, past the filled columns.
    placed <- identical(out$placed$record, rec)
    if (placed) traces <- NULL
    for (what in traces) {
      width <- trace_width(out[[what]])
      if (is.na(width) || width != length(cols)) {
        raise_error("corvath_worker_error", sprintf(
          "chain %d returned %d kept sweeps where %d were due: its worker runs another version of corvath",
          rec$chain, if (is.na(width)) 0L else width, length(cols)),
          chain = rec$chain)
      }
    }
    for (what in traces) {
      blocks <- out[[what]]
      if (rec$filled == 0 && length(blocks) == 1L && length(cols) == length(rec$kept)) {
        rec[[what]] <- blocks[[1L]]
        next
      }
      # A trace made here is left unset beyond the columns written: nothing
      # reads a record's trace past its filled columns (chain_result(),
      # sampled_trace()). The blocks are written in place, or into a copy
      # when anything else refers to the record's trace.
      if (is_unfilled(rec[[what]])) {
        native_bind_unset_matrix(rec, what, run_outputs[[what]]$type,
                                 rec[[what]]$dim[[1L]], rec[[what]]$dim[[2L]])
      }
      at <- rec$filled
      for (block in blocks) {
        native_write_columns(rec, what, at, block)
        at <- at + ncol(block)
      }
    }
    rec$filled <- now_kept
    # Traces the round made for sweeps that did not come back (it failed or
    # was interrupted first) are its shapes again, as before the round.
    if (placed && now_kept == 0) {
      for (what in out$placed$made) {
        rec[[what]] <- unfilled_trace(what, nrow(rec[[what]]), ncol(rec[[what]]))
      }
    }
    rec$state <- out$state
    # A round returns the counts of its own sweeps. Every item's counts add
    # up to the kept sweeps done, so until one is done the record's are zeros,
    # and the round's are taken as they are rather than added to them. Later
    # ones are added in place where nothing else refers to the record's
    # counts (a checkpoint's or a fit's copy never changes).
    if (!is.null(rec$counts) && !is.null(out$counts)) {
      if (counted_before == 0) {
        rec$counts <- out$counts
      } else if (!native_add_to_tally(rec, out$counts)) {
        rec$counts <- rec$counts + out$counts
      }
    }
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
