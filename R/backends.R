# Where the rounds of a run are evaluated: the backends (the session itself
# under a sequential plan, or the user's future plan) and their quirks, what
# a worker evaluates, how a round's failure to come back is told, and where
# the inputs and chains' states go for backends that read them from files.
# What a worker does with a round is in worker-round.R; what a round carries
# of the inputs, and the worker's model of them, in backend-transport.R.

# The current future plan, or the session itself when the plan is sequential
# or the future package is not installed. Both offer launch(), resolved(),
# value() and cancel() on the handles of rounds; `transport` says how rounds
# carry the inputs (see inputs_transport()); `in_session`, that rounds run in
# the session itself, where they write their kept sweeps straight into the
# chain's record.
chain_backend <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      inherits(future::plan("next"), "sequential")) {
    return(list(
      workers = 1, parallel = FALSE, transport = "always", scheduler = FALSE,
      synchronous = TRUE, plan = "sequential", heartbeat = NULL, in_session = TRUE,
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
  transport <- if (scheduler || inherits(strategy, "callr")) "file" else
    if (inherits(strategy, "multicore")) "always" else "inline"
  list(
    workers = workers, parallel = TRUE, transport = transport, scheduler = scheduler,
    in_session = FALSE,
    # A uniprocess plan (batchtools_local, say) evaluates a round in the
    # call that launches it: the session waits for it there, and cannot time
    # it out.
    synchronous = inherits(strategy, "uniprocess"),
    plan = setdiff(class(strategy), c("FutureStrategy", "tweaked"))[1L],
    # How a running round gives signs of life: a file beside the inputs where
    # the workers read those from files, a condition that PSOCK workers
    # (multisession, cluster) relay at once; none elsewhere.
    heartbeat = if (identical(transport, "file")) "file" else
      if (inherits(strategy, "cluster")) "condition",
    # A progressor travels serialized, so that a worker without progressr
    # can take its round (and leaves it unopened).
    shipped_progress = function(report) if (!is.null(report)) serialize(report, NULL),
    launch = function(task) {
      # The first round of a chain may carry the inputs, however large.
      old <- options(future.globals.maxSize = Inf)
      on.exit(options(old))
      handle <- future::future(round_expression, substitute = FALSE, lazy = TRUE,
                               globals = list(task = task), packages = "corvath",
                               seed = FALSE, label = sprintf("corvath-chain-%d", task$chain))
      # Without the garbage collection of a cluster backend (its default):
      # its calls to the worker around a round carry the environment they were
      # made in, so the worker would be sent the round's task before it and
      # the round's result, several times over, after it. A worker's R
      # collects its garbage as it allocates anyway.
      handle[["gc"]] <- FALSE
      handle <- future::run(handle)
      handle[["lazy"]] <- FALSE
      handle
    },
    resolved = function(handle) future::resolved(handle),
    # A round that could not be evaluated (its worker died, say) fails its
    # chain; rounds report their own errors as values.
    value = function(handle, chain) {
      out <- tryCatch(future::value(handle), error = function(e) {
        lost_round(chain, worker_failure(launch_failure(handle) %||% e, chain))
      })
      if (is.list(out) && !is.null(out$version_mismatch)) {
        out <- lost_round(chain, version_failure(chain, out$version_mismatch))
      }
      out
    },
    cancel = function(handles) {
      if (!length(handles)) return(invisible())
      # A worker already gone cannot be cancelled, nor stop the others.
      for (h in handles) tryCatch(future::cancel(h), error = function(e) NULL)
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

# Plans already said to run chains one after another in this R session.
synchronous_told <- new.env(parent = emptyenv())

# Says once per R session and plan that a plan which evaluates each round in
# the call that submits it runs the `chains` chains one after another.
tell_synchronous <- function(plan, chains) {
  if (chains < 2L || isTRUE(synchronous_told[[plan]])) return(invisible())
  assign(plan, TRUE, envir = synchronous_told)
  raise_message("corvath_backend_message", sprintf(paste(
    "Chains run one after another on the %s plan, which evaluates each round",
    "in the call that submits it; choose a plan with workers",
    "(future::multisession, say) to run them at once."), plan), plan = plan)
}

# What a backend gave back for a round of chain `chain`, as a round: anything
# else fails the chain.
collected_round <- function(out, chain) {
  if (is.list(out) && (isTRUE(out$needs_inputs) ||
                       is.numeric(out$sweeps) && length(out$sweeps) == 1L &&
                       is.numeric(out$seconds) && length(out$seconds) == 1L)) {
    return(out)
  }
  lost_round(chain, corvath_condition("corvath_worker_error", sprintf(
    "the worker of chain %d returned something other than a round", chain)))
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

# Why a worker could not start the round of `handle` (it cannot load corvath,
# say), where the backend keeps that as the round's result and fails on it
# with an assertion of its own (future.mirai does); NULL otherwise.
launch_failure <- function(handle) {
  kept <- tryCatch(handle[["result"]], error = function(e) NULL)
  if (inherits(kept, "FutureLaunchError")) kept
}

# The failure of a round sent to a worker whose corvath is not the session's.
version_failure <- function(chain, worker) {
  corvath_condition("corvath_worker_error", sprintf(
    "the worker of chain %d runs corvath %s (in %s) but the session runs corvath %s; install corvath %s where the plan's workers run",
    chain, worker[["version"]], worker[["library"]], corvath_version(),
    corvath_version()), versions = c(session = corvath_version(),
                                     worker = worker[["version"]]))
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

# Where the inputs go by file, so does a chain's state (a few vectors of
# length I): written once, uncompressed, beside the inputs, so that a
# scheduler's registry, written several times per job, holds only its name.
file_state <- function(task, transport) {
  if (is.null(transport$path) || is.null(task$state)) return(task)
  task$state_file <- state_file(transport, task$chain)
  saveRDS(task$state, task$state_file, compress = FALSE)
  task$state <- NULL
  task
}

state_file <- function(transport, chain) {
  sub("[.]rds$", sprintf("-state-%d.rds", chain), transport$path)
}

# Where a round of `chain` writes its heartbeats, for backends that read the
# inputs from a file.
heartbeat_file <- function(transport, chain) {
  sub("[.]rds$", sprintf("-beat-%d.txt", chain), transport$path)
}
