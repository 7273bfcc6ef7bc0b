# Runs on the future backends users put chains on: the same bits everywhere,
# workers that lack an extra, run another corvath, run as another user, never
# answer or die, and plans without workers.

# Fresh processes (callr, batchtools) find the corvath under test through
# R_LIBS.
local_worker_libs <- function(env = parent.frame()) {
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  restore <- if (is.na(old)) quote(Sys.unsetenv("R_LIBS")) else bquote(Sys.setenv(R_LIBS = .(old)))
  do.call(on.exit, list(restore, add = TRUE), envir = env)
}

# A library of links to every package this session can load except those in
# `without`, with `corvath` taken from `corvath_dir` when given.
linked_library <- function(dir, without = character(), corvath_dir = NULL) {
  dir.create(dir, showWarnings = FALSE)
  for (lib in .libPaths()) {
    for (pkg in list.files(lib)) {
      to <- file.path(dir, pkg)
      if (pkg %in% without || file.exists(to) ||
          !file.exists(file.path(lib, pkg, "DESCRIPTION"))) next
      file.symlink(file.path(lib, pkg), to)
    }
  }
  if (!is.null(corvath_dir)) {
    unlink(file.path(dir, "corvath"))
    file.symlink(corvath_dir, file.path(dir, "corvath"))
  }
  normalizePath(dir)
}

# A PSOCK worker whose library paths are exactly `libs` (nothing of the
# site library or R's own beyond what they hold).
restricted_worker <- function(libs) {
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = libs, verbose = FALSE)
  parallel::clusterCall(cl, function(libs) {
    assign(".lib.loc", c(libs, .Library), envir = environment(.libPaths))
    invisible()
  }, libs)
  cl
}

backend_run <- function(inputs, ...) {
  corvath_run(inputs$links, inputs$priors, nsweeps = 120, burnin = 10, thin = 2,
              chains = 3, seed = 11, checkpoint_every = 0.05, ...)
}

test_that("every installed backend gives the sequential fit, bit for bit", {
  skip_if_not_installed("future")
  skip_on_cran()
  inputs <- chain_inputs(I = 40L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-3, corvath.run_directory = NULL,
                 future.cache.path = NULL)
  on.exit(options(old), add = TRUE)
  reference <- without_seconds(with_plan(backend_run(inputs), future::sequential))
  local_worker_libs()
  run_dir <- local_test_dir("run-dir-")
  # batchtools' registries go there too, not into the tests' directory.
  options(corvath.run_directory = run_dir,
          future.cache.path = file.path(run_dir, ".future"))

  backends <- list(
    list(name = "multisession", package = "future",
         plan = function() future::plan(future::multisession, workers = 2)),
    list(name = "callr", package = "future.callr",
         plan = function() future::plan(future.callr::callr, workers = 2)),
    list(name = "batchtools_local", package = "future.batchtools",
         plan = function() future::plan(future.batchtools::batchtools_local)),
    list(name = "mirai_multisession", package = "future.mirai",
         plan = function() future::plan(future.mirai::mirai_multisession, workers = 2))
  )
  for (backend in backends) {
    if (!requireNamespace(backend$package, quietly = TRUE)) next
    before <- backend$plan()
    fit <- tryCatch(backend_run(inputs), finally = future::plan(before))
    expect_identical(without_seconds(fit), reference, info = backend$name)
    # The file of the inputs (for callr and batchtools) goes with the run.
    expect_length(list.files(run_dir, pattern = "^corvath-inputs-", recursive = TRUE), 0L)
  }
  # Inputs too large to send with every round: a fresh process finds them
  # in the file the session wrote, a persistent worker by their hash.
  big <- chain_inputs(I = 3000L, J = 4L)
  big_reference <- without_seconds(with_plan(
    corvath_run(big$links, big$priors, nsweeps = 8, chains = 2, seed = 5,
                checkpoint_every = 1e-9), future::sequential))
  for (backend in backends[1:2]) {
    if (!requireNamespace(backend$package, quietly = TRUE)) next
    before <- backend$plan()
    fit <- tryCatch(corvath_run(big$links, big$priors, nsweeps = 8, chains = 2,
                                seed = 5, checkpoint_every = 1e-9),
                    finally = future::plan(before))
    expect_identical(without_seconds(fit), big_reference, info = backend$name)
  }
})

