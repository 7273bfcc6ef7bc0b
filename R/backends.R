# Where the rounds of a run are evaluated: the backends (the session itself
# under a sequential plan, or the user's future plan) and their quirks, what
# a worker evaluates, how a round's failure to come back is told, and where
# the inputs and chains' states go for backends that read them from files.
# What a worker does with a round is in worker-round.R; what a round carries
# of the inputs, and the worker's model of them, in backend-transport.R.

# The current future plan, or the session itself when the plan is sequential
# or the future package is not installed. Both offer launch(), resolved(),
# value() and cancel() on the handles of rounds; `transport` says how rounds
# carry the inputs (see inputs_transport()).
chain_backend <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      inherits(future::plan("next"), "sequential")) {
    return(list(
      workers = 1, parallel = FALSE, transport = "always", scheduler = FALSE,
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
