# What the run's messages say, where their wording once was wrong: counts in
# the singular, what a fit holds, and why equal-looking inputs differ.

test_that("messages name what is there, in the right number", {
  ex <- example_data()
  priors <- ex$priors
  colnames(priors) <- sprintf("it%03d", seq_len(ncol(priors)))
  one_na <- priors
  one_na[1, 1] <- NA
  two_na <- one_na
  two_na[2, 2] <- NaN
  one_zero <- priors
  one_zero[, 7] <- 0
  two_zero <- one_zero
  two_zero[, 9] <- 0
  weights_only <- corvath_run(ex$links, ex$priors, 20, seed = 1, keep = "weights")
  counts_only <- corvath_run(ex$links, ex$priors, 20, seed = 1, keep = "counts")
  both <- corvath_run(ex$links, ex$priors, 20, seed = 1, keep = c("weights", "counts"))
  cases <- list(
    list(call = quote(corvath_run(ex$links, one_na, 5)),
         text = "it has 1 entry that is NA, NaN or infinite, the first at [1, 1]."),
    list(call = quote(corvath_run(ex$links, two_na, 5)),
         text = "it has 2 entries that are NA, NaN or infinite, the first at [1, 1]."),
    list(call = quote(corvath_run(ex$links, one_zero, 5)),
         text = "the column of item 'it007' sums to zero."),
    list(call = quote(corvath_run(ex$links, two_zero, 5)),
         text = "the columns of items 'it007', 'it009' sum to zero."),
    list(call = quote(corvath_co_assignment(weights_only)),
         text = "holds no class traces (only weight traces): run corvath_run() with `keep` including \"classes\"."),
    list(call = quote(corvath_co_assignment(counts_only)),
         text = "holds no class traces (only class counts): run corvath_run() with `keep` including \"classes\"."),
    list(call = quote(corvath_modal_class(weights_only)),
         text = "holds no class traces (only weight traces): run corvath_run() with `keep` including \"classes\"."),
    list(call = quote(corvath_class_frequencies(both, burnin = 5)),
         text = "(only weight traces and class counts): run corvath_run() with `keep` including \"classes\", or leave out `burnin` and `thin` to use its class counts.")
  )
  for (cs in cases) {
    e <- tryCatch(eval(cs$call), error = identity)
    label <- deparse(cs$call)
    expect_s3_class(e, "corvath_input_error")
    expect_match(conditionMessage(e), cs$text, fixed = TRUE, label = label)
  }
  # The counts serve where no further burn-in or thinning is asked for.
  expect_identical(dim(corvath_class_frequencies(counts_only)), c(60L, 3L))
})

test_that("inputs that differ only in the sign of a zero are refused, and the message says why", {
  links <- matrix(c(0, 0, 0, 2, 1, 3, 1, 2, 2), 3)
  priors <- matrix(c(1, 2, 3, 3, 2, 1, 1, 1, 1, 2, 1, 5), 3)
  fit <- corvath_run(links, priors, nsweeps = 10, seed = 1)
  signed <- links
  signed[1, 1] <- -0
  expect_true(all(signed == links))
  e <- tryCatch(corvath_run(signed, priors, 5, init = fit), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_identical(e$differ, "links")
  expect_match(conditionMessage(e), "compared bit for bit, so a -0 where the run had 0 differs",
               fixed = TRUE)
  # Other dimensions are not a matter of signed zeros.
  e <- tryCatch(corvath_run(links, cbind(priors, 1), 5, init = fit), error = identity)
  expect_no_match(conditionMessage(e), "-0", fixed = TRUE)
})

test_that("fits that do not continue one another are told apart in plain settings", {
  ex <- example_data()
  a <- corvath_run(ex$links, ex$priors, 10, chains = 2, seed = 2)
  b <- corvath_run(ex$links, ex$priors, 10, init = a, keep = "counts")
  expect_error(corvath_bind(a, b), class = "corvath_input_error",
               regexp = 'their `keep` differ (c("classes", "weights", "counts") and "counts").',
               fixed = TRUE)
  long <- corvath_run(ex$links, ex$priors, 10, chains = 2, seed = 2, burnin = 1e5) |>
    suppressMessages()
  expect_error(corvath_bind(a, corvath_run(ex$links, ex$priors, 10, init = a, burnin = 1e5) |>
                              suppressMessages()),
               regexp = "their `burnin` differ (0 and 100,000).", fixed = TRUE)
})

test_that("every error of the R functions is one of the package's own", {
  ex <- example_data()
  fit <- corvath_run(ex$links, ex$priors, 20, chains = 2, seed = 1)
  calls <- alist(
    corvath_run(), corvath_run(ex$links), corvath_run(ex$links, ex$priors),
    corvath_run(priors = ex$priors, nsweeps = 3), corvath_resume(), corvath_bind(),
    corvath_class_frequencies(), corvath_modal_class(), corvath_co_assignment(),
    corvath_mcmc(), corvath_plot_traces(), corvath_plot_class_sizes(),
    corvath_plot_class_frequencies(), corvath_plot_co_assignment(),
    plot(fit, type = "x"), plot(fit, type = 1), plot(fit, type = NA_character_),
    update(fit), corvath_resume(1)
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (cl in calls) {
    if (identical(cl[[1]], quote(corvath_mcmc))) skip_if_not_installed("coda")
    e <- tryCatch(eval(cl), error = identity)
    expect_s3_class(e, "corvath_error")
    expect_s3_class(e, "corvath_input_error")
  }
  e <- tryCatch(plot(fit, type = "x"), error = identity)
  expect_identical(conditionMessage(e), paste0(
    "`type` must be one of \"traces\", \"sizes\", \"frequencies\", \"co_assignment\"."))
  expect_identical(e$argument, "type")
  # A unique prefix still chooses, as before.
  expect_identical(plot(fit, type = "freq"), plot(fit, type = "frequencies"))
})

test_that("the plots take a result of corvath() as the README says", {
  ex <- example_data()
  raw <- corvath(ex$items, ex$classes, 30, ex$links, ex$priors)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(corvath_plot_traces(raw, items = 1:2))
  expect_silent(corvath_plot_class_sizes(raw))
  expect_silent(corvath_plot_class_frequencies(raw))
  expect_silent(corvath_plot_co_assignment(raw))
})