test_that("a worker that lost the inputs asks for them again; a changed file is refused", {
  inputs <- chain_inputs(I = 20L, J = 3L)
  dir <- local_test_dir("inputs-")
  hash <- corvath:::inputs_hash(inputs$links, inputs$priors)
  held <- corvath:::inputs_transport(inputs$links, inputs$priors, "inline", hash = hash)
  # The first round of a chain carries the matrices; later ones the hash.
  expect_identical(corvath:::round_transport(held, TRUE)$priors, inputs$priors)
  later <- corvath:::round_transport(held, FALSE)
  expect_null(later$priors)
  corvath:::forget_model(later)
  task <- list(
    chain = 1L, transport = later, size = dim(inputs$priors), state = NULL,
    rng = corvath:::chain_streams(1, 1)[[1]], init = NULL, done = 0, sweeps_to_run = 5,
    burnin = 0, thin = 1, keep_classes = TRUE, keep_weights = FALSE,
    keep_counts = TRUE, rate = NA_real_, round_seconds = 1,
    segment_seconds = 1e-3, report = NULL, fault = NULL,
    session = list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  )
  out <- corvath:::chain_round(task)
  expect_true(out$needs_inputs)
  expect_identical(out$sweeps, 0)

  # A file the worker reads must be the one the session hashed.
  filed <- corvath:::inputs_transport(inputs$links, inputs$priors, "file", dir, hash)
  expect_true(file.exists(filed$path))
  task$transport <- corvath:::round_transport(filed, TRUE)
  expect_null(task$transport$priors)
  out <- corvath:::chain_round(task)
  expect_null(out$error)
  expect_identical(out$sweeps, 5)
  corvath:::forget_model(list(hash = filed$hash))
  saveRDS(list(links = inputs$links, priors = inputs$priors + 1), filed$path)
  out <- corvath:::chain_round(task)
  expect_s3_class(out$error, "corvath_worker_error")
  expect_match(conditionMessage(out$error), "not where the session wrote them")
  corvath:::forget_model(filed)
  expect_false(file.exists(filed$path))
})

test_that("a worker without progressr runs with progress = TRUE, and the session reports its sweeps", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 30L, J = 3L)
  reference <- without_seconds_and_call(backend_run(inputs))
  lib <- linked_library(local_test_dir("no-progressr-"), without = "progressr")
  cl <- restricted_worker(lib)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_false(parallel::clusterEvalQ(cl, requireNamespace("progressr", quietly = TRUE))[[1]])
  sweeps <- 0
  fit <- with_plan(withCallingHandlers(
    backend_run(inputs, progress = TRUE),
    progression = function(p) {
      if (identical(p$type, "update")) sweeps <<- sweeps + p$amount
    }
  ), future::cluster, workers = cl)
  expect_identical(without_seconds_and_call(fit), reference)
  expect_equal(sweeps, 3 * 120)
})

test_that("a worker that cannot load corvath fails its chain saying so, on PSOCK and mirai workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  lib <- linked_library(local_test_dir("no-corvath-"), without = "corvath")
  inputs <- chain_inputs(I = 10L, J = 3L)
  run <- function() corvath_run(inputs$links, inputs$priors, nsweeps = 10, seed = 1)
  plans <- list(cluster = function() {
    cl <- restricted_worker(lib)
    on.exit(parallel::stopCluster(cl))
    with_plan(run(), future::cluster, workers = cl)
  })
  if (requireNamespace("future.mirai", quietly = TRUE)) {
    plans$mirai <- function() {
      mirai::daemons(1)
      on.exit(mirai::daemons(0))
      # Collected, so that it is done before the round arrives.
      mirai::everywhere(assign(".lib.loc", c(lib, .Library), envir = environment(.libPaths)),
                        lib = lib)[]
      with_plan(run(), future.mirai::mirai_cluster)
    }
  }
  for (plan in names(plans)) {
    e <- expect_error(plans[[plan]](), class = "corvath_chain_error", info = plan)
    expect_s3_class(e$parent, "corvath_worker_error")
    expect_match(conditionMessage(e$parent), paste(
      "^a worker cannot load corvath; install the same version of corvath where the",
      "plan's workers run: .*no package called"), info = plan)
  }
})

