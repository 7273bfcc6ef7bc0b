# Worker side of a run: what a worker (or the session itself, under a
# sequential plan) does with one round of a chain. A round runs short native
# calls (segments) until the chain is done or the round's time is up; it
# stops early when the session that sent it is known to be gone. Also the
# faults that tests plant in rounds through options(corvath.fault).

# Runs one round of a chain: segments of about task$segment_seconds until the
# chain is done or task$round_seconds have passed. Runs in the worker. A
# failure or an interrupt ends the round with the segments completed so far,
# and the condition.
chain_round <- function(task) {
  started <- elapsed_now()
  beat <- heartbeat(task$heartbeat, task$chain)
  beat(TRUE)
  if (!is.null(task$state_file)) {
    task$state <- tryCatch(readRDS(task$state_file), error = function(e) e)
    if (inherits(task$state, "error")) {
      return(lost_round(task$chain, corvath_condition("corvath_worker_error", paste(
        "the chain's state cannot be read where the session wrote it; the workers",
        "must see the session's disk there:", conditionMessage(task$state)),
        parent = plain_condition(task$state))))
    }
  }
  if (planted_empty_round(task$fault, task$chain, task$done)) {
    return(new_round_result(task$chain, state = task$state, rate = task$rate,
                            reported = FALSE))
  }
  report <- worker_progress(task$report)
  done <- new_round_work(task$state)
  record <- placing_record(task)
  sweep_seconds <- 0
  segment_cost <- Inf
  rate <- task$rate
  ending <- NULL
  lost_inputs <- FALSE
  out <- NULL

  ending <- tryCatch({
    made <- elapsed_now()
    model <- cached_model(task$transport)
    lost_inputs <- is.null(model)
    if (lost_inputs) stop("no inputs")
    if (is.na(rate)) rate <- first_rate(elapsed_now() - made, task$size)
    if (is.null(done$state)) {
      done$state <- native_chain_start(model, task$rng, task$init)
    }
    if (task$keep_counts) done$tally <- native_tally(task$size)
    previous <- 0
    # The round's clock starts with its sweeps, so that however long the model
    # took to prepare, every round runs at least one segment.
    sweeping <- elapsed_now()
    repeat {
      left <- task$sweeps_to_run - task$done - done$sweeps
      if (left <= 0 ||
          planted_empty_round(task$fault, task$chain, task$done + done$sweeps)) break
      if (done$sweeps > 0 &&
          (elapsed_now() - sweeping >= task$round_seconds ||
           traces_full(task$trace_bound, done$trace_bytes, elapsed_now() - sweeping) ||
           session_gone(task$session))) break
      inject_fault(task$fault, task$chain, task$done + done$sweeps)
      n <- segment_size(rate, segment_seconds(task, segment_cost), left, previous)
      n <- min(n, sweeps_to_fault(task$fault, task$chain, task$done + done$sweeps))
      at <- elapsed_now()
      # The segment's counts go into the round's tally as the native call's
      # last step (the call leaves it as it was when interrupted or failed).
      if (!is.null(record)) make_traces(record, done)
      out <- native_chain_sweeps(model, done$state, n, task$burnin, task$thin,
                                 task$keep_classes, task$keep_weights, done$tally,
                                 into = record,
                                 at = sum(record$kept <= sweeps_of(done$state)))
      took <- elapsed_now() - at
      swept <- attr(out, "sweep_seconds", exact = TRUE)
      record_segment(done, out)
      out <- NULL
      if (!is.numeric(swept) || length(swept) != 1L || !is.finite(swept)) swept <- took
      segment_cost <- min(segment_cost, max(0, took - swept))
      sweep_seconds <- sweep_seconds + swept
      if (sweep_seconds > 0) rate <- done$sweeps / sweep_seconds
      previous <- n
      if (!is.null(report)) {
        report(amount = n, message = sprintf("chain %d", task$chain))
      }
      beat()
    }
    NULL
  }, error = function(e) e, interrupt = function(e) e)
  # A segment whose native call returned is in the tally already: recorded
  # here when the interrupt came before the loop recorded it.
  if (!is.null(out)) record_segment(done, out)
  # A worker that no longer holds the inputs asks for them again.
  if (lost_inputs) {
    return(new_round_result(task$chain, state = task$state, rate = task$rate,
                            needs_inputs = TRUE))
  }

  blocks <- done$blocks[seq_len(done$n_blocks)]
  outputs <- lapply(names(run_outputs), function(what) {
    if (run_outputs[[what]]$per == "sweep") trace_blocks(blocks, what) else
      if (done$sweeps > 0 && !is.null(done$tally)) done$tally[[what]]
  })
  names(outputs) <- names(run_outputs)
  new_round_result(
    task$chain, state = done$state, outputs = outputs, sweeps = done$sweeps,
    seconds = elapsed_now() - started, rate = rate,
    error = if (inherits(ending, "error")) plain_condition(ending),
    interrupted_by = if (inherits(ending, "interrupt")) ending,
    reported = !is.null(report),
    placed = if (!is.null(record)) list(record = record, made = done$made)
  )
}

