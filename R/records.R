# The records of a run, each made by its one constructor: the job (the
# checked inputs and settings of one call), the session's record of each
# chain, the task a round of a chain is sent with, a round's result, and a
# chain of the result. What a chain records is the table of outputs
# (outputs.R); how a record goes to a checkpoint and back is
# checkpoint-codec.R.

# The ranges of the settings, for the checks of corvath_run()'s arguments
# and those of a checkpoint's job alike.
setting_ranges <- list(
  nsweeps = c(1, .Machine$integer.max),
  burnin = c(0, .Machine$integer.max),
  thin = c(1, .Machine$integer.max),
  chains = c(1, 10000)
)

# The job of one call of corvath_run() or corvath_resume(): the inputs
# (double matrices without names) and their names, the settings, each
# chain's start (`starts`: the state it continues, or NULL; `init`: its
# initial classes, or NULL; `rng`: its stream), the seed and the call.
# `sweeps_to_run` is the sweeps each chain runs in this call (the
# `nsweeps` argument); `hash` the identity of the inputs (inputs_hash()),
# which the rounds, the fit and the checkpoint name them by.
new_job <- function(links, priors, item_names = NULL, class_names = NULL,
                    sweeps_to_run, burnin = 0L, thin = 1L, keep, chains,
                    starts = vector("list", chains), init = vector("list", chains),
                    rng = vector("list", chains), seed, call = NULL,
                    hash = inputs_hash(links, priors)) {
  list(links = links, priors = priors, item_names = item_names,
       class_names = class_names, sweeps_to_run = sweeps_to_run, burnin = burnin,
       thin = thin, keep = keep, chains = chains, starts = starts, init = init,
       rng = rng, seed = seed, call = call, hash = hash)
}

# The sweeps chain k ran before `job`: those of the state it continues, 0 for
# a fresh start.
sweeps_before <- function(job, k = 1L) {
  start <- job$starts[[k]]
  if (is.null(start)) 0 else start$sweeps
}

chain_finished <- function(rec, job) rec$done >= job$sweeps_to_run

# What the session holds of chain k while it runs: environments, so that a
# round's traces are written into the kept matrices in place. The traces and
# counts are made when a round first brings some of them (a round that brings
# a whole trace in one block hands it over as it is, without a copy); until
# then the record holds only their shape (see unfilled_trace()).
new_chain_record <- function(k, job) {
  from <- sweeps_before(job, k)
  kept <- kept_sweep_numbers(from, job$sweeps_to_run, job$burnin, job$thin)
  n_items <- ncol(job$priors)
  fields <- list(chain = k, state = job$starts[[k]], rng = job$rng[[k]],
                 init = job$init[[k]], kept = kept, filled = 0)
  recorded <- recorded_outputs(job$keep)
  for (what in names(run_outputs)) {
    fields[what] <- list(if (what %in% recorded) {
      unfilled_trace(what, output_rows(what, n_items, nrow(job$priors)),
                     if (run_outputs[[what]]$per == "sweep") length(kept) else n_items)
    })
  }
  chain_record(c(fields, list(done = 0, seconds = 0, rate = NA_real_, error = NULL,
                              empty_rounds = 0)))
}

# A chain record from its fields: those new_chain_record() makes, or those a
# checkpoint kept (checkpoint-codec.R). Bookkeeping that is not saved is
# added here.
chain_record <- function(fields) {
  list2env(fields, envir = new.env(parent = emptyenv()))
}

# Rounds in a row that may come back with no sweep (and no error) before the
# chain is failed rather than sent out again.
max_empty_rounds <- 3L