test_that("a worker with another version of corvath fails naming both versions", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  # A copy of the installed corvath that says it is another version.
  copy <- local_test_dir("old-corvath-")
  file.copy(find.package("corvath"), copy, recursive = TRUE)
  meta <- file.path(copy, "corvath", "Meta", "package.rds")
  info <- readRDS(meta)
  info$DESCRIPTION[["Version"]] <- "0.0.9"
  saveRDS(info, meta)
  lib <- linked_library(local_test_dir("other-version-"),
                        corvath_dir = file.path(copy, "corvath"))
  cl <- restricted_worker(lib)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  inputs <- chain_inputs(I = 10L, J = 3L)
  e <- expect_error(
    with_plan(corvath_run(inputs$links, inputs$priors, nsweeps = 10, chains = 2, seed = 1),
              future::cluster, workers = cl),
    class = "corvath_chain_error"
  )
  expect_s3_class(e$parent, "corvath_worker_error")
  ours <- as.character(utils::packageVersion("corvath"))
  expect_identical(e$parent$versions, c(session = ours, worker = "0.0.9"))
  expect_match(conditionMessage(e), sprintf("runs corvath 0.0.9 (in %s) but the session runs corvath %s",
                                            normalizePath(copy), ours), fixed = TRUE)
})

test_that("the limit measures silence: healthy rounds longer than it run on, silent or dead workers fail their chain", {
  skip_if_not_installed("future")
  skip_on_cran()
  local_worker_libs()
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  run_dir <- local_test_dir("silence-")
  inputs <- chain_inputs(I = 25L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4, corvath.heartbeat_seconds = 0.1,
                 corvath.run_directory = run_dir, corvath.fault = NULL,
                 corvath.worker_timeout = NULL)
  on.exit(options(old), add = TRUE)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, chains = 2, seed = 9, ...)
  }
  clean <- without_seconds_and_call(run())
  # Rounds of some seconds (one per chain), with a limit of one second of
  # silence.
  big <- chain_inputs(I = 2000L, J = 5L)
  long_run <- function() {
    old <- options(corvath.segment_seconds = 0.05)
    on.exit(options(old))
    corvath_run(big$links, big$priors, nsweeps = 40000, chains = 2, seed = 3,
                keep = "counts", checkpoint_every = 60)
  }
  long_clean <- without_seconds_and_call(long_run())
  cases <- list(
    hang = list(action = "hang", message = "did not answer within 2 s"),
    stop = list(action = "stop", message = "did not answer within 2 s"),
    exit = list(action = "exit", message = "stopped before its round ended")
  )
  # The PSOCK cluster takes the stopped worker only (its dead worker is in
  # the table of killed workers).
  plans <- list(
    multisession = list(package = "future", cases = names(cases), plan = function() {
      future::plan(future::multisession, workers = 2)
    }),
    callr = list(package = "future.callr", cases = names(cases), plan = function() {
      future::plan(future.callr::callr, workers = 2)
    }),
    cluster = list(package = "parallelly", cases = "stop", plan = function() {
      future::plan(future::cluster, workers = rep("localhost", 2),
                   rscript_libs = .libPaths())
    })
  )
  stopped <- file.path(run_dir, "stopped-pid")
  # A stopped worker that its backend did not end is ended here.
  on.exit(if (file.exists(stopped)) {
    tools::pskill(as.integer(readLines(stopped)), tools::SIGKILL)
  }, add = TRUE)
  for (name in names(plans)) {
    if (!requireNamespace(plans[[name]]$package, quietly = TRUE)) next
    before <- plans[[name]]$plan()
    if (length(plans[[name]]$cases) == length(cases)) {
      options(corvath.worker_timeout = 1)
      fit <- tryCatch(long_run(), finally = options(corvath.worker_timeout = NULL))
      expect_identical(without_seconds_and_call(fit), long_clean, info = name)
    }
    for (case in cases[plans[[name]]$cases]) {
      info <- paste(name, case$action)
      file <- tempfile(fileext = ".rds")
      options(corvath.fault = list(chain = 2, after = 70, action = case$action,
                                   file = stopped),
              corvath.worker_timeout = 2)
      warned <- NULL
      fit <- withCallingHandlers(
        run(checkpoint = file, checkpoint_every = 0.01),
        corvath_chain_failure = function(w) {
          warned <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        },
        corvath_round_message = function(m) invokeRestart("muffleMessage")
      )
      options(corvath.fault = NULL, corvath.worker_timeout = NULL)
      if (file.exists(stopped)) {
        tools::pskill(as.integer(readLines(stopped)), tools::SIGKILL)
        unlink(stopped)
      }
      expect_match(warned, "^chain 2 failed with corvath_worker_error", info = info)
      expect_match(conditionMessage(fit$chains[[2]]$error), case$message, info = info)
      expect_identical(fit$chains[[1]], clean$chains[[1]], info = info)
      resumed <- with_plan(corvath_resume(file), future::sequential)
      expect_identical(without_seconds_and_call(resumed), clean, info = info)
      unlink(file)
    }
    future::plan(before)
    expect_length(list.files(run_dir, pattern = "beat"), 0L)
  }
})

