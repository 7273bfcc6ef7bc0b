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
#' Workers run the corvath installed where they run, loaded by name: a
#' remote machine or cluster node needs R with corvath installed, in the
#' session's version (the first thing a worker does is compare its version
#' with the session's; on a mismatch the chain fails with a
#' `"corvath_worker_error"` naming both versions and the worker's library).
#' progressr is optional on workers. Only the session writes the
#' checkpoint. Workers that last beyond a round (`multisession`, `cluster`,
#' future.mirai) are sent the inputs with a chain's first round and find
#' them again by their hash; for backends that start a process per round
#' (future.callr, future.batchtools) the session writes the inputs once to
#' a file in the run's directory, which every job must be able to read: the
#' checkpoint's directory, `getOption("corvath.run_directory")`, or
#' future.batchtools' own directory (`getOption("future.cache.path",
#' ".future")`), else the session's temporary directory; the file is removed
#' when the run ends. Each worker prepares the model once per run (it costs
#' about one sweep) and keeps it while it runs the run's chains.
#'
#' @section Segments and rounds:
#' A chain runs as a sequence of native calls of about
#' `getOption("corvath.segment_seconds", 0.5)` seconds each, sized from the
#' measured speed of the previous calls (the first from the time the model
#' took to prepare). A chain is sent to the plan in rounds of about
#' `checkpoint_every` seconds, counted from its first sweep, and at least one
#' segment long; when a round comes back its traces are stored in the
#' session, the chain goes out again for its next round, and the checkpoint
#' (if any) is written when it is due. Chains do not wait for each other
#' between rounds. The session measures what a round costs on the backend
#' beyond its work (starting a process, submitting a job, transfer,
#' polling) and makes rounds long enough that this fixed cost is no more than
#' `getOption("corvath.overhead_share", 0.02)` of a round; when that makes
#' rounds longer than `checkpoint_every` and a checkpoint is written, a
#' message of class `"corvath_round_message"` says so once. The session
#' looks at its rounds every 20 ms, less often (up to every second) while
#' none comes back. If the session dies, its workers stop: a worker on the
#' same machine after its current segment, one that cannot tell (another
#' user's, another host's) at the end of its round.
#'
#' @section Time limits:
#' A round that has not come back after
#' `getOption("corvath.worker_timeout")` seconds (by default ten round
#' lengths and the backend's cost, at least 300) is cancelled and its chain
#' fails with a `"corvath_worker_error"`, as does a chain whose worker dies
#' in the middle of a round (`kill -9`, out of memory); the other chains run
#' on, the checkpoint keeps the failed chain's last completed round, and
#' [corvath_resume()] runs it again from there. A plan without workers
#' (future.mirai without daemons, say) is a `"corvath_worker_error"` at once.
#'
#' @section Progress:
#' Progress (sweeps done, chains done, time left) is signalled through the
#' progressr package, from the workers where progressr is installed (from
#' the session, a round at a time, where it is not), and follows progressr's
#' own rules: it is shown by the handlers of the user's
#' [progressr::with_progress()] or by global handlers
#' (`progressr::handlers(global = TRUE)`), and `options(progressr.enable =
#' FALSE)` silences it. In a script (where progressr is quiet by default)
#' set `options(progressr.enable = TRUE)` and global handlers. With
#' `progress = NA` (the default, from `getOption("corvath.progress", NA)`)
#' an interactive session that has no global handler shows it as well;
#' `TRUE` shows it in every session, `FALSE` signals nothing. Progress is
#' never printed by [corvath()].
#'
#' @section Checkpoints:
#' With `checkpoint = "run.rds"` the run saves everything needed to continue
#' it (the inputs and settings, every chain's sampler state and random stream,
#' the sweeps done and the traces kept so far) every `checkpoint_every`
#' seconds (`getOption("corvath.checkpoint_every", 30)`; less often when
#' writing the file takes more than 2% of that time), after a Ctrl-C, and at
#' the end. After a crash, a `kill -9` or a Ctrl-C,
#' `corvath_resume("run.rds")` finishes the run and returns the result the
#' uninterrupted run would have given (`identical()` apart from the
#' timings). Work done after the last checkpoint is run again.
#'
#' *The last good file is never lost.* Each write goes to a new file of its
#' own beside the target, `.run.rds.<random>.tmp`, created so that it cannot
#' be a file or link that was there before; every write to it is checked, it
#' is synced to disk and read back whole before it is renamed over the old
#' checkpoint, and the directory is synced after the rename. A write that
#' fails (a full disk, a file-size limit, a permission) leaves the old file
#' as it was, removes its own temporary file and gives a warning of class
#' `"corvath_checkpoint_warning"`; the run goes on and the next write tries
#' again. A writer that is killed while it writes can leave its temporary
#' file behind: it is never read, nor removed by another process, and can be
#' deleted when no run uses the path. The directory must exist when the run
#' starts.
#'
#' *One process per path.* A run, and a resume, holds a lock on the file
#' `run.rds.lock` beside the checkpoint (an advisory `flock()`, which the
#' system releases when the process ends, however it ends) from its start to
#' its last write. A second run or resume of the same path is refused with a
#' `"corvath_checkpoint_error"` that names the process holding it (its pid
#' and host). The lock file stays beside the checkpoint and can be deleted
#' when no run uses the path. Locks hold between processes of one machine,
#' and across machines only where the file system supports `flock()`; on
#' Windows a path is not locked.
#'
#' *A checkpoint cannot run code.* The file holds plain data only (lists and
#' logical, integer, double, character and raw vectors; the run's call and
#' the calls of stored errors as text) and ends in a format tag and an XXH3
#' hash of its contents, which tells a truncated or damaged file from a whole
#' one. [corvath_resume()] reads it where it lies, refuses before building
#' anything from it every other kind of object (environments, functions,
#' promises, calls, external pointers, bytecode, S4 objects, references to
#' packages or namespaces, ALTREP wrappers), then checks every field (types,
#' lengths, ranges, the sweeps done and left, the counts, the chains' states
#' and streams, the hash of the inputs) and refuses anything a run cannot
#' have written with a `"corvath_checkpoint_error"` that names the field. A
#' checkpoint from someone else can thus fail to resume, but not run code in
#' your session.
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
# chain, state, classes, weights, sizes, counts, kept, seconds, error. `hash`
# is inputs_hash() of the job's links and priors.
run_chains <- function(job, checkpoint = NULL,
                       checkpoint_every = getOption("corvath.checkpoint_every", 30),
                       progress = getOption("corvath.progress", NA),
                       hash = inputs_hash(job$links, job$priors)) {
  run <- list(job = job, chains = lapply(seq_len(job$chains), new_chain_record,
                                           job = job), hash = hash)
  drive_chains(run, checkpoint, checkpoint_every, progress)
}

