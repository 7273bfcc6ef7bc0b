# A user interrupt (SIGINT, Ctrl-C) sent from outside to a child R process in
# the middle of a long call: the call must end within a second with R's
# interrupt condition, having released what it held and saved R's generator
# state, and the same process must then work normally, interrupt after
# interrupt.

# The child: long calls, each interrupted by the parent; the first two warm up
# the allocator and the compiled code, the other three are measured. It reports
# through `status`, one line at a time: "pid", "start" before each call,
# "caught" with the time the handler ran, then its checks, then "done".
interrupt_rounds <- 5L
interrupt_child_script <- function(probe_path, fixtures_path) {
  c(
    child_preamble(),
    sprintf("source(%s)", deparse(fixtures_path)),
    sprintf("probe <- dyn.load(%s)", deparse(probe_path)),
    "status <- commandArgs(trailingOnly = TRUE)[1]",
    "say <- function(...) cat(..., '\\n', file = status, append = TRUE)",
    # What the process holds after a full collection: R's cells (each entry
    # of the precious list is one), R's vector heap, and the bytes in use from
    # malloc(), where the dense matrices live.
    "held <- function() {",
    "  g <- gc(full = TRUE)",
    "  c(cells = g[1, 1], vector_mb = g[2, 2],",
    "    malloc_mb = .C(probe$corvath_test_heap_in_use, bytes = 0)$bytes / 2^20)",
    "}",
    # The number of uniforms drawn from set.seed(seed) to reach `state`, or NA.
    # Mersenne-Twister refills its 624 words at once: whole blocks first.
    "draws_to <- function(seed, state, limit) {",
    "  set.seed(seed); k <- 0",
    "  while (k < limit) {",
    "    before <- .Random.seed",
    "    stats::runif(624)",
    "    if (identical(.Random.seed[-2], state[-2])) break",
    "    k <- k + 624",
    "  }",
    "  .Random.seed <<- before",
    "  while (k < limit + 624) {",
    "    if (identical(.Random.seed, state)) return(k)",
    "    stats::runif(1); k <- k + 1",
    "  }",
    "  NA",
    "}",
    "J <- 2000L; I <- 50L; sweeps <- 80000L",  # some 10 s uninterrupted
    "set.seed(1)",
    "links <- matrix(stats::runif(J * J), J)",
    "priors <- matrix(1, J, I)",
    "corvath(seq_len(I), seq_len(J), 1, links, priors)",
    "say('pid', Sys.getpid())",
    "interrupted <- function(round) {",
    "  set.seed(100 + round)",
    "  say('start', round)",
    "  outcome <- tryCatch(",
    "    {corvath(seq_len(I), seq_len(J), sweeps, links, priors); 'finished'},",
    "    interrupt = function(e) {",
    "      say('caught', round, format(as.numeric(Sys.time()), nsmall = 6))",
    "      paste(class(e), collapse = '/')",
    "    })",
    "  say('outcome', round, outcome)",
    "  say('draws', round, draws_to(100 + round, .Random.seed, I * sweeps))",
    "}",
    "for (round in 1:2) interrupted(round)",
    "before <- held()",
    sprintf("for (round in 3:%d) interrupted(round)", interrupt_rounds),
    "growth <- held() - before",
    "say('growth', round(growth, 3))",
    # The generator is loaded and saved once by the next call, which runs.
    "fit <- NULL",
    "counts <- count_seed_access(fit <- corvath(1:5, 1:3, 2, matrix(1, 3, 3), matrix(1, 3, 5)))",
    "say('after', counts[['reads']], counts[['writes']], length(fit), dim(fit$class_table))",
    "failure <- tryCatch(corvath(NULL, 1, 1, 1, 1), error = function(e) class(e)[1])",
    "say('failure', failure)",
    "say('done')"
  )
}

# Runs the child, interrupting each of its long calls half a second after it
# starts; returns the status lines and the times the interrupts were sent.
run_interrupted_child <- function(timeout = 90) {
  dir <- local_test_dir("corvath-interrupt-")
  script <- file.path(dir, "child.R")
  status <- file.path(dir, "status")
  file.create(status)
  writeLines(interrupt_child_script(probe$path, testthat::test_path("helper-fixtures.R")),
             script)
  system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(status)),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "out"), wait = FALSE)
  lines <- function() readLines(status, warn = FALSE)
  field <- function(key) field_in(lines(), key)
  deadline <- Sys.time() + timeout
  wait_for <- function(key) {
    while (is.null(field(key)) && !any(grepl("^done", lines()))) {
      if (Sys.time() > deadline) return(FALSE)
      Sys.sleep(0.02)
    }
    !is.null(field(key))
  }
  sent <- numeric(0)
  pid <- NULL
  if (wait_for("pid")) {
    pid <- as.integer(field("pid"))
    for (round in seq_len(interrupt_rounds)) {
      if (!wait_for(paste("start", round))) break
      Sys.sleep(0.5)
      sent[round] <- as.numeric(Sys.time())
      tools::pskill(pid, tools::SIGINT)
      if (!wait_for(paste("draws", round))) break
    }
    wait_for("done")
  }
  if (!any(grepl("^done", lines())) && !is.null(pid)) tools::pskill(pid, tools::SIGKILL)
  list(lines = lines(), sent = sent, output = readLines(file.path(dir, "out"), warn = FALSE))
}

# The words after `key` on its status line, or NULL when there is none.
field_in <- function(lines, key) {
  hit <- grep(paste0("^", key, " "), lines, value = TRUE)
  if (length(hit) == 0) return(NULL)
  rest <- trimws(substring(hit[1], nchar(key) + 2))
  if (rest == "") character(0) else strsplit(rest, " ")[[1]]
}

test_that("a long call answers SIGINT within a second, holds nothing after, and the process carries on", {
  skip_on_cran()
  skip_on_os(c("windows", "solaris"))
  skip_if_no_rand_helper()
  child <- run_interrupted_child()
  field <- function(key) field_in(child$lines, key)
  info <- paste(c(child$lines, child$output), collapse = "\n")
  expect_true(any(grepl("^done", child$lines)), label = info)
  expect_length(child$sent, interrupt_rounds)
  for (round in seq_len(interrupt_rounds)) {
    expect_identical(field(paste("outcome", round)), "interrupt/condition", label = info)
    caught <- as.numeric(field(paste("caught", round)))
    expect_length(caught, 1)
    expect_lt(caught - child$sent[round], 1)
    # The saved state is that of the draws made before the interrupt.
    draws <- as.numeric(field(paste("draws", round)))
    expect_false(is.na(draws), label = info)
    expect_gt(draws, 0)
    expect_lt(draws, 50 * 4000)
  }
  # Each call held 5 MB of R objects and 32 MB of dense matrices from malloc();
  # what it held must all be released, so nothing grows over the measured
  # rounds: a call that kept a dense copy would add 32 MB a round, one that
  # kept one of its R objects preserved at least 0.8 MB of vector heap a round.
  growth <- as.numeric(field("growth"))
  expect_length(growth, 3)
  rounds <- interrupt_rounds - 2
  expect_lt(growth[2], 0.5, label = paste("vector heap growth (MB) over", rounds, "rounds"))
  expect_lt(growth[3], 8, label = paste("malloc() growth (MB) over", rounds, "rounds"))
  expect_lt(growth[1], 100, label = paste("cell growth over", rounds, "rounds"))
  expect_identical(field("after"), c("1", "1", "12", "5", "2"))
  expect_identical(field("failure"), "Rcpp::not_compatible")
})