test_that("a round fails after the limit of silence, waits in a queue without one, and falls back to its length", {
  old <- options(corvath.worker_timeout = 5, corvath.queue_timeout = NULL)
  on.exit(options(old), add = TRUE)
  # A round sent at 0 for 10 s; `heard` is the last sign of life (NA: none).
  cases <- list(
    list(beats = "condition", scheduler = FALSE, heard = 95, now = 100, lost = NA),
    list(beats = "condition", scheduler = FALSE, heard = 90, now = 100.5,
         lost = "did not answer within 5 s"),
    list(beats = "file", scheduler = TRUE, heard = 96, now = 101.5,
         lost = "did not answer within 5 s"),
    # No sign yet: on a scheduler, queued (no limit unless one is set) ...
    list(beats = "file", scheduler = TRUE, heard = NA, now = 1e5, lost = NA, told = TRUE),
    list(beats = "file", scheduler = TRUE, heard = NA, now = 101, queue = 100,
         lost = "waited in the queue for more than 2 min"),
    # ... elsewhere, starting or unable to give signs: the limit and the
    # round's length.
    list(beats = "condition", scheduler = FALSE, heard = NA, now = 14.9, lost = NA),
    list(beats = "condition", scheduler = FALSE, heard = NA, now = 15.1,
         lost = "did not answer within 5 s"),
    list(beats = NULL, scheduler = FALSE, heard = NA, now = 15.1,
         lost = "did not answer within 5 s")
  )
  for (case in cases) {
    info <- paste(format(case$beats), case$heard, case$now)
    options(corvath.queue_timeout = case$queue)
    s <- new.env()
    s$beats <- case$beats
    s$beat_seconds <- 2
    s$heard <- case$heard
    s$queue_told <- FALSE
    s$backend <- list(scheduler = case$scheduler)
    s$rounds <- list(timeout = function() getOption("corvath.worker_timeout", 300))
    round <- list(at = 0, seconds = 10)
    told <- 0
    out <- withCallingHandlers(
      corvath:::silent_round(s, 1L, round, case$now),
      corvath_queue_message = function(m) {
        told <<- told + 1
        invokeRestart("muffleMessage")
      })
    if (is.na(case$lost)) {
      expect_null(out, info = info)
    } else {
      expect_s3_class(out$error, "corvath_worker_error")
      expect_match(conditionMessage(out$error), case$lost, fixed = TRUE, info = info)
    }
    expect_identical(told, if (isTRUE(case$told)) 1 else 0, info = info)
  }
})

