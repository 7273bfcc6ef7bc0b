# Chains on a Slurm cluster through future.batchtools, with the job template
# that future.batchtools ships; skipped where no Slurm answers.

slurm_answers <- function() {
  nzchar(Sys.which("sbatch")) && nzchar(Sys.which("sinfo")) &&
    identical(suppressWarnings(system2("sinfo", "-h", stdout = FALSE, stderr = FALSE)), 0L)
}

# Jobs find corvath through R_LIBS, run this R's Rscript (the template calls
# it by name, and R CMD check puts a stand-in first on the PATH) and write
# their registry under a directory of the test's own; batchtools names the
# jobs' owner from USER.
local_slurm_session <- function(env = parent.frame()) {
  old_env <- Sys.getenv(c("USER", "R_LIBS", "PATH"), unset = NA)
  Sys.setenv(USER = Sys.info()[["effective_user"]],
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
             PATH = paste(R.home("bin"), Sys.getenv("PATH"), sep = .Platform$path.sep))
  dir <- tempfile("slurm-run-")
  dir.create(dir)
  old_wd <- setwd(dir)
  restore <- function() {
    setwd(old_wd)
    for (name in names(old_env)) {
      if (is.na(old_env[[name]])) Sys.unsetenv(name) else
        do.call(Sys.setenv, as.list(old_env[name]))
    }
    unlink(dir, recursive = TRUE)
  }
  do.call(on.exit, list(quote(restore()), add = TRUE), envir = env)
  assign("restore", restore, envir = env)
  normalizePath(dir)
}

# The ids of this user's jobs that Slurm still knows, by name.
slurm_jobs <- function() {
  out <- suppressWarnings(system2("squeue", c("-h", "-u", Sys.info()[["effective_user"]],
                                              "-o", shQuote("%i %j %T")), stdout = TRUE))
  out[grepl("corvath-chain-", out)]
}

test_that("the shipped Slurm template runs the chains and gives the sequential fit", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  skip_if_not(slurm_answers(), "no Slurm answers here")
  local_slurm_session()
  inputs <- chain_inputs(I = 40L, J = 3L)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, burnin = 5, chains = 2,
                seed = 21, ...)
  }
  reference <- without_seconds(run())
  fit <- with_plan(run(), future.batchtools::batchtools_slurm, template = "slurm")
  expect_identical(without_seconds(fit), reference)
})

test_that("time in Slurm's queue is not silence; a suspended job fails its chain only, and resumes", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("callr")
  skip_if_not(slurm_answers(), "no Slurm answers here")
  dir <- local_slurm_session()
  inputs <- chain_inputs(I = 2000L, J = 5L)
  old <- options(corvath.heartbeat_seconds = 0.2, corvath.worker_timeout = 3,
                 corvath.segment_seconds = 0.05)
  on.exit(options(old), add = TRUE)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 40000, chains = 2, seed = 5,
                keep = "counts", ...)
  }
  reference <- without_seconds_and_call(run())
  node <- suppressWarnings(system2("sinfo", c("-h", "-o", "%n"), stdout = TRUE))[[1]]
  scontrol <- function(...) {
    suppressWarnings(system2("scontrol", c(...), stdout = FALSE, stderr = FALSE))
  }

  # No node takes jobs for some seconds, longer than the limit: the rounds
  # wait in the queue, the session says so once, and the chains run once
  # the node is back.
  scontrol("update", paste0("nodename=", node), "state=drain", "reason=corvath-test")
  on.exit(scontrol("update", paste0("nodename=", node), "state=resume"), add = TRUE)
  back <- callr::r_bg(function(node) {
    Sys.sleep(6)
    system2("scontrol", c("update", paste0("nodename=", node), "state=resume"))
  }, list(node = node))
  queued <- 0
  fit <- withCallingHandlers(
    with_plan(run(checkpoint_every = 1), future.batchtools::batchtools_slurm,
              template = "slurm"),
    corvath_queue_message = function(m) {
      queued <<- queued + 1
      invokeRestart("muffleMessage")
    },
    corvath_round_message = function(m) invokeRestart("muffleMessage")
  )
  back$wait(10)
  expect_identical(without_seconds_and_call(fit), reference)
  expect_identical(queued, 1)

  # The job of chain 2 is suspended once its round has begun (its heartbeat
  # file is there): that chain fails after the limit of silence, chain 1
  # runs on, the checkpoint resumes to the fit, and no job is left.
  file <- file.path(dir, "run.rds")
  stop_job <- callr::r_bg(function(dir) {
    repeat {
      beat <- list.files(dir, pattern = "-beat-2[.]txt$", recursive = TRUE, all.files = TRUE)
      jobs <- system2("squeue", c("-h", "-t", "R", "-n", "corvath-chain-2", "-o", "%i"),
                      stdout = TRUE)
      if (length(beat) && length(jobs)) break
      Sys.sleep(0.1)
    }
    Sys.sleep(0.5)
    system2("scontrol", c("suspend", jobs[[1]]))
    jobs[[1]]
  }, list(dir = dir))
  on.exit(if (stop_job$is_alive()) stop_job$kill(), add = TRUE)
  warned <- NULL
  fit <- withCallingHandlers(
    with_plan(run(checkpoint = file, checkpoint_every = 1),
              future.batchtools::batchtools_slurm, template = "slurm"),
    corvath_chain_failure = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    },
    corvath_round_message = function(m) invokeRestart("muffleMessage")
  )
  stop_job$wait(5)
  suspended <- stop_job$get_result()
  on.exit(system2("scancel", suspended), add = TRUE)
  expect_match(warned, "^chain 2 failed with corvath_worker_error: .*did not answer within 3 s")
  expect_identical(fit$chains[[1]], reference$chains[[1]])
  expect_identical(without_seconds_and_call(corvath_resume(file)), reference)
  # The cancelled job is gone within a moment.
  deadline <- Sys.time() + 20
  while (length(slurm_jobs()) && Sys.time() < deadline) Sys.sleep(0.5)
  expect_length(slurm_jobs(), 0L)
})
