# A user interrupt (SIGINT, Ctrl-C) sent from outside to a child R process in
# the middle of a long call: the call must end within a second with R's
# interrupt condition, having released what it held and saved R's generator
# state, and the same process must then work normally, interrupt after
# interrupt.

# The child: two long calls, each interrupted by the parent. It reports
# through `status`, one line at a time: "pid", "start" before each call,
# "caught" with the time the handler ran, then its checks, then "done".
interrupt_child_script <- function(lib_paths) {
  c(
    sprintf(".libPaths(%s)", paste(deparse(lib_paths), collapse = "")),
    "suppressPackageStartupMessages(library(corvath))",
    "status <- commandArgs(trailingOnly = TRUE)[1]",
    "say <- function(...) cat(..., '\\n', file = status, append = TRUE)",
    "resident_kb <- function() {",
    "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line))",
    "}",
    "heap_mb <- function() gc(full = TRUE)[2, 2]",  # R's vector heap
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
    "J <- 2000L; I <- 50L; sweeps <- 4000L",  # some 10 s uninterrupted
    "set.seed(1)",
    "links <- matrix(stats::runif(J * J), J)",
    "priors <- matrix(1, J, I)",
    "corvath(seq_len(I), seq_len(J), 1, links, priors)",  # the allocator warms up
    "heap_before <- heap_mb(); resident_before <- resident_kb()",
    "say('pid', Sys.getpid())",
    "for (round in 1:2) {",
    "  set.seed(100 + round)",
    "  say('start', round)",
    "  outcome <- tryCatch(",
    "    {corvath(seq_len(I), seq_len(J), sweeps, links, priors); 'finished'},",
    "    interrupt = function(e) {",
    "      say('caught', round, format(as.numeric(Sys.time()), nsmall = 6))",
    "      paste(class(e), collapse = '/')",
    "    })",
    "  say('outcome', round, outcome)",
    "  state <- .Random.seed",
    "  say('draws', round, draws_to(100 + round, state, I * sweeps))",
    "}",
    "say('heap_growth_mb', round(heap_mb() - heap_before, 2))",
    "say('resident_growth_mb', round((resident_kb() - resident_before) / 1024, 1))",
    # The generator is loaded and saved once by the next call, which runs.
    "counts <- c(reads = 0, writes = 0)",
    "set.seed(5); seed <- .Random.seed; rm(.Random.seed)",
    "makeActiveBinding('.Random.seed', function(v) {",
    "  if (missing(v)) { counts[['reads']] <<- counts[['reads']] + 1; seed }",
    "  else { counts[['writes']] <<- counts[['writes']] + 1; seed <<- v }",
    "}, globalenv())",
    "fit <- corvath(1:5, 1:3, 2, matrix(1, 3, 3), matrix(1, 3, 5))",
    "say('after', counts[['reads']], counts[['writes']], length(fit), dim(fit$class_table))",
    "failure <- tryCatch(corvath(NULL, 1, 1, 1, 1), error = function(e) class(e)[1])",
    "say('failure', failure)",
    "say('done')"
  )
}

# Runs the child, interrupting each of its long calls half a second after it
# starts; returns the status lines and the times the interrupts were sent.
run_interrupted_child <- function(timeout = 60) {
  dir <- tempfile("corvath-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  status <- file.path(dir, "status")
  file.create(status)
  lib_paths <- c(dirname(find.package("corvath")), .libPaths())
  writeLines(interrupt_child_script(lib_paths), script)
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
    for (round in 1:2) {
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

test_that("a long call answers SIGINT within a second and the process carries on", {
  skip_on_os(c("windows", "solaris"))
  skip_if_not(file.exists("/proc/self/status"), "needs /proc for resident memory")
  child <- run_interrupted_child()
  field <- function(key) field_in(child$lines, key)
  info <- paste(c(child$lines, child$output), collapse = "\n")
  expect_true(any(grepl("^done", child$lines)), label = info)
  expect_length(child$sent, 2)
  for (round in 1:2) {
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
  # R's vector heap is back where it was (each call held 5 MB of R objects),
  # and so is resident memory (each call also held 64 MB of dense matrices).
  # AddressSanitizer holds freed memory back in its quarantine, so there
  # resident memory says nothing.
  expect_lt(abs(as.numeric(field("heap_growth_mb"))), 1)
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"))) {
    expect_lt(as.numeric(field("resident_growth_mb")), 32)
  }
  expect_identical(field("after"), c("1", "1", "12", "5", "2"))
  expect_identical(field("failure"), "Rcpp::not_compatible")
})