test_that("workers killed early or mid-round fail their chains only, on every worker backend", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 25L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4, corvath.fault = NULL,
                 corvath.run_directory = NULL, future.cache.path = NULL)
  on.exit(options(old), add = TRUE)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, chains = 3, seed = 4, ...)
  }
  clean <- without_seconds_and_call(run())
  plans <- list(
    multisession = function(expr) with_plan(expr, future::multisession, workers = 3),
    cluster = function(expr) with_plan(expr, future::cluster,
                                       workers = rep("localhost", 3),
                                       rscript_libs = .libPaths())
  )
  # mirai's daemons find the corvath under test through R_LIBS, so do
  # callr's and batchtools' fresh processes.
  local_worker_libs()
  if (requireNamespace("future.mirai", quietly = TRUE)) {
    plans$mirai <- function(expr) {
      with_plan(expr, future.mirai::mirai_multisession, workers = 3)
    }
  }
  if (requireNamespace("future.callr", quietly = TRUE)) {
    plans$callr <- function(expr) with_plan(expr, future.callr::callr, workers = 3)
  }
  # batchtools_local runs each round in an Rscript of its own, one after
  # another: a killed job fails its chain, and the session runs the next.
  # The registries of failed jobs go too, not only those that succeeded;
  # batchtools' own warning of a job that ended without a result is muffled.
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    plans$batchtools_local <- function(expr) {
      with_plan(withCallingHandlers(
        suppressMessages(expr, classes = "corvath_backend_message"),
        warning = function(w) {
          if (grepl("waitForJobs", conditionMessage(w), fixed = TRUE)) {
            invokeRestart("muffleWarning")
          }
        }), future.batchtools::batchtools_local, delete = "always")
    }
  }
  run_dir <- local_test_dir("killed-")
  options(corvath.run_directory = run_dir,
          future.cache.path = file.path(run_dir, ".future"))
  # Two of three workers die: before their first sweep, or after rounds
  # and checkpoints of their own.
  for (plan in names(plans)) for (after in c(0, 90)) {
    info <- sprintf("%s, killed after %d sweeps", plan, after)
    file <- tempfile(fileext = ".rds")
    options(corvath.fault = list(chain = 2:3, after = after, action = "exit"))
    failed <- integer()
    fit <- withCallingHandlers(
      plans[[plan]](run(checkpoint = file, checkpoint_every = 0.01)),
      corvath_chain_failure = function(w) {
        failed <<- c(failed, as.integer(sub("^chain ([0-9]+) .*", "\\1", conditionMessage(w))))
        invokeRestart("muffleWarning")
      },
      corvath_round_message = function(m) invokeRestart("muffleMessage")
    )
    options(corvath.fault = NULL)
    expect_setequal(failed, 2:3)
    for (k in 2:3) {
      expect_s3_class(fit$chains[[k]]$error$parent, "corvath_worker_error")
    }
    expect_identical(fit$chains[[1]], clean$chains[[1]], info = info)
    expect_identical(without_seconds_and_call(corvath_resume(file)), clean, info = info)
    unlink(file)
  }
})

test_that("a PSOCK worker that runs out of memory fails its chain only", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  why <- capped_child_unavailable()
  if (!is.null(why)) skip(why)
  if (!nzchar(Sys.which("prlimit"))) skip("prlimit is needed to cap a worker's memory")
  # 30 MB of inputs: a worker needs some 210 MB of address space beyond what
  # it has once started for them (the transfer, the packages and the model);
  # one capped at 20 MB beyond that starts but cannot take them.
  inputs <- chain_inputs(I = 1000000L, J = 4L)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 4, chains = 2, seed = 6, ...)
  }
  clean <- without_seconds_and_call(run())
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = .libPaths())
  started <- parallel::clusterEvalQ(cl, {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmPeak", status, value = TRUE))) * 1024
  })[[1L]]
  rscript <- c("prlimit", sprintf("--as=%.0f", started + 20e6),
               file.path(R.home("bin"), "Rscript"))
  capped <- tryCatch(
    parallelly::makeClusterPSOCK(1L, rscript = rscript, rscript_libs = .libPaths()),
    error = function(e) NULL)
  if (is.null(capped)) {
    parallel::stopCluster(cl)
    skip("a worker with a capped address space does not start here")
  }
  cl <- c(cl, capped)
  # The dead worker's connection is closed too.
  on.exit(for (i in seq_along(cl)) {
    try(parallel::stopCluster(cl[i]), silent = TRUE)
    try(close(cl[[i]]$con), silent = TRUE)
  }, add = TRUE)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  failed <- integer()
  fit <- withCallingHandlers(
    with_plan(run(checkpoint = file), future::cluster, workers = cl),
    corvath_chain_failure = function(w) {
      failed <<- c(failed, as.integer(sub("^chain ([0-9]+) .*", "\\1", conditionMessage(w))))
      invokeRestart("muffleWarning")
    },
    corvath_round_message = function(m) invokeRestart("muffleMessage")
  )
  # Which chain the capped worker took is the backend's choice.
  expect_length(failed, 1L)
  expect_s3_class(fit$chains[[failed]]$error$parent, "corvath_worker_error")
  expect_identical(fit$chains[[3L - failed]], clean$chains[[3L - failed]])
  resumed <- with_plan(corvath_resume(file), future::sequential)
  expect_identical(without_seconds_and_call(resumed), clean)
})

