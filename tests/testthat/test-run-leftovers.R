# Files a run writes beside its checkpoint for its workers: removed when the
# run ends, and, after the run was killed, by the next resume.

test_that("a run on callr leaves no inputs file, and a resume removes a killed run's", {
  skip_if_not_installed("processx")
  skip_if_not_installed("future.callr")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 400L, J = 4L)
  leftovers <- function(dir) list.files(dir, pattern = "^corvath-inputs-")

  # A run that ends removes its files itself.
  dir <- local_test_dir("leftovers")
  file <- file.path(dir, "run.rds")
  fit <- with_plan(corvath_run(inputs$links, inputs$priors, nsweeps = 50, chains = 2,
                               seed = 3, checkpoint = file),
                   future.callr::callr, workers = 2)
  expect_identical(leftovers(dir), character(0))

  # A run killed with SIGKILL leaves them; the next resume removes them.
  dir <- local_test_dir("killed")
  file <- file.path(dir, "run.rds")
  nsweeps <- sweeps_for_seconds(inputs, 4)
  line <- sprintf(paste0("corvath_run(inputs$links, inputs$priors, nsweeps = %.0f, ",
                         "thin = 100, chains = 2, seed = 3, checkpoint = file)"), nsweeps)
  child <- start_run_child(inputs, c(
    "options(corvath.checkpoint_every = 0.2)",
    "future::plan(future.callr::callr, workers = 2)",
    paste("fit <-", line)
  ), dir)
  on.exit(child$kill_tree(), add = TRUE)
  expect_true(wait_for(function() file.exists(file) || !child$is_alive(), 60))
  expect_true(child$is_alive())
  child$signal(tools::SIGKILL)
  child$wait(10)
  Sys.sleep(1)
  child$kill_tree()
  expect_true(length(leftovers(dir)) >= 1L)
  # Another run's files in the same directory are not touched.
  other <- file.path(dir, "corvath-inputs-1234abcd.rds")
  writeLines("another run's", other)
  resumed <- corvath_resume(file)
  expect_identical(leftovers(dir), basename(other))
  expect_identical(without_seconds(resumed), without_seconds(eval(parse(text = line))))
})
