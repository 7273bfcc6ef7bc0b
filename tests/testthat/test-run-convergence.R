# summary(fit): posterior's figures on the fit's own traces, a verdict that is
# never NA and follows its rule, and the draws in posterior's and coda's
# formats.

example_fit <- function(nsweeps, chains = 4, ...) {
  ex <- example_data()
  corvath_run(ex$links, ex$priors, nsweeps = nsweeps, chains = chains, seed = 7, ...)
}


# Priors that leave every item one possible class: after the first sweep
# nothing moves, so the answer is known.
fixed_inputs <- function(I = 12L, J = 3L) {
  priors <- matrix(0, J, I)
  priors[cbind((seq_len(I) - 1L) %% J + 1L, seq_len(I))] <- 1
  links <- matrix(1, J, J)
  links[, 1] <- 0
  list(links = links, priors = priors)
}

fixed_fit <- function(nsweeps, chains = 2, ...) {
  inputs <- fixed_inputs()
  corvath_run(inputs$links, inputs$priors, nsweeps = nsweeps, burnin = 1,
              chains = chains, seed = 3, ...)
}

posterior_figures <- function(x) {
  suppressWarnings(c(rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
                     ess_tail = posterior::ess_tail(x),
                     mcse = posterior::mcse_mean(x)))
}

near <- function(got, want) {
  both <- !is.na(want)
  identical(is.na(got), is.na(want)) &&
    all(got[both] == want[both] | abs(got[both] - want[both]) <= 1e-6 * abs(want[both]))
}

test_that("the sizes of every kept sweep reach the fit, also on counts-only runs", {
  for (keep in list(c("classes", "weights", "counts"), "counts")) {
    fit <- example_fit(30, chains = 2, burnin = 5, thin = 2, keep = keep)
    for (ch in fit$chains) {
      expect_true(is.integer(ch$sizes))
      expect_identical(dim(ch$sizes), c(fit$n_classes, length(ch$kept)))
      expect_true(all(colSums(ch$sizes) == fit$n_items))
      if (!is.null(ch$classes)) {
        want <- apply(ch$classes, 2L, tabulate, nbins = fit$n_classes)
        expect_identical(ch$sizes, want)
      }
    }
  }
})

test_that("the summary's figures equal posterior's on the same traces", {
  skip_if_not_installed("posterior")
  fit <- example_fit(120, chains = 3, burnin = 20)
  s <- summary(fit)
  for (i in c(1, 2, 17, 30, 60)) {
    x <- vapply(fit$chains, function(ch) as.numeric(ch$classes[i, ] == s$items$class[i]),
                numeric(100))
    want <- posterior_figures(x)[c("rhat", "ess_bulk", "mcse")]
    got <- unlist(s$items[i, c("rhat", "ess_bulk", "mcse")])
    expect_true(near(unname(got), unname(want)), label = paste("item", i))
  }
  for (j in seq_len(fit$n_classes)) {
    x <- vapply(fit$chains, function(ch) as.numeric(ch$sizes[j, ]), numeric(100))
    want <- posterior_figures(x)[c("rhat", "ess_bulk", "ess_tail")]
    got <- unlist(s$classes[j, c("rhat", "ess_bulk", "ess_tail")])
    expect_true(near(unname(got), unname(want)), label = paste("class", j))
    expect_equal(s$classes$size[j], mean(x))
  }
})

test_that("the verdict is FALSE, never NA, whenever it cannot be TRUE, and says why", {
  ex <- example_data()
  apart <- lapply(1:3, function(k) rep(k, ncol(ex$priors)))
  cases <- list(
    "3 sweeps on 4 chains" = list(example_fit(3), "only 3 kept sweeps"),
    "20 sweeps on 4 chains" = list(example_fit(20), "R-hat at or above 1.01"),
    "one kept sweep" = list(example_fit(10, burnin = 9), "only 1 kept sweep"),
    "chains started apart" = list(example_fit(12, chains = 3, init = apart),
                                  "R-hat at or above 1.01"),
    "counts only" = list(example_fit(400, keep = "counts"), "keep.*classes"),
    "one chain" = list(fixed_fit(20, chains = 1), "only one chain"),
    "settled but too short" = list(fixed_fit(5), "only 4 kept sweeps")
  )
  for (name in names(cases)) {
    s <- summary(cases[[name]][[1]])
    expect_identical(s$converged, FALSE, label = name)
    expect_match(paste(s$reasons, collapse = "\n"), cases[[name]][[2]], label = name)
    out <- capture.output(print(s))
    expect_match(out[1], "^NOT CONVERGED", label = name)
  }
})