test_that("a backend that fails to launch, poll or cancel a round fails that chain only", {
  inputs <- chain_inputs(I = 20L, J = 3L)
  clean <- without_seconds_and_call(
    corvath_run(inputs$links, inputs$priors, nsweeps = 40, chains = 3, seed = 8))
  # A backend that runs rounds in the session and breaks, for chain 2, in
  # one of its calls.
  broken_backend <- function(where) {
    function() {
      calls <- 0
      list(
        workers = 3, parallel = TRUE, transport = "always", scheduler = FALSE,
        shipped_progress = function(report) NULL,
        launch = function(task) {
          if (where == "launch" && task$chain == 2) stop("connection to node 2 lost")
          list(chain = task$chain, out = corvath:::chain_round(task))
        },
        resolved = function(handle) {
          if (where == "resolved" && handle$chain == 2) stop("failed to call dummy() on node 2")
          TRUE
        },
        value = function(handle, chain) {
          if (where == "value" && chain == 2) return("not a round")
          handle$out
        },
        cancel = function(handles) {
          if (length(handles)) stop("cannot cancel")
        }
      )
    }
  }
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  real <- asNamespace("corvath")$chain_backend
  swap <- swap_chain_backend
  on.exit(swap(real), add = TRUE)
  for (where in c("launch", "resolved", "value")) {
    swap(broken_backend(where))
    fit <- withCallingHandlers(
      corvath_run(inputs$links, inputs$priors, nsweeps = 40, chains = 3, seed = 8,
                  checkpoint = file, checkpoint_every = 1e-3),
      corvath_chain_failure = function(w) invokeRestart("muffleWarning"))
    swap(real)
    expect_s3_class(fit$chains[[2]]$error$parent, "corvath_worker_error")
    expect_identical(fit$chains[c(1, 3)], clean$chains[c(1, 3)], info = where)
    expect_identical(without_seconds_and_call(corvath_resume(file)), clean, info = where)
  }
})

test_that("inputs go with one first round per worker, and again only to a worker that asks", {
  inputs <- chain_inputs(I = 20L, J = 3L)
  clean <- without_seconds_and_call(
    corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 6, seed = 2))
  # Two workers in the session, which share its model of the inputs; the
  # second forgets it once, as a worker started again would.
  carried <- 0
  forgot <- FALSE
  backend <- function() {
    list(
      workers = 2, parallel = TRUE, transport = "inline", scheduler = FALSE,
      shipped_progress = function(report) NULL,
      launch = function(task) {
        if (!is.null(task$transport$priors)) carried <<- carried + 1
        if (!forgot && task$chain == 4) {
          forgot <<- TRUE
          corvath:::forget_model(task$transport)
        }
        corvath:::chain_round(task)
      },
      resolved = function(handle) TRUE,
      value = function(handle, chain) handle,
      cancel = function(handles) invisible()
    )
  }
  real <- asNamespace("corvath")$chain_backend
  swap <- swap_chain_backend
  swap(backend)
  on.exit(swap(real), add = TRUE)
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 6, seed = 2)
  swap(real)
  expect_identical(without_seconds_and_call(fit), clean)
  expect_identical(carried, 3)
})

test_that("a plan that runs rounds in the submitting call says, once, that chains run one after another", {
  skip_if_not_installed("future")
  inputs <- chain_inputs(I = 10L, J = 3L)
  told <- corvath:::synchronous_told
  rm(list = ls(told), envir = told)
  on.exit(rm(list = ls(told), envir = told), add = TRUE)
  run <- function(chains) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 10, chains = chains, seed = 1)
  }
  expect_silent(run(1))
  expect_message(run(2), class = "corvath_backend_message",
                 regexp = "Chains run one after another on the sequential plan")
  expect_silent(run(2))
  skip_if_not_installed("future.batchtools")
  skip_on_cran()
  local_worker_libs()
  run_dir <- local_test_dir("synchronous-")
  old <- options(corvath.run_directory = run_dir,
                 future.cache.path = file.path(run_dir, ".future"))
  on.exit(options(old), add = TRUE)
  m <- expect_message(with_plan(run(2), future.batchtools::batchtools_local),
                      class = "corvath_backend_message")
  expect_identical(m$plan, "batchtools_local")
})

