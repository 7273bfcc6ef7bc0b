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

test_that("a worker that never answers or dies is given up, and the checkpoint resumes", {
  skip_if_not_installed("future")
  skip_on_cran()
  inputs <- chain_inputs(I = 25L, J = 3L)
  old <- options(corvath.segment_seconds = 1e-4)
  on.exit(options(old), add = TRUE)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 200, chains = 2, seed = 9, ...)
  }
  clean <- without_seconds_and_call(run())
  cases <- list(
    list(action = "hang", message = "did not answer within 2 s"),
    list(action = "exit", message = "stopped before its round ended")
  )
  for (case in cases) {
    file <- tempfile(fileext = ".rds")
    options(corvath.fault = list(chain = 2, after = 70, action = case$action),
            corvath.worker_timeout = 2)
    warned <- NULL
    fit <- withCallingHandlers(
      with_plan(run(checkpoint = file, checkpoint_every = 0.01),
                future::multisession, workers = 2),
      corvath_chain_failure = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      },
      corvath_round_message = function(m) invokeRestart("muffleMessage")
    )
    options(corvath.fault = NULL, corvath.worker_timeout = NULL)
    expect_match(warned, "^chain 2 failed with corvath_worker_error", info = case$action)
    expect_match(conditionMessage(fit$chains[[2]]$error), case$message, info = case$action)
    expect_identical(fit$chains[[1]], clean$chains[[1]], info = case$action)
    resumed <- corvath_resume(file)
    expect_identical(without_seconds_and_call(resumed), clean, info = case$action)
    unlink(file)
  }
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
    list(worked = c(1, 10), cost = c(1, 0.5), fixed = 0.5)
  )
  for (case in cases) {
    expect_equal(corvath:::fixed_round_cost(case$cost, case$worked), case$fixed,
                 info = paste(case$cost, collapse = " "))
  }

  backend <- list(parallel = TRUE)
  sizer <- corvath:::round_sizer(every = 0.5, backend)
  expect_identical(sizer$seconds(), 0.5)
  sizer$measured(took = 9, round_seconds = 0.5, first = TRUE)  # not counted
  expect_identical(sizer$seconds(), 0.5)
  expect_message(sizer$measured(took = 0.5 + 0.2, round_seconds = 0.5),
                 class = "corvath_round_message", regexp = "every 10 s rather than every 0.5 s")
  expect_equal(sizer$seconds(), 10)
  expect_silent(sizer$measured(took = 10 + 0.2, round_seconds = 10))  # told once
  old <- options(corvath.worker_timeout = 7)
  on.exit(options(old))
  expect_identical(sizer$timeout(), 7)
  options(corvath.worker_timeout = NULL)
  expect_gte(sizer$timeout(), 300)
  # The session itself costs nothing per round.
  alone <- corvath:::round_sizer(every = 0.5, list(parallel = FALSE))
  alone$measured(took = 5, round_seconds = 0.5)
  expect_identical(alone$seconds(), 0.5)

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
