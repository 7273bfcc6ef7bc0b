# Ten thousand mixed calls in one process, succeeding and failing on every
# path: what a call holds must all be released, so neither R's heap (the
# precious list included) nor the process's resident memory grows.

# Resident memory of this process in kB, or NA where /proc is missing.
resident_kb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Cells and vector megabytes in use in R's heap after a full collection.
heap_in_use <- function() {
  g <- gc(full = TRUE)
  c(cells = g[1, 1], vector_mb = g[2, 2])
}

# Calls of a medium size (300 classes, 50 items): the dense link matrices
# are 700 kB each, so a call that kept any of them, or any of its R objects,
# would be seen at once in memory.
soak_cases <- local({
  I <- 50L
  J <- 300L
  links <- matrix(seq_len(J * J) / (J * J), J, J)
  priors <- matrix(1, J, I)
  ok <- list(items = seq_len(I), classes = seq_len(J), nsweeps = 2,
             links = links, priors = priors)
  with <- function(...) utils::modifyList(ok, list(...), keep.null = TRUE)
  zero_column <- priors
  zero_column[, 40] <- 0
  list(
    success = list(args = ok),
    success_integer = list(args = with(links = matrix(1L, J, J), priors = matrix(2L, J, I))),
    success_no_sweep = list(args = with(nsweeps = 0)),
    items_null = list(args = with(items = NULL)),
    nsweeps_length = list(args = with(nsweeps = 1:2)),
    links_vector = list(args = with(links = seq_len(J * J))),
    priors_character = list(args = with(priors = matrix("1", J, I))),
    links_wide = list(args = with(links = matrix(1, J, J + 1))),
    links_tall = list(args = with(links = matrix(1, J + 1, J))),
    priors_narrow = list(args = with(priors = matrix(1, J, I - 1))),
    priors_short = list(args = with(priors = matrix(1, J - 1, I))),
    prior_column_zero = list(args = with(priors = zero_column)),
    prior_nan = list(args = with(priors = matrix(NaN, J, I))),
    nsweeps_negative = list(args = with(nsweeps = -1)),
    # R's own errors inside the call: a warning made an error by warn = 2,
    # and trace tables larger than the vector memory R allows. R runs a full
    # collection (some 50 ms) before it refuses, so these calls are fewer.
    warning_as_error = list(args = with(classes = complex(real = seq_len(J), imaginary = 1)),
                            warn = 2),
    refused_tables = list(args = with(nsweeps = 4e7), calls = 150L)
  )
})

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

soak_call <- function(case) {
  if (!is.null(case$warn)) {
    old <- options(warn = case$warn)
    on.exit(options(old))
  }
  tryCatch(call_corvath(case$args), error = function(e) NULL)
}

test_that("ten thousand mixed calls leave memory and the precious list flat", {
  cases <- soak_cases
  schedule <- soak_schedule(cases, 10000)
  # Memory is measured after a warm-up and then every 2000 calls.
  checkpoints <- c(2000, 4000, 6000, 8000, 10000)
  heap <- list()
  resident <- numeric(0)
  outcomes <- integer(length(cases))
  old_vsize <- mem.maxVSize()
  # 16 GB of trace tables per refused call is beyond the limit; the
  # successful calls need a few megabytes.
  mem.maxVSize(sum(gc()[2, 2]) + 4096)
  sink(nullfile())
  on.exit({
    sink()
    mem.maxVSize(old_vsize)
  })
  for (i in seq_along(schedule)) {
    k <- schedule[i]
    if (!is.null(soak_call(cases[[k]]))) outcomes[k] <- outcomes[k] + 1L
    if (i %in% checkpoints) {
      heap[[length(heap) + 1]] <- heap_in_use()
      resident <- c(resident, resident_kb())
      # A leak this large fails below; stop before it reaches the limit.
      if (heap[[length(heap)]][["vector_mb"]] - heap[[1]][["vector_mb"]] > 512) break
    }
  }
  sink()
  mem.maxVSize(old_vsize)
  on.exit()

  # Exactly the three successful cases returned lists, every time.
  expect_identical(i, length(schedule))
  expect_identical(names(cases)[outcomes > 0], c("success", "success_integer",
                                                 "success_no_sweep"))
  expect_true(all(outcomes[outcomes > 0] == tabulate(schedule[seq_len(i)],
                                                     length(cases))[outcomes > 0]))
  # A call that left one object preserved would add a cell per call at least.
  cells <- vapply(heap, function(h) h[["cells"]], 1)
  vector_mb <- vapply(heap, function(h) h[["vector_mb"]], 1)
  expect_lt(max(cells) - cells[1], 500)
  expect_lt(max(vector_mb) - vector_mb[1], 1)
  # Most calls fail after their 700 kB copy of links is made, so a leak of it
  # would add some 3 GB over the last 6000 calls. The allocator keeps part of
  # the freed memory once, a single step of 40 to 60 MB, and then stays flat.
  # AddressSanitizer holds freed memory back in its quarantine, so there
  # resident memory says nothing.
  if (!anyNA(resident) && !grepl("libasan", Sys.getenv("LD_PRELOAD"))) {
    growth_mb <- round((resident[-1] - resident[2]) / 1024, 1)
    expect_lt(max(growth_mb), 256, label = paste(growth_mb, collapse = " "))
  }
  # R's generator and the library are as they should be afterwards.
  counts <- count_seed_access(call_corvath(valid_args()))
  expect_identical(counts, c(reads = 1, writes = 1))
})