test_that("a plan with no workers is an error at once", {
  skip_if_not_installed("future.mirai")
  skip_on_cran()
  mirai::daemons(1)
  on.exit(mirai::daemons(0), add = TRUE)
  inputs <- chain_inputs(I = 10L, J = 3L)
  with_plan({
    mirai::daemons(0)
    expect_error(corvath_run(inputs$links, inputs$priors, nsweeps = 10, seed = 1),
                 class = "corvath_worker_error", regexp = "has no workers")
  }, future.mirai::mirai_cluster)
})

test_that("a PSOCK worker of another user, which cannot signal the session, finishes the run", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  runuser <- Sys.which("runuser")
  user <- "nobody"
  skip_if(!nzchar(runuser) || Sys.info()[["effective_user"]] != "root",
          "needs root and runuser")
  readable <- system2(runuser, c("-u", user, "--", file.path(R.home("bin"), "Rscript"),
                                 "-e", shQuote(sprintf("cat(requireNamespace('corvath', lib.loc = '%s', quietly = TRUE))",
                                                       dirname(find.package("corvath"))))),
                      stdout = TRUE, stderr = FALSE)
  skip_if(!identical(readable, "TRUE"), "the library is not readable by another user")
  inputs <- chain_inputs(I = 30L, J = 3L)
  reference <- without_seconds_and_call(backend_run(inputs))
  cl <- parallelly::makeClusterPSOCK(
    1L, rscript = c(runuser, "-u", user, "--", file.path(R.home("bin"), "Rscript")),
    rscript_libs = .libPaths(), verbose = FALSE
  )
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # The worker cannot signal the session, which is not taken for its end.
  pid <- Sys.getpid()
  expect_false(parallel::clusterCall(cl, tools::pskill, pid, 0L)[[1]])
  expect_false(parallel::clusterCall(cl, corvath:::session_gone,
                                     list(pid = pid, host = Sys.info()[["nodename"]]))[[1]])
  fit <- with_plan(backend_run(inputs), future::cluster, workers = cl)
  expect_identical(without_seconds_and_call(fit), reference)
})