# What the session holds of chain k while it runs: environments, so that a
# round's traces are written into the kept matrices in place. The traces and
# counts are made when a round first brings some of them (a round that brings
# a whole trace in one block hands it over as it is, without a copy); until
# then the record holds only their shape (see unfilled_trace()).
new_chain_record <- function(k, job) {
  from <- sweeps_before(job, k)
  kept <- kept_sweep_numbers(from, job$nsweeps, job$burnin, job$thin)
  n_items <- ncol(job$priors)
  rec <- new.env(parent = emptyenv())
  rec$chain <- k
  rec$state <- job$starts[[k]]
  rec$rng <- job$rng[[k]]
  rec$init <- job$init[[k]]
  rec$kept <- kept
  rec$filled <- 0
  rec$classes <- if ("classes" %in% job$keep) unfilled_trace("classes", n_items, length(kept))
  rec$weights <- if ("weights" %in% job$keep) unfilled_trace("weights", n_items, length(kept))
  # The class sizes of every kept sweep, whatever `keep` says: J per sweep.
  rec$sizes <- unfilled_trace("sizes", nrow(job$priors), length(kept))
  rec$counts <- if ("counts" %in% job$keep) {
    unfilled_trace("counts", nrow(job$priors), n_items)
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
# list(job, chains = chain records, hash = the inputs' hash, or NULL); the
# records are updated in place.
# `lock` is the lock of `checkpoint` when the caller holds it already.
drive_chains <- function(run, checkpoint, checkpoint_every, progress, lock = NULL) {
  job <- run$job
  records <- run$chains
  checkpoint_every <- check_checkpoint_every(checkpoint_every)
  progress <- check_progress(progress)
  backend <- chain_backend()
  fault <- getOption("corvath.fault")
  if (!is.null(fault)) fault$main_pid <- Sys.getpid()
  segment_seconds <- getOption("corvath.segment_seconds", 0.5)
  saver <- checkpoint_saver(checkpoint, checkpoint_every, lock)
  hash <- run$hash %||% inputs_hash(job$links, job$priors)
  inputs <- run_inputs(job$links, job$priors, backend$inputs,
                       run_directory(checkpoint, backend), hash, checkpoint)
  # Rounds end every checkpoint_every seconds, with or without a checkpoint,
  # so that a worker whose session is gone stops within a round; longer where
  # the backend's cost per round would be more than a small share of it.
  rounds <- round_sizer(checkpoint_every, backend, told = is.null(checkpoint))

  active <- list()
  on.exit({
    backend$cancel(lapply(active, `[[`, "handle"))
    forget_model(inputs)
    if (!is.null(inputs$path)) {
      unlink(vapply(seq_along(records), state_file, "", inputs = inputs))
    }
    saver$release()
  }, add = TRUE)
  sent <- logical(length(records))
  measured <- logical(length(records))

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
    shipped <- backend$shipped_progress(report)
    launch <- function(again = NULL) {
      for (k in c(again, setdiff(to_run(), again))) {
        if (length(active) >= backend$workers) break
        task <- chain_task(records[[k]], job, round_inputs(inputs, !sent[k] || k %in% again),
                           rounds$seconds(), segment_seconds, shipped, fault)
        task <- file_state(task, inputs)
        sent[k] <<- TRUE
        at <- elapsed_now()
        active[[as.character(k)]] <<- list(handle = backend$launch(task), at = at)
      }
    }
    poll <- backoff(rounds$seconds)
    repeat {
      launch()
      if (!length(active)) return(NULL)
      took <- FALSE
      again <- NULL
      for (name in names(active)) {
        round <- active[[name]]
        k <- as.integer(name)
        if (!backend$resolved(round$handle)) {
          if (elapsed_now() - round$at > rounds$timeout()) {
            backend$cancel(list(round$handle))
            out <- lost_round(k, corvath_condition("corvath_worker_error", sprintf(
              "the worker of chain %d did not answer within %s (options(corvath.worker_timeout =) sets the limit)",
              k, format_seconds(rounds$timeout()))))
          } else next
        } else {
          out <- backend$value(round$handle, k)
          rounds$measured(elapsed_now() - round$at - poll$slack(), out$seconds,
                          first = !measured[k])
          measured[k] <<- TRUE
        }
        active[[name]] <<- NULL
        if (isTRUE(out$needs_inputs)) {
          again <- c(again, k)
          next
        }
        # A Ctrl-C waits for the record to be whole again.
        suspendInterrupts(absorb_round(records[[k]], out, job))
        if (!is.null(report) && !isTRUE(out$reported) && out$sweeps > 0) {
          report(amount = out$sweeps, message = sprintf("chain %d", k))
        }
        took <- TRUE
        if (isTRUE(out$interrupted)) return(out$interrupted_by)
      }
      if (length(again)) launch(again)
      if (took) {
        # Workers get their next rounds before the session writes.
        if (backend$parallel) launch()
        saver$save(run)
        if (!is.null(report)) {
          report(amount = 0, message = progress_message(records, job, total,
                                                        sweeps_left(), started))
        }
        poll$reset()
      } else {
        poll$wait()
      }
    }
  }

  interrupted <- tryCatch(
    with_chain_progress(progress, total, loop),
    interrupt = function(e) e
  )
  if (!is.null(interrupted)) {
    # Rounds still out are cancelled; their chains keep their last round.
    backend$cancel(lapply(active, `[[`, "handle"))
    active <- list()
    saved <- saver$save(run, force = TRUE)
    pass_on_interrupt(interrupted, if (saved) checkpoint)
  }
  saver$save(run, force = TRUE)
  report_failures(records)
  lapply(records, chain_result, job = job)
}

# One round of work for chain `rec`, as sent to a worker: the chain's state
# and settings, and of the inputs what `inputs` holds (see round_inputs()).
chain_task <- function(rec, job, inputs, round_seconds, segment_seconds, report,
                       fault) {
  list(
    chain = rec$chain, version = corvath_version(), inputs = inputs,
    size = dim(job$priors),
    state = rec$state, rng = rec$rng, init = rec$init,
    done = rec$done, nsweeps = job$nsweeps,
    burnin = job$burnin, thin = job$thin,
    keep_classes = "classes" %in% job$keep,
    keep_weights = "weights" %in% job$keep,
    keep_counts = !is.null(rec$counts), rate = rec$rate,
    round_seconds = round_seconds, segment_seconds = segment_seconds,
    report = report, fault = fault,
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
}

corvath_version <- function() as.character(utils::packageVersion("corvath"))

# Where the inputs go by file, so does a chain's state (a few vectors of
# length I): written once, uncompressed, beside the inputs, so that a
# scheduler's registry, written several times per job, holds only its name.
file_state <- function(task, inputs) {
  if (is.null(inputs$path) || is.null(task$state)) return(task)
  task$state_file <- state_file(inputs, task$chain)
  saveRDS(task$state, task$state_file, compress = FALSE)
  task$state <- NULL
  task
}

state_file <- function(inputs, chain) {
  sub("[.]rds$", sprintf("-state-%d.rds", chain), inputs$path)
}

# A round that came back with nothing but the condition that lost it.
lost_round <- function(chain, error) {
  list(chain = chain, state = NULL, counts = NULL, classes = NULL,
       weights = NULL, sweeps = 0, seconds = 0, rate = NA_real_,
       error = error, interrupted = FALSE, reported = TRUE)
}

# Where a run keeps the file of its inputs for backends that read it: the
# checkpoint's directory, options(corvath.run_directory), or for a scheduler
# future.batchtools' own directory (both on the disk its jobs share with the
# session); else the session's temporary directory.
run_directory <- function(checkpoint, backend) {
  dir <- getOption("corvath.run_directory")
  if (is.null(dir) && !is.null(checkpoint)) dir <- dirname(path.expand(checkpoint))
  if (is.null(dir) && isTRUE(backend$scheduler)) {
    dir <- getOption("future.cache.path", ".future")
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  }
  dir %||% tempdir()
}

# The length of rounds and the time a worker is given to answer. A round of
# `every` seconds at first. The backend's cost of a round (the time from
# sending it to taking it back, less the round's own time) is its fixed cost
# (start-up, submission, polling) plus the transfer of the traces, which grows
# with the round; only the fixed part, the intercept of the cost against the
# round's time over the last rounds, is worth longer rounds: they are made at
# least that / getOption("corvath.overhead_share", 0.02) long. A chain's
# first round is not counted: it also pays for starting the worker's corvath
# and carries the inputs. When the rounds get longer than `every`, a message
# says so once per run (unless `told`). The timeout is
# getOption("corvath.worker_timeout"), by default ten rounds and the cost of
# one, at least five minutes.
round_sizer <- function(every, backend, told = FALSE) {
  share <- getOption("corvath.overhead_share", 0.02)
  costs <- worked <- numeric()
  seconds <- every
  fixed <- 0
  list(
    seconds = function() seconds,
    fixed_cost = function() fixed,
    timeout = function() {
      limit <- getOption("corvath.worker_timeout")
      if (!is.null(limit)) return(limit)
      max(300, 10 * (seconds + if (length(costs)) max(costs) else 0))
    },
    measured = function(took, round_seconds, first = FALSE) {
      if (!backend$parallel || first || !is.finite(took) ||
          !is.finite(round_seconds)) return()
      costs <<- utils::tail(c(costs, max(0, took - round_seconds)), 9L)
      worked <<- utils::tail(c(worked, round_seconds), 9L)
      fixed <<- fixed_round_cost(costs, worked)
      seconds <<- max(every, fixed / share)
      if (!told && seconds > 1.5 * every) {
        told <<- TRUE
        raise_message("corvath_round_message", sprintf(paste(
          "Each round costs about %s on this backend, so rounds (and",
          "checkpoints) come every %s rather than every %s."),
          format_seconds(fixed), format_seconds(seconds),
          format_seconds(every)), seconds = seconds)
      }
    }
  )
}

# The intercept of a least-squares line of `cost` against `worked`, within
# 0 and the smallest cost; the median cost while the rounds' times do not
# differ enough to tell.
fixed_round_cost <- function(cost, worked) {
  if (length(cost) < 2L || diff(range(worked)) < 0.25 * max(worked)) {
    return(stats::median(cost))
  }
  slope <- sum((worked - mean(worked)) * (cost - mean(cost))) /
    sum((worked - mean(worked))^2)
  min(min(cost), max(0, mean(cost) - slope * mean(worked)))
}

# The session's wait between looks at its rounds: 20 ms, growing by half at
# every look that finds nothing up to 1 s (and to no more than 2% of a round,
# so that the wait adds little to a round's time), back to 20 ms once a round
# is taken.
backoff <- function(round_seconds, first = 0.02, most = 1) {
  delay <- first
  last <- 0
  list(
    wait = function() {
      last <<- delay
      Sys.sleep(delay)
      delay <<- min(delay * 1.5, max(first, min(most, 0.02 * round_seconds())))
    },
    reset = function() {
      delay <<- first
      last <<- 0
    },
    # What the last wait may have added to a round's time, on average.
    slack = function() last / 2
  )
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
      c(intersect(c("classes", "weights"), job$keep), if (!is.null(rec$sizes)) "sizes")
    }
    # Every trace is checked before any is stored, so that a round refused
    # leaves the record as it was.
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
      # Taken out of the record while written to, so that it is not copied.
      trace <- whole_trace(rec[[what]])
      rec[[what]] <- NULL
      at <- rec$filled
      for (block in blocks) {
        trace[, at + seq_len(ncol(block))] <- block
        at <- at + ncol(block)
      }
      rec[[what]] <- trace
    }
    rec$filled <- now_kept
    rec$state <- out$state
    # A round returns the counts of its own sweeps. Every item's counts add
    # up to the kept sweeps done, so until one is done the record's are zeros,
    # and the round's are taken as they are rather than added to them.
    if (!is.null(rec$counts) && !is.null(out$counts)) {
      rec$counts <- if (counted_before == 0) out$counts else rec$counts + out$counts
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

# A trace none of whose kept sweeps has come back yet, `n_rows` items (or
# classes, for the sizes) by `n_kept` kept sweeps, or counts (`n_rows`
# classes by `n_kept` items) of which no sweep has come back: its shape only,
# made whole by whole_trace() when a round, the result or a checkpoint needs
# the matrix.
unfilled_trace <- function(what, n_rows, n_kept) {
  structure(list(what = what, dim = c(n_rows, n_kept)), class = "corvath_unfilled_trace")
}

is_unfilled <- function(x) inherits(x, "corvath_unfilled_trace")

# The matrix of `x`, an unfilled trace or a matrix (or NULL) already made: NA
# where no sweep has come back, zero counts. `cols` columns of it.
whole_trace <- function(x, cols = x$dim[[2L]]) {
  if (!is_unfilled(x)) return(x)
  fill <- switch(x$what, weights = NA_real_, counts = 0L, NA_integer_)
  matrix(fill, x$dim[[1L]], cols)
}

# A chain record as run_chains() returns it; a failed chain keeps the sweeps
# of its completed rounds.
chain_result <- function(rec, job) {
  keep <- seq_len(rec$filled)
  cut <- function(what) {
    m <- rec[[what]]
    if (is_unfilled(m)) return(whole_trace(m, rec$filled))
    if (is.null(m) || rec$filled == ncol(m)) m else m[, keep, drop = FALSE]
  }
  list(chain = rec$chain, state = rec$state, classes = cut("classes"),
       weights = cut("weights"), sizes = cut("sizes"), counts = whole_trace(rec$counts),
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

# What a round that could not be evaluated failed with: a
# "corvath_worker_error" (with the backend's error as its parent) that says
# whether the worker cannot load corvath or died.
worker_failure <- function(e, chain = NULL) {
  e <- plain_condition(e)
  text <- conditionMessage(e)
  if (inherits(e, "packageNotFoundError") ||
      grepl("corvath", text, fixed = TRUE) && grepl("no package called", text)) {
    return(corvath_condition("corvath_worker_error", paste(
      "a worker cannot load corvath; install the same version of corvath",
      "where the plan's workers run:", text), parent = e))
  }
  corvath_condition("corvath_worker_error", paste0(
    "the worker of ", if (is.null(chain)) "a chain" else paste("chain", chain),
    " stopped before its round ended (killed, out of memory, or lost): ", text),
    parent = e)
}

# The failure of a round sent to a worker whose corvath is not the session's.
version_failure <- function(chain, worker) {
  corvath_condition("corvath_worker_error", sprintf(
    "the worker of chain %d runs corvath %s (in %s) but the session runs corvath %s; install corvath %s where the plan's workers run",
    chain, worker[["version"]], worker[["library"]], corvath_version(),
    corvath_version()), versions = c(session = corvath_version(),
                                     worker = worker[["version"]]))
}

# What a worker evaluates: the corvath version check, before anything of the
# package runs there, then the round function of the worker's own corvath.
round_expression <- quote({
  worker_version <- as.character(utils::packageVersion("corvath"))
  if (!identical(worker_version, task$version)) {
    list(version_mismatch = c(version = worker_version,
                              library = dirname(find.package("corvath"))))
  } else {
    corvath:::chain_round(task)
  }
})

# ---- Where the rounds run -------------------------------------------------

# The current future plan, or the session itself when the plan is sequential
# or the future package is not installed. Both offer launch(), resolved(),
# value() and cancel() on the handles of rounds; `inputs` says how rounds
# carry the inputs (see run_inputs()).
chain_backend <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      inherits(future::plan("next"), "sequential")) {
    return(list(
      workers = 1, parallel = FALSE, inputs = "always", scheduler = FALSE,
      shipped_progress = function(report) report,
      launch = function(task) chain_round(task),
      resolved = function(handle) TRUE,
      value = function(handle, chain) handle,
      cancel = function(handles) invisible()
    ))
  }
  strategy <- future::plan("next")
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) e)
  if (inherits(workers, "error") || !isTRUE(workers >= 1)) {
    raise_error("corvath_worker_error", sprintf(paste(
      "the future plan (%s) has no workers to run chains on; start some",
      "(mirai::daemons(n), say) or choose another plan with future::plan()"),
      class(strategy)[1L]), parent = if (inherits(workers, "error")) workers)
  }
  scheduler <- inherits(strategy, "batchtools")
  inputs <- if (scheduler || inherits(strategy, "callr")) "file" else
    if (inherits(strategy, "multicore")) "always" else "inline"
  list(
    workers = workers, parallel = TRUE, inputs = inputs, scheduler = scheduler,
    # A progressor travels serialized, so that a worker without progressr
    # can take its round (and leaves it unopened).
    shipped_progress = function(report) if (!is.null(report)) serialize(report, NULL),
    launch = function(task) {
      # The first round of a chain may carry the inputs, however large.
      old <- options(future.globals.maxSize = Inf)
      on.exit(options(old))
      future::future(round_expression, substitute = FALSE,
                     globals = list(task = task), packages = "corvath",
                     seed = FALSE, label = sprintf("corvath-chain-%d", task$chain))
    },
    resolved = function(handle) future::resolved(handle),
    # A round that could not be evaluated (its worker died, say) fails its
    # chain; rounds report their own errors as values.
    value = function(handle, chain) {
      out <- tryCatch(future::value(handle), error = function(e) {
        lost_round(chain, worker_failure(e, chain))
      })
      if (!is.null(out$version_mismatch)) {
        out <- lost_round(chain, version_failure(chain, out$version_mismatch))
      }
      out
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
