# The same seed gives the same run: in the session, in a fresh R process, cut
# into a run and its continuation, and through thinning or counts only.

ex <- example_data()

test_that("the same seed gives an identical result, here and in a fresh Rscript", {
  skip_if_not_installed("callr")
  run <- function() {
    corvath::corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 50,
                         chains = 2, seed = 11)
  }
  fit <- suppressMessages(run())
  again <- suppressMessages(run())
  expect_identical(without_seconds(again), without_seconds(fit))
  expect_false(identical(fit$chains[[1]]$classes, fit$chains[[2]]$classes))

  fresh <- callr::r(function(links, priors) {
    suppressMessages(corvath::corvath_run(links, priors, nsweeps = 300, burnin = 50,
                                          chains = 2, seed = 11))
  }, args = list(links = ex$links, priors = ex$priors), libpath = .libPaths())
  fresh$call <- fit$call
  expect_identical(without_seconds(fresh), without_seconds(fit))
})

test_that("a continued run holds exactly the last sweeps of the longer run", {
  cases <- list(list(burnin = 0, thin = 1, keep = c("classes", "weights", "counts")),
                list(burnin = 30, thin = 3, keep = c("classes", "counts")),
                list(burnin = 70, thin = 4, keep = "weights"))
  for (cs in cases) {
    label <- sprintf("burn-in %d, thin %d", cs$burnin, cs$thin)
    whole <- corvath_run(ex$links, ex$priors, nsweeps = 120, burnin = cs$burnin,
                         thin = cs$thin, chains = 2, seed = 3, keep = cs$keep) |>
      suppressMessages()
    first <- corvath_run(ex$links, ex$priors, nsweeps = 50, burnin = cs$burnin,
                         thin = cs$thin, chains = 2, seed = 3, keep = cs$keep) |>
      suppressMessages()
    second <- corvath_run(ex$links, ex$priors, nsweeps = 70, init = first)
    expect_identical(second$nsweeps, 120)
    for (k in 1:2) {
      w <- whole$chains[[k]]
      s <- second$chains[[k]]
      late <- w$kept > 50
      expect_identical(s$kept, w$kept[late], label = label)
      expect_identical(s$state, w$state, label = label)
      if (!is.null(w$classes)) {
        expect_identical(s$classes, w$classes[, late, drop = FALSE], label = label)
        expect_identical(s$counts + first$chains[[k]]$counts, w$counts, label = label)
      }
      if (!is.null(w$weights)) {
        expect_identical(s$weights, w$weights[, late, drop = FALSE], label = label)
      }
    }
  }
})

test_that("a fit of another format version or stream is not continued", {
  fit <- corvath_run(ex$links, ex$priors, nsweeps = 5, seed = 3)
  expect_identical(fit$format, list(version = 2L, generator = "xoshiro256++"))
  old <- fit
  old$format <- NULL  # what fits made before the format had a version hold
  expect_error(corvath_run(ex$links, ex$priors, nsweeps = 5, init = old),
               class = "corvath_input_error",
               regexp = "made with fit format 1 .*continues fits of format 2")
  # A fit of the same format whose chains drew from the earlier stream.
  old <- fit
  old$format$generator <- "MRG32k3a"
  expect_error(corvath_run(ex$links, ex$priors, nsweeps = 5, init = old),
               class = "corvath_input_error",
               regexp = paste0("format 2 \\(generator MRG32k3a\\).*",
                               "fits of format 2 \\(generator xoshiro256\\+\\+\\)"))
})

test_that("thinned and counts-only runs agree with the full traces of the seed", {
  full <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 40, chains = 2,
                      seed = 8) |> suppressMessages()
  thinned <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 40, thin = 7,
                         chains = 2, seed = 8) |> suppressMessages()
  counts <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 40, chains = 2,
                        seed = 8, keep = "counts") |> suppressMessages()
  for (k in 1:2) {
    f <- full$chains[[k]]
    pick <- seq(1, length(f$kept), by = 7)
    expect_identical(thinned$chains[[k]]$kept, f$kept[pick])
    expect_identical(thinned$chains[[k]]$classes, f$classes[, pick])
    expect_identical(thinned$chains[[k]]$weights, f$weights[, pick])
    expect_identical(thinned$chains[[k]]$state, f$state)
    traced <- vapply(seq_len(60), function(i) {
      tabulate(f$classes[i, ], nbins = 3)
    }, integer(3))
    expect_identical(f$counts, traced)
    expect_identical(counts$chains[[k]]$counts, f$counts)
    expect_null(counts$chains[[k]]$classes)
    expect_null(counts$chains[[k]]$weights)
    expect_identical(counts$chains[[k]]$state, f$state)
  }
  expect_identical(corvath_class_frequencies(counts), corvath_class_frequencies(full))
  expect_identical(corvath_modal_class(counts), corvath_modal_class(full))
})

test_that("the example of the README is repeatable and reads well", {
  run <- function() {
    corvath_run(ex$links, ex$priors, nsweeps = 2000, burnin = 500, chains = 4,
                seed = 1)
  }
  fit <- suppressMessages(run())
  again <- suppressMessages(run())
  expect_identical(without_seconds(again), without_seconds(fit))
  expect_false(identical(fit$seconds, NULL))
  expect_lte(length(capture.output(print(fit))), 30)
  text <- capture.output(print(summary(fit)))
  expect_lte(length(text), 30)
  expect_match(text, "^Firm items", all = FALSE)
  expect_match(text, "^Chains (agree|disagree)", all = FALSE)
  expect_identical(sum(corvath_modal_class(fit)$class == ex$planted), 60L)
})