# The chain's record, when the round runs in the session and the record
# holds every trace the sweeps write, each of its type and shape (or only
# its shape so far): the segments then write their kept sweeps straight into
# it, past its filled columns, which the session takes as done only when it
# absorbs the round. NULL otherwise (a worker, or an older record), and the
# sweeps come back in blocks.
placing_record <- function(task) {
  rec <- task$record
  if (!is.environment(rec)) return(NULL)
  written <- per_sweep(recorded_outputs(c(if (task$keep_classes) "classes",
                                          if (task$keep_weights) "weights")))
  fits <- vapply(written, function(what) {
    x <- rec[[what]]
    shape <- if (is_unfilled(x)) x$dim else if (is.matrix(x) &&
                                                 identical(typeof(x), run_outputs[[what]]$type)) dim(x)
    length(shape) == 2L && shape[[2L]] == length(rec$kept)
  }, logical(1))
  if (all(fits)) rec
}

# Makes the traces of `rec` that hold only their shape, unset beyond the
# columns written (see absorb_round()); the round's work remembers which.
make_traces <- function(rec, work) {
  suspendInterrupts({
    for (what in per_sweep(names(run_outputs))) {
      if (is_unfilled(rec[[what]])) {
        native_bind_unset_matrix(rec, what, run_outputs[[what]]$type,
                                 rec[[what]]$dim[[1L]], rec[[what]]$dim[[2L]])
        work$made <- c(work$made, what)
      }
    }
  })
}

# What a round has done, in an environment that its segments add to in
# place: the latest state, the tally of the counts of its own sweeps (the
# session adds them to the chain's; NULL when counts are not kept), the
# trace blocks of its segments (the first `n_blocks` of `blocks`, which
# grows by doubling) and their bytes, their sweeps, and the traces of the chain's record it
# made (`made`, when it writes into the record).
new_round_work <- function(state) {
  work <- new.env(parent = emptyenv())
  work$state <- state
  work$tally <- NULL
  work$blocks <- vector("list", 4L)
  work$n_blocks <- 0L
  work$trace_bytes <- 0
  work$sweeps <- 0
  work$made <- character()
  work
}

# Records the segment `out` of a round's work, unless recorded already; with
# interrupts held off, so that an interrupt leaves either all of the segment
# or none (its counts are in the tally once its native call has returned).
record_segment <- function(work, out) {
  suspendInterrupts({
    if (out$state$sweeps > sweeps_of(work$state)) {
      n <- out$state$sweeps - sweeps_of(work$state)
      if (work$n_blocks == length(work$blocks)) {
        length(work$blocks) <- 2L * length(work$blocks)
      }
      block <- out[per_sweep(names(run_outputs))]
      work$blocks[[work$n_blocks + 1L]] <- block
      work$n_blocks <- work$n_blocks + 1L
      work$trace_bytes <- work$trace_bytes + sum(vapply(block, function(b) {
        length(b) * if (is.integer(b)) 4 else 8
      }, numeric(1)))
      work$sweeps <- work$sweeps + n
      work$state <- out$state
    }
  })
  invisible()
}

sweeps_of <- function(state) if (is.null(state)) 0 else state$sweeps

# The blocks of one trace that the round's segments made, in order, or NULL
# when the trace is not kept. They are not bound into one matrix here: the
# session writes each into its place in the trace, one copy in all.
trace_blocks <- function(segments, what) {
  blocks <- lapply(segments, function(s) s[[what]])
  if (!length(blocks) || is.null(blocks[[1L]])) return(NULL)
  blocks
}

# Whether the trace blocks of a round's segments, `bytes` in all, hold
# `bound[["bytes"]]` or more, once the round has run the `bound[["seconds"]]`
# that keep the backend's fixed cost within its share of a round: the round
# then ends there, as it does when its time is up, so that a worker holds
# about that much of the traces at most. Where rounds end never changes a
# chain's bits.
traces_full <- function(bound, bytes, seconds) {
  if (is.null(bound) || seconds < bound[["seconds"]]) return(FALSE)
  bytes >= bound[["bytes"]]
}

