# Fixtures and helpers for runs with several chains, checkpoints and child
# processes.

# A new empty directory, removed with everything in it when the calling test
# (or function) ends.
local_test_dir <- function(prefix, env = parent.frame()) {
  dir <- tempfile(prefix)
  dir.create(dir)
  do.call(on.exit, list(bquote(unlink(.(dir), recursive = TRUE)), add = TRUE), envir = env)
  dir
}

# A deterministic J x J links and J x I priors with some structure.
chain_inputs <- function(I = 30L, J = 3L) {
  links <- outer(seq_len(J), seq_len(J), function(a, b) ((a * b) %% 5) + 0.5)
  links[, 1L] <- 0  # the model ignores column 1
  priors <- matrix(((seq_len(J * I) * 7L) %% 11L) + 1, J, I)
  list(links = links, priors = priors)
}

without_seconds <- function(fit) {
  fit$seconds <- NULL
  fit
}

# A fit without its timings and its call, for fits that must agree though
# made by different calls.
without_seconds_and_call <- function(fit) {
  fit <- without_seconds(fit)
  fit$call <- NULL
  fit
}

# The package's example data.
example_data <- function() {
  env <- new.env()
  utils::data("corvath_example", package = "corvath", envir = env)
  env$corvath_example
}

# Chain k of a run made the plain way: one model, one start and one native
# call of every sweep, as the run would be without segments.
one_call_chain <- function(inputs, k, nsweeps, burnin, thin, seed,
                           keep = c("classes", "weights", "counts")) {
  rng <- corvath:::chain_streams(seed, k)[[k]]
  model <- .Call("corvath_model", inputs$links, inputs$priors, PACKAGE = "corvath")
  state <- .Call("corvath_chain_start", model, rng, NULL, PACKAGE = "corvath")
  counts <- if ("counts" %in% keep) {
    matrix(0L, nrow(inputs$priors), ncol(inputs$priors))
  }
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), "classes" %in% keep, "weights" %in% keep, counts, FALSE,
        PACKAGE = "corvath")
}

# Runs `code` under future plan `strategy` (with its arguments), then goes
# back to the plan before and stops the workers.
with_plan <- function(code, strategy, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

# The script dir/child.R, which runs `lines` after child_preamble(), so that
# it loads the corvath under test. Returns its path.
child_script <- function(lines, dir) {
  script <- file.path(dir, "child.R")
  writeLines(c(child_preamble(), lines), script)
  script
}

# An Rscript child that runs child_script(lines, dir). Returns the processx
# process.
start_child <- function(lines, dir) {
  script <- child_script(lines, dir)
  processx::process$new(
    file.path(R.home("bin"), "Rscript"), script,
    stdout = file.path(dir, "out.txt"), stderr = "2>&1",
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  )
}

# start_child() for a run whose checkpoint is dir/run.rds: the child reads
# `inputs` from a file in `dir` and has the checkpoint's path as `file`, then
# runs `lines`.
start_run_child <- function(inputs, lines, dir) {
  saveRDS(inputs, file.path(dir, "inputs.rds"))
  start_child(c(
    sprintf("inputs <- readRDS(%s)", deparse(file.path(dir, "inputs.rds"))),
    sprintf("file <- %s", deparse(file.path(dir, "run.rds"))),
    lines
  ), dir)
}

# Waits until the child process has run for `seconds` of processor time since
# this call, so that what it has done by then does not depend on the load of
# the machine; where /proc is missing, waits that long on the clock.
wait_for_cpu <- function(child, seconds, limit = 120) {
  stat <- sprintf("/proc/%d/stat", child$get_pid())
  if (!file.exists(stat)) return(Sys.sleep(seconds))
  used <- function() {
    fields <- strsplit(sub("^.*\\) ", "", readLines(stat, warn = FALSE)), " ")[[1L]]
    sum(as.numeric(fields[12:13])) / 100  # utime and stime, in ticks
  }
  from <- used()
  invisible(wait_for(function() !child$is_alive() || used() - from >= seconds, limit))
}

wait_for <- function(condition, seconds, step = 0.02) {
  deadline <- Sys.time() + seconds
  while (!condition()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(step)
  }
  TRUE
}

# About how many sweeps of a chain take `seconds` here (at least 2000), from
# the time of a short run.
sweeps_for_seconds <- function(inputs, seconds) {
  model <- .Call("corvath_model", inputs$links, inputs$priors, PACKAGE = "corvath")
  state <- .Call("corvath_chain_start", model, corvath:::chain_streams(1, 1)[[1L]], NULL, PACKAGE = "corvath")
  took <- system.time(
    .Call("corvath_chain_sweeps", model, state, 2000, 0, 1000, FALSE, FALSE, NULL, FALSE,
          PACKAGE = "corvath")
  )[["elapsed"]]
  max(2000, round(2000 * seconds / max(took, 1e-3), -2))
}

# Puts `f` in the place of the package's chain_backend(), so that a test can
# plant a backend; call it again with the original to put that back.
swap_chain_backend <- function(f) {
  ns <- asNamespace("corvath")
  unlockBinding("chain_backend", ns)
  assign("chain_backend", f, envir = ns)
  lockBinding("chain_backend", ns)
}