test_that("rounds grow with the backend's fixed cost, not with the transfer of their traces", {
  cases <- list(
    # cost = fixed + per second of round
    list(worked = c(1, 2, 4, 8), cost = 0.5 + 0 * c(1, 2, 4, 8), fixed = 0.5),
    list(worked = c(1, 2, 4, 8), cost = 0.1 + 0.3 * c(1, 2, 4, 8), fixed = 0.1),
    list(worked = c(1, 2, 4, 8), cost = 0.3 * c(1, 2, 4, 8), fixed = 0),
    # Rounds of one length: the median cost.
    list(worked = c(5, 5, 5), cost = c(1, 3, 2), fixed = 2),
    # Never more than the smallest cost seen.
    list(worked = c(1, 10), cost = c(1, 0.5), fixed = 0.5),
    # Nothing to fit a line to: no rounds, rounds without work, one round,
    # rounds of equal length, values that are not numbers.
    list(worked = numeric(), cost = numeric(), fixed = 0),
    list(worked = c(0, 0), cost = c(0.3, 0.4), fixed = 0),
    list(worked = 2, cost = 0.4, fixed = 0.4),
    list(worked = c(3, 3, 3, 3), cost = c(0.1, 0.1, 0.1, 0.1), fixed = 0.1),
    list(worked = c(NaN, 1, Inf, 1), cost = c(1, 0.2, 1, NA), fixed = 0.2)
  )
  for (case in cases) {
    expect_equal(corvath:::fixed_round_cost(case$cost, case$worked), case$fixed,
                 info = paste(case$cost, collapse = " "))
  }

  backend <- list(parallel = TRUE)
  sizer <- corvath:::round_sizer(every = 0.5, backend, cap = 4 * 0.5)
  expect_identical(sizer$seconds(), 0.5)
  sizer$measured(took = 9, round_seconds = 0.5, first = TRUE)  # not counted
  expect_identical(sizer$seconds(), 0.5)
  # Rounds grow to make the cost 2% of them, but no further than four
  # times what was asked.
  expect_message(sizer$measured(took = 0.5 + 0.2, round_seconds = 0.5),
                 class = "corvath_round_message", regexp = "every 2 s rather than every 0.5 s")
  expect_equal(sizer$seconds(), 2)
  expect_silent(sizer$measured(took = 2 + 0.2, round_seconds = 2))  # told once
  # Without a checkpoint to write, rounds grow as far as the cost asks.
  free <- corvath:::round_sizer(every = 0.5, backend, told = TRUE)
  free$measured(took = 0.5 + 0.2, round_seconds = 0.5)
  expect_equal(free$seconds(), 10)
  old <- options(corvath.worker_timeout = 7)
  on.exit(options(old))
  expect_identical(sizer$timeout(), 7)
  options(corvath.worker_timeout = NULL)
  expect_gte(sizer$timeout(), 300)
  # The session itself costs nothing per round.
  alone <- corvath:::round_sizer(every = 0.5, list(parallel = FALSE))
  alone$measured(took = 5, round_seconds = 0.5)
  expect_identical(alone$seconds(), 0.5)
  # Rounds that did no work, a single one, rounds of one length: every
  # length and limit is a number, and where no cost is known rounds are as
  # long as asked.
  cases <- list(
    list(took = c(0.3, 0.4), worked = c(0, 0), seconds = 2),
    list(took = 0.4, worked = 0, seconds = 2),
    list(took = c(2.01, 2.01, 2.01), worked = c(2, 2, 2), seconds = 2),
    list(took = c(NaN, Inf, 1), worked = c(1, 1, NA), seconds = 2),
    list(took = c(3, 3), worked = c(2, 2), seconds = 8)
  )
  for (case in cases) {
    s <- corvath:::round_sizer(2, list(parallel = TRUE), told = TRUE, cap = 8)
    for (i in seq_along(case$took)) s$measured(case$took[[i]], case$worked[[i]])
    info <- paste(case$took, case$worked, collapse = " ")
    expect_identical(s$seconds(), case$seconds, info = info)
    expect_true(is.finite(s$timeout()) && s$timeout() >= 300, info = info)
    expect_true(is.finite(s$fixed_cost()), info = info)
  }

  # The wait between looks grows by half from 20 ms to at most 2% of a
  # round (1 s for the longest rounds), and starts again once a round is in.
  poll <- corvath:::backoff(function() 10)
  delays <- vapply(1:8, function(i) {
    poll$wait()
    environment(poll$wait)$delay
  }, numeric(1))
  expect_equal(delays, pmin(0.02 * 1.5^(1:8), 0.2))
  expect_equal(poll$slack(), 0.1)
  poll$reset()
  expect_identical(c(environment(poll$wait)$delay, poll$slack()), c(0.02, 0))
  long <- corvath:::backoff(function() 1000)
  environment(long$wait)$delay <- 0.9
  long$wait()
  expect_identical(environment(long$wait)$delay, 1)
})

test_that("a cluster worker is sent its rounds, never its results back", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 5000L, J = 3L)
  run <- function() {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, thin = 2, chains = 2,
                seed = 4, keep = c("classes", "weights", "counts"))
  }
  clean <- without_seconds_and_call(run())
  # The worker writes the size of each message it receives; the plan's
  # default collects garbage on its workers between rounds.
  sizes <- tempfile()
  on.exit(unlink(sizes), add = TRUE)
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(sizes) {
    suppressMessages(trace("recvData", where = asNamespace("parallel"), print = FALSE,
                           exit = bquote(cat(length(serialize(returnValue(), NULL)), "\n",
                                             file = .(sizes), append = TRUE))))
    invisible()
  }, sizes)
  fit <- with_plan(run(), future::cluster, workers = cl)
  expect_identical(without_seconds_and_call(fit), clean)
  largest <- max(as.numeric(readLines(sizes)))
  traces <- as.numeric(object.size(clean$chains[[1L]]$weights))
  # Each chain's round runs to its end: its task is the inputs and a few
  # settings, a fraction of its traces (1.6 MB of weights).
  expect_lt(largest, traces / 4)
})