# The round's sign of life for the session, given at most every
# `how$seconds` (and always when `now`): a condition that the backend relays
# to the session while the round runs ("condition"), or a line written to a
# small file beside the round's inputs ("file"), naming the round and how
# many signs it gave. A sign that cannot be given is left out: the session
# then falls back to the round's length.
heartbeat <- function(how, chain) {
  if (is.null(how)) return(function(now = FALSE) invisible())
  last <- -Inf
  count <- 0L
  function(now = FALSE) {
    if (!now && elapsed_now() - last < how$seconds) return(invisible())
    last <<- elapsed_now()
    count <<- count + 1L
    if (identical(how$method, "condition")) {
      signalCondition(structure(
        class = c("corvath_heartbeat", "immediateCondition", "condition"),
        list(message = "", call = NULL, chain = chain, round = how$round)))
    } else if (identical(how$method, "file")) {
      # Warnings are muffled, not caught: leaving file() at its warning would
      # leave the connection open.
      tryCatch(suppressWarnings(writeLines(paste(how$round, count), how$file)),
               error = function(e) NULL)
    }
    invisible()
  }
}

# Sweeps per second before any has been timed: preparing the model costs
# about one sweep; failing a usable time, a rough 50 ns + 5 ns per class per
# visit. `size` is c(classes, items).
first_rate <- function(model_seconds, size) {
  if (model_seconds > 1e-4) return(1 / model_seconds)
  1 / (size[[2L]] * (50e-9 + 5e-9 * size[[1L]]))
}

# The round's progressor: the session's own under a sequential plan; on a
# worker, the serialized one, opened only where progressr can be loaded
# (progress is an extra that no worker needs).
worker_progress <- function(report) {
  if (is.null(report) || is.function(report)) return(report)
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  unserialize(report)
}

# How long a round's segments are: task$segment_seconds, or longer where a
# segment's own cost beyond its sweeps (the chain's state and counts read and
# written, which grow with I x J) would be more than the share a round's
# fixed cost is held to. `cost` is the least seen in the round's segments
# (Inf before the first): the first segment is the shortest, and a moment of
# load or a collection does not count as a cost of every segment.
segment_seconds <- function(task, cost) {
  share <- task$overhead_share
  if (!is.finite(cost) || !is.numeric(share) || !isTRUE(share > 0)) {
    return(task$segment_seconds)
  }
  max(task$segment_seconds, cost / share)
}

# Sweeps for the next segment: about `seconds` of work at `rate`, growing at
# most fourfold from one segment to the next (the first is a quarter), at
# least one, at most what is left.
segment_size <- function(rate, seconds, left, previous) {
  n <- floor(rate * seconds)
  n <- if (previous > 0) min(n, 4 * previous) else floor(n / 4)
  max(1, min(n, left))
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


# A failure planted for tests through options(corvath.fault =
# list(chain, after, action)): chain `chain` (or each of several) fails once
# it has run `after` sweeps, with an error ("error"), by killing its worker
# ("exit"), by leaving it asleep for good ("hang") or stopped ("stop"; none of
# these ever in the session that started the run); see also
# planted_empty_round().
inject_fault <- function(fault, chain, done) {
  if (is.null(fault) || !chain %in% fault$chain || done < fault$after ||
      identical(fault$action, "empty")) return()
  if (identical(fault$action, "exit") && Sys.getpid() != fault$main_pid) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(10)
  }
  if (identical(fault$action, "hang") && Sys.getpid() != fault$main_pid) {
    repeat Sys.sleep(1)
  }
  # "stop": the worker stops itself (SIGSTOP), as a job suspended by its
  # scheduler; its pid goes to fault$file, for the test to end it.
  if (identical(fault$action, "stop") && Sys.getpid() != fault$main_pid) {
    if (!is.null(fault$file)) writeLines(as.character(Sys.getpid()), fault$file)
    tools::pskill(Sys.getpid(), tools::SIGSTOP)
  }
  stop(structure(class = c("corvath_planted_fault", "error", "condition"),
                 list(message = sprintf("planted fault after sweep %s", format(done)),
                      call = NULL)))
}

# action "empty": every round of the chain from `after` sweeps on comes back
# with no sweep done, as from a worker that lost the chain's work.
planted_empty_round <- function(fault, chain, done) {
  !is.null(fault) && identical(fault$action, "empty") && chain %in% fault$chain &&
    done >= fault$after
}

sweeps_to_fault <- function(fault, chain, done) {
  if (is.null(fault) || !chain %in% fault$chain || done >= fault$after) Inf
  else fault$after - done
}