test_that("the verdict follows its rule: settled items and classes need no measures", {
  s <- summary(fixed_fit(30))
  expect_true(s$converged)
  expect_identical(s$reasons, character(0))
  expect_true(all(s$items$settled) && all(is.na(s$items$rhat)))
  expect_true(all(s$classes$constant) && all(s$classes$size == 4))
  expect_match(capture.output(print(s))[1], "^Converged")

  # A long run: the verdict is the rule applied to the tables.
  s <- summary(example_fit(1500))
  rule <- function(s, ess_min, rhat_limit = 1.01) {
    it <- s$items
    cl <- s$classes
    items_ok <- it$frequency == 1 | (!is.na(it$rhat) & it$rhat < rhat_limit &
                                       it$ess_bulk >= ess_min)
    classes_ok <- cl$constant | (!is.na(cl$rhat) & cl$rhat < rhat_limit &
                                   cl$ess_bulk >= ess_min & cl$ess_tail >= ess_min)
    all(items_ok) && all(classes_ok)
  }
  expect_identical(s$converged, rule(s, 400))
  strict <- summary(example_fit(1500), ess_min = 1e6)
  expect_false(strict$converged)
  expect_identical(strict$converged, rule(strict, 1e6))
  expect_match(paste(strict$reasons, collapse = " "), "bulk ESS below 1e\\+06")
  expect_error(summary(fit <- fixed_fit(8), rhat_limit = 0.5), class = "corvath_input_error")
})

test_that("posterior's as_draws methods give kept sweeps x chains x variables", {
  skip_if_not_installed("posterior")
  fit <- example_fit(40, chains = 3, burnin = 10)
  d <- posterior::as_draws_array(fit)
  expect_s3_class(d, "draws_array")
  expect_identical(dim(d), c(30L, 3L, 60L + 3L + 60L))
  expect_identical(posterior::variables(d)[c(1, 61, 64)], c("class[1]", "size[1]", "weight[1]"))
  expect_identical(as.vector(d[, 2, "class[1]"]), as.double(fit$chains[[2]]$classes[1, ]))
  expect_identical(as.vector(d[, 3, "size[2]"]), as.double(fit$chains[[3]]$sizes[2, ]))
  # posterior's accessors of the fit describe the same draws.
  expect_identical(posterior::variables(fit), posterior::variables(d))
  expect_identical(posterior::ndraws(fit), posterior::ndraws(d))

  small <- posterior::as_draws_df(fit, which = c("class", "size"), items = c(2, 5),
                                  classes = 1)
  expect_identical(posterior::variables(small), c("class[2]", "class[5]", "size[1]"))
  expect_identical(posterior::nchains(small), 3L)
  expect_s3_class(posterior::as_draws(fit, which = "size"), "draws_array")

  # coda names the same variables the same way.
  m <- coda::as.mcmc.list(fit, which = c("class", "weight"), items = c(2, 5))
  expect_identical(coda::varnames(m), c("class[2]", "class[5]", "weight[2]", "weight[5]"))
})

test_that("failed and shorter chains are left out of the draws with a warning naming them", {
  skip_if_not_installed("posterior")
  fit <- example_fit(20, chains = 3)
  fit$chains[[2]]$error <- simpleError("stopped")
  short <- fit$chains[[3]]
  fit$chains[[4]] <- short
  fit$chains[[4]]$kept <- short$kept[1:5]
  fit$chains[[4]]$classes <- short$classes[, 1:5]
  fit$chains[[4]]$sizes <- short$sizes[, 1:5]
  fit$chains[[4]]$weights <- short$weights[, 1:5]
  expect_warning(d <- posterior::as_draws_array(fit, which = "size"),
                 "chain 2 failed; chain 4 kept fewer", class = "corvath_chains_left_out")
  expect_identical(posterior::nchains(d), 2L)
  expect_identical(as.vector(d[, 2, "size[1]"]), as.double(fit$chains[[3]]$sizes[1, ]))
})

# The texts a plot wrote (titles, labels), from its display list.
plot_texts <- function(code) {
  local_png(environment())
  grDevices::dev.control("enable")
  force(code)
  shown <- grDevices::recordPlot()[[1]]
  unlist(lapply(shown, function(call) Filter(is.character, call[[2]])), use.names = FALSE)
}

test_that("every plot's title gives the burn-in and thinning of what it shows", {
  fit <- example_fit(60, chains = 2, burnin = 20, thin = 2)
  cases <- list(
    list(quote(corvath_plot_class_frequencies(fit)), "Class frequencies (burn-in 20, thin 2)"),
    list(quote(corvath_plot_class_frequencies(fit, burnin = 30)),
         "Class frequencies (burn-in 30, thin 2)"),
    list(quote(corvath_plot_co_assignment(fit, thin = 2)), "Co-assignment (burn-in 20, thin 4)"),
    list(quote(corvath_plot_traces(fit)), "Traces, 2 chains (burn-in 20, thin 2)"),
    list(quote(plot(fit, type = "sizes")), "Class sizes, 2 chains (burn-in 20, thin 2)")
  )
  for (case in cases) {
    texts <- plot_texts(eval(case[[1]]))
    expect_true(case[[2]] %in% texts, label = deparse(case[[1]]))
  }
  # One panel per class; a trace plot of many items is refused.
  texts <- plot_texts(corvath_plot_class_sizes(fit))
  expect_identical(grep("^class .*: size$", texts, value = TRUE),
                   sprintf("class %d: size", 1:3))
  expect_error(corvath_plot_traces(fit, items = 1:9), "a few at a time",
               class = "corvath_input_error")
})
