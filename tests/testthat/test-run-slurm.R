# Chains on a Slurm cluster through future.batchtools, with the job template
# that future.batchtools ships; skipped where no Slurm answers.

slurm_answers <- function() {
  nzchar(Sys.which("sbatch")) && nzchar(Sys.which("sinfo")) &&
    identical(suppressWarnings(system2("sinfo", "-h", stdout = FALSE, stderr = FALSE)), 0L)
}

test_that("the shipped Slurm template runs the chains and gives the sequential fit", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  skip_if_not(slurm_answers(), "no Slurm answers here")
  # batchtools names the jobs' owner from USER; the jobs find corvath
  # through R_LIBS, run this R's Rscript (the template calls it by name,
  # and R CMD check puts a stand-in first on the PATH) and write their
  # registry under the run's directory.
  old_env <- Sys.getenv(c("USER", "R_LIBS", "PATH"), unset = NA)
  Sys.setenv(USER = Sys.info()[["effective_user"]],
             R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
             PATH = paste(R.home("bin"), Sys.getenv("PATH"), sep = .Platform$path.sep))
  dir <- tempfile("slurm-run-")
  dir.create(dir)
  old_wd <- setwd(dir)
  on.exit({
    setwd(old_wd)
    for (name in names(old_env)) {
      if (is.na(old_env[[name]])) Sys.unsetenv(name) else
        do.call(Sys.setenv, as.list(old_env[name]))
    }
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  inputs <- chain_inputs(I = 40L, J = 3L)
  run <- function(...) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, burnin = 5, chains = 2,
                seed = 21, ...)
  }
  reference <- without_seconds(run())
  fit <- with_plan(run(), future.batchtools::batchtools_slurm, template = "slurm")
  expect_identical(without_seconds(fit), reference)
})