# One round of work for chain `rec`, as sent to a worker: the chain's state
# and settings, of the inputs what `transport` holds (see round_transport()),
# how the round gives signs of life (`heartbeat`, see heartbeat()) and the
# bound on the traces it brings back (`trace_bound`, see traces_full()).
new_chain_task <- function(rec, job, transport, round_seconds, segment_seconds, report,
                           fault, heartbeat = NULL, trace_bound = NULL) {
  list(
    chain = rec$chain, version = corvath_version(), transport = transport,
    size = dim(job$priors),
    state = rec$state, rng = rec$rng, init = rec$init,
    done = rec$done, sweeps_to_run = job$sweeps_to_run,
    burnin = job$burnin, thin = job$thin,
    keep_classes = "classes" %in% job$keep,
    keep_weights = "weights" %in% job$keep,
    keep_counts = !is.null(rec$counts), rate = rec$rate,
    round_seconds = round_seconds, segment_seconds = segment_seconds,
    # A segment length set by the user is kept as it is.
    overhead_share = if (is.null(getOption("corvath.segment_seconds"))) overhead_share(),
    report = report, fault = fault, heartbeat = heartbeat, trace_bound = trace_bound,
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
}

corvath_version <- function() as.character(utils::packageVersion("corvath"))

# What a round sends back: the chain's latest state, its outputs (per kept
# sweep, the blocks of its segments; accumulated, the round's own counts;
# NULL for those not recorded), the sweeps it ran, its time and the rate of
# its sweeps, and how it ended: `error` (a plain condition), `interrupted_by`
# (the interrupt), `needs_inputs` (the worker no longer holds the inputs and
# nothing was run). `reported`: the round's progress was signalled where it
# ran. `placed`: the round ran in the session and wrote its kept sweeps into
# `placed$record`, the chain's record, whose traces named in `placed$made` it
# made.
new_round_result <- function(chain, state = NULL, outputs = list(), sweeps = 0,
                             seconds = 0, rate = NA_real_, error = NULL,
                             interrupted_by = NULL, reported = TRUE,
                             needs_inputs = FALSE, placed = NULL) {
  out <- list(chain = chain, state = state)
  for (what in names(run_outputs)) out[what] <- list(outputs[[what]])
  c(out, list(sweeps = sweeps, seconds = seconds, rate = rate, error = error,
              interrupted = !is.null(interrupted_by), interrupted_by = interrupted_by,
              reported = reported, needs_inputs = needs_inputs, placed = placed))
}

# A round that came back with nothing but the condition that lost it.
lost_round <- function(chain, error) {
  new_round_result(chain, error = error)
}

# A chain of the result, from its record; a failed chain keeps the sweeps of
# its completed rounds.
chain_result <- function(rec, job) {
  keep <- seq_len(rec$filled)
  cut <- function(what) {
    m <- rec[[what]]
    if (is_unfilled(m)) return(whole_trace(m, rec$filled))
    if (is.null(m) || rec$filled == ncol(m)) m else m[, keep, drop = FALSE]
  }
  out <- list(chain = rec$chain, state = rec$state)
  for (what in names(run_outputs)) {
    out[what] <- list(if (run_outputs[[what]]$per == "sweep") cut(what) else
      whole_trace(rec[[what]]))
  }
  c(out, list(kept = rec$kept[keep], seconds = rec$seconds, error = rec$error))
}

# A trace none of whose kept sweeps has come back yet, `n_rows` items (or
# classes, for the sizes) by `n_kept` kept sweeps, or counts (`n_rows`
# classes by `n_kept` items) of which no sweep has come back: its shape only,
# made whole by whole_trace() when a round or the result needs the matrix
# (a checkpoint holds none of its columns, and zero counts).
unfilled_trace <- function(what, n_rows, n_kept) {
  structure(list(what = what, dim = c(n_rows, n_kept)), class = "corvath_unfilled_trace")
}

is_unfilled <- function(x) inherits(x, "corvath_unfilled_trace")

# The first `filled` columns of trace `x` (a matrix, an unfilled trace or
# NULL): what a checkpoint holds of it. Those of a trace still being filled
# are a view of its memory (see native_trace_view()), never a copy, which
# must be let go of (native_release_trace_views()) once written.
sampled_trace <- function(x, filled) {
  if (is.null(x)) return(NULL)
  if (is_unfilled(x)) return(whole_trace(x, filled))
  if (ncol(x) == filled) x else native_trace_view(x, as.integer(filled))
}

# A trace read back from a checkpoint, `n_kept` columns wide again: unfilled
# when it holds no sweep, else NA in the columns still to come (files of
# older versions hold those columns already).
trace_to_width <- function(x, what, n_kept) {
  if (!is.matrix(x) || ncol(x) == n_kept) return(x)
  if (ncol(x) == 0L) return(unfilled_trace(what, nrow(x), n_kept))
  whole <- whole_trace(unfilled_trace(what, nrow(x), n_kept))
  whole[, seq_len(ncol(x))] <- x
  whole
}

# The matrix of `x`, an unfilled trace or a matrix (or NULL) already made: NA
# where no sweep has come back, zero counts. `cols` columns of it.
whole_trace <- function(x, cols = x$dim[[2L]]) {
  if (!is_unfilled(x)) return(x)
  matrix(run_outputs[[x$what]]$fill, x$dim[[1L]], cols)
}
