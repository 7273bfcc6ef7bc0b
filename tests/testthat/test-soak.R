# Ten thousand mixed calls in one process, every success and failure case of
# the registry (helper-cases.R) at 50 items and 300 classes: what a call holds
# must all be released, so neither R's heap (the precious list included) nor
# the bytes in use from malloc() grow.

# What the process holds after a full collection: R's cells and vector
# megabytes, and the megabytes in use from malloc().
held_now <- function() {
  g <- gc(full = TRUE)
  c(cells = g[1, 1], vector_mb = g[2, 2], malloc_mb = malloc_in_use() / 2^20)
}

# The order of the calls: each case as often as it asks (`calls`), the rest
# shared evenly among the other cases, shuffled.
soak_schedule <- function(cases, total) {
  fixed <- vapply(cases, function(case) if (is.null(case$calls)) NA_integer_ else case$calls, 1L)
  free <- which(is.na(fixed))
  schedule <- c(rep(which(!is.na(fixed)), fixed[!is.na(fixed)]),
                rep_len(free, total - sum(fixed, na.rm = TRUE)))
  set.seed(1)
  sample(schedule)
}

test_that("ten thousand mixed calls leave memory and the precious list flat", {
  skip_on_cran()
  # The dense link matrices are 700 kB each, so a call that kept any of them,
  # or any of its R objects, would be seen at once.
  fx <- fixture(50L, 300L)
  # The cases whose failure depends on rand() need the probe to seed it.
  cases <- c(lapply(success_cases(fx), function(args) list(args = args)),
             Filter(function(case) !case$child && (is.null(case$rand_seed) || !is.null(probe$dll)),
                    failure_cases(fx)))
  schedule <- soak_schedule(cases, 10000)
  # Measured after a warm-up of 2000 calls and then every 500.
  checkpoints <- seq(2000, 10000, by = 500)
  held <- list()
  wrong <- character(0)
  old_vsize <- mem.maxVSize()
  # The successful calls need a few megabytes, the refused ones far more.
  mem.maxVSize(sum(gc()[2, 2]) + 4096)
  on.exit(mem.maxVSize(old_vsize))
  for (i in seq_along(schedule)) {
    case <- cases[[schedule[i]]]
    if (!is.null(case$rand_seed)) seed_rand(case$rand_seed)
    got <- run_case(case)
    expected <- if (is.null(case$class)) "list" else case$class[1]
    outcome <- if (is.null(got$condition)) "list" else class(got$condition)[1]
    if (!identical(outcome, expected)) {
      wrong <- c(wrong, sprintf("%s: %s", names(cases)[schedule[i]], outcome))
    }
    if (i %in% checkpoints) {
      held[[length(held) + 1]] <- held_now()
      # A leak this large fails below; stop before it takes the machine.
      growth <- held[[length(held)]] - held[[1]]
      if (growth[["vector_mb"]] > 256 || isTRUE(growth[["malloc_mb"]] > 256)) break
    }
  }

  expect_identical(i, length(schedule))
  # Every call ended as its case says.
  expect_identical(head(unique(wrong), 10), character(0))
  growth <- lapply(c(cells = "cells", vector_mb = "vector_mb", malloc_mb = "malloc_mb"),
                   function(what) vapply(held, function(h) h[[what]] - held[[1]][[what]], 1))
  # The trend, not the peak: the last three checkpoints against the first
  # three, medians each, so that a transient of the harness (a collection
  # that came late, a buffer held for a moment) does not count, while a leak,
  # which grows with the calls, does. The last three are 7000 calls after the
  # first three.
  drift <- vapply(growth, function(g) median(tail(g, 3)) - median(head(g, 3)), 1)
  # A call that left one object preserved would add a cell per call at least,
  # some 7000 between them; without a leak the count only wanders, by a few
  # hundred either way.
  expect_lt(drift[["cells"]], 2000, label = paste(growth$cells, collapse = " "))
  # A leak of 150 bytes a call adds 1 MB.
  expect_lt(drift[["vector_mb"]], 1, label = paste(growth$vector_mb, collapse = " "))
  # Most calls fail after their 700 kB copy of links is made: a leak of it
  # would add gigabytes, one of 600 bytes a call 4 MB. What the allocator
  # keeps from the system does not count here, only what is in use.
  if (!anyNA(drift[["malloc_mb"]])) {
    expect_lt(drift[["malloc_mb"]], 4, label = paste(round(growth$malloc_mb, 2), collapse = " "))
  }
  # R's generator and the library are as they should be afterwards.
  counts <- count_seed_access(call_corvath(valid_args()))
  expect_identical(counts, c(reads = 1, writes = 1))
})
