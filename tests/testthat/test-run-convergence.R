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

# Inputs whose answer is known: with no links and flat priors every item is
# drawn afresh at each visit, so the chains' draws are independent and the
# run has converged, whatever the parity of the kept sweeps and the ties of
# the traces (a 0/1 indicator split evenly, sizes at their extremes).
independent_fit <- function(nsweeps, chains, priors = matrix(1, 2, 30), seed = chains) {
  suppressMessages(corvath_run(matrix(0, nrow(priors), nrow(priors)), priors,
                               nsweeps = nsweeps, chains = chains, seed = seed))
}

# Links so strong that no item ever leaves the class it starts in.
frozen_fit <- function(starts, nsweeps = 60, I = 40) {
  priors <- matrix(1, 3, I)
  links <- matrix(0, 3, 3)
  links[2, 2] <- 1e5
  links[3, 3] <- 2e5
  suppressMessages(corvath_run(links, priors, nsweeps = nsweeps, chains = length(starts),
                               seed = 1, init = lapply(starts, rep, I)))
}

test_that("the verdict gives the known answer on independent draws and frozen chains", {
  for (chains in 2:8) {
    for (nsweeps in c(1000, 1001)) {
      s <- summary(independent_fit(nsweeps, chains))
      label <- sprintf("%d chains x %d kept", chains, nsweeps)
      expect_true(s$converged, label = label)
      expect_true(all(s$items$converged), label = label)
      expect_false(anyNA(s$items$rhat), label = label)
    }
  }
  # Every pooled count is even with 4 chains: some items sit in their modal
  # class in exactly half the draws, where posterior's R-hat is NA.
  fit <- independent_fit(1000, 4, priors = matrix(1, 2, 400), seed = 4)
  s <- summary(fit)
  half <- which(s$items$frequency == 0.5)
  expect_gt(length(half), 0)
  x <- vapply(fit$chains, function(ch) as.numeric(ch$classes[half[1], ] == s$items$class[half[1]]),
              numeric(1000))
  skip_if_not_installed("posterior")
  expect_true(is.na(posterior::rhat(x)))
  rhat_bulk <- posterior:::.rhat(posterior:::z_scale(posterior:::.split_chains(x)))
  expect_equal(s$items$rhat[half[1]], rhat_bulk, tolerance = 1e-12)

  # Sizes at their extremes (class 1 and 3 often empty) in 5% or more of the
  # draws: the upper quantile indicator is constant and is not held against
  # the run, even with no minimum for the tail ESS; the lower one decides.
  for (chains in c(2, 4, 8)) {
    fit <- independent_fit(1500, chains, priors = matrix(c(1, 20, 1), 3, 20), seed = 4)
    for (tail_min in c(0, 400)) {
      s <- summary(fit, ess_tail_min = tail_min)
      expect_true(s$converged, label = paste(chains, "chains, tail", tail_min))
    }
    # Class 2 holds all 20 items in about 15% of the draws.
    sz <- vapply(fit$chains, function(ch) as.numeric(ch$sizes[2, ]), numeric(1500))
    expect_true(is.na(posterior::ess_tail(sz)))
    expect_true(is.na(posterior::ess_quantile(sz, 0.95)))
    expect_equal(s$classes$ess_tail[2], posterior::ess_quantile(sz, 0.05, names = FALSE),
                 tolerance = 1e-12)
  }

  # Chains frozen in different classes, half of them in each: the folded
  # indicators are constant, the bulk R-hat is infinite, and the reason is
  # that the chains disagree, naming the classes.
  for (starts in list(c(2, 2, 3, 3), c(2, 3), c(2, 2, 2, 3))) {
    s <- summary(frozen_fit(starts))
    expect_false(s$converged)
    expect_identical(names(s$reasons), c("item_disagree", "class_disagree"))
    expect_match(s$reasons[["item_disagree"]], "disagree on 40 items .* in classes 2, 3")
    expect_match(s$reasons[["item_disagree"]],
                 sprintf("item 1 (modal class by chain: %s)", paste(starts, collapse = ", ")),
                 fixed = TRUE)
    expect_true(all(s$items$rhat == Inf))
  }
})

test_that("chains that never left one shared start are not converged", {
  priors <- matrix(1, 3, 50)
  priors[3, ] <- 1.5
  links <- matrix(0, 3, 3)
  links[2, 2] <- links[3, 3] <- 1e5
  run <- function(init, ...) {
    suppressMessages(corvath_run(links, priors, nsweeps = 100, chains = 4, seed = 1,
                                 init = init, ...))
  }
  stuck <- run(rep(2L, 50))
  s <- summary(stuck)
  expect_false(s$converged)
  expect_identical(names(s$reasons), "item_start")
  expect_match(s$reasons, "50 items never left the start that every chain shared")
  expect_match(s$reasons, "item 1 (class 2)", fixed = TRUE)
  expect_false(any(s$items$converged))
  # A list of equal starts is the same start.
  expect_identical(summary(run(rep(list(rep(2L, 50)), 4)))$reasons, s$reasons)

  # Dispersed starts, and a continuation whose chains end in one state, are
  # no shared start.
  expect_null(attr(run(NULL), "shared_start"))
  apart <- run(lapply(c(2L, 3L, 2L, 3L), rep, 50))
  expect_null(attr(apart, "shared_start"))
  expect_false("item_start" %in% names(summary(apart)$reasons))
  on <- suppressMessages(corvath_run(links, priors, nsweeps = 20, init = stuck))
  expect_null(attr(on, "shared_start"))

  # Priors that leave every item one class: no start could move, so a shared
  # start is no reason against the run.
  inputs <- fixed_inputs()
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, burnin = 1, chains = 2,
                     seed = 3, init = rep(1L, 12))
  expect_true(all(is.na(attr(fit, "shared_start"))))
  expect_true(summary(fit)$converged)
})

test_that("every fit gets a verdict, with one reason per cause and its next step", {
  links <- matrix(0, 2, 2)
  priors <- matrix(1, 2, 30)
  short <- suppressMessages(corvath_run(links, priors, nsweeps = 200, thin = 2,
                                        chains = 2, seed = 5))
  s <- summary(short)
  expect_false(s$converged)
  expect_true(all(c("item_ess", "class_ess") %in% names(s$reasons)))
  # The advice, followed, reaches about the minimum at the rate seen.
  more <- as.numeric(sub(".*update\\(fit, ([0-9]+),.*", "\\1", s$reasons[["item_ess"]]))
  kept <- as.numeric(sub(".*about ([0-9,]+) more kept.*", "\\1", s$reasons[["item_ess"]]))
  expect_identical(more, 2 * kept)
  longer <- summary(suppressMessages(
    update(short, more, append = TRUE, links = links, priors = priors)))
  expect_gt(min(longer$items$ess_bulk), 0.75 * 400)

  # Weights only, counts only: the classes are judged, the items cannot be.
  for (keep in c("weights", "counts")) {
    s <- summary(suppressMessages(corvath_run(links, priors, nsweeps = 1000, chains = 2,
                                              seed = 5, keep = keep)))
    expect_identical(s$converged, FALSE, label = keep)
    expect_identical(names(s$reasons), "keep", label = keep)
    expect_match(s$reasons, sprintf("keep = \"%s\".*`keep` including \"classes\"", keep))
    expect_true(all(s$classes$converged), label = keep)
    expect_match(capture.output(print(s))[1], "^NOT CONVERGED", label = keep)
  }

  # Failed chains are named in the reasons; with one chain left the advice
  # is to mend the failure, not to run two or more chains.
  fit <- independent_fit(1000, 4)
  fit$chains[[3]]$error <- simpleError("the visit of item 7 failed")
  s <- summary(fit)
  expect_identical(names(s$reasons), "failed")
  expect_match(s$reasons, "chain 3 failed (the visit of item 7 failed) and is left out",
               fixed = TRUE)
  expect_match(s$reasons, "other 3 chains only")
  two <- independent_fit(1000, 2)
  two$chains[[2]]$error <- simpleError("stopped")
  s <- summary(two)
  expect_identical(names(s$reasons), c("failed", "chains"))
  expect_match(s$reasons[["chains"]], "only one chain ran to the end (chain 2 failed)",
               fixed = TRUE)
  expect_no_match(s$reasons[["chains"]], "2 or more")

  # print() shows every reason in full.
  printed <- paste(capture.output(print(summary(short))), collapse = " ")
  for (r in summary(short)$reasons) {
    expect_true(grepl(gsub("\\s+", " ", r), gsub("\\s+", " ", printed), fixed = TRUE))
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
    list(quote(corvath_plot_traces(fit, burnin = 30, thin = 2)),
         "Traces, 2 chains (burn-in 30, thin 4)"),
    list(quote(corvath_plot_class_sizes(fit, burnin = 24)),
         "Class sizes, 2 chains (burn-in 24, thin 2)"),
    list(quote(plot(fit, type = "sizes")), "Class sizes, 2 chains (burn-in 20, thin 2)")
  )
  for (case in cases) {
    texts <- plot_texts(eval(case[[1]]))
    expect_true(case[[2]] %in% texts, label = deparse(case[[1]]))
  }
  # Every chain is named in the legend of every plot of chains.
  for (code in list(quote(corvath_plot_traces(fit)), quote(corvath_plot_class_sizes(fit)),
                    quote(corvath_plot_traces(fit, which = "weight")))) {
    texts <- plot_texts(eval(code))
    expect_true(all(c("chain 1", "chain 2") %in% texts), label = deparse(code))
  }
  expect_true(all(sprintf("class %d", 1:3) %in% plot_texts(corvath_plot_traces(fit))))
  # One panel per class; a trace plot of many items is refused.
  texts <- plot_texts(corvath_plot_class_sizes(fit))
  expect_identical(grep("^class .*: size$", texts, value = TRUE),
                   sprintf("class %d: size", 1:3))
  expect_identical(grep("^class .*: ranks of size$", texts, value = TRUE),
                   sprintf("class %d: ranks of size", 1:3))
  expect_error(corvath_plot_traces(fit, items = 1:9), "a few at a time",
               class = "corvath_input_error")
})

test_that("a fit's default plot draws what it kept, and print says what that is", {
  # keep -> the panels plot(fit) draws for item 1, or the class-size title.
  cases <- list(
    list(keep = c("classes", "weights", "counts"),
         shows = c("item 1: class", "item 1: weight of drawn class")),
    list(keep = c("classes", "counts"), shows = "item 1: class"),
    list(keep = "weights", shows = "item 1: weight of drawn class"),
    list(keep = "counts", shows = "Class sizes, 2 chains (burn-in 0, thin 1)")
  )
  for (case in cases) {
    fit <- suppressMessages(example_fit(20, chains = 2, keep = case$keep))
    texts <- plot_texts(plot(fit))
    label <- paste(case$keep, collapse = " ")
    expect_true(all(case$shows %in% texts), label = label)
    expect_identical(grep("^item 1: ", texts, value = TRUE),
                     grep("^item 1: ", case$shows, value = TRUE), label = label)
    draws <- if (identical(case$keep, "counts")) "class sizes" else "traces"
    expect_match(paste(capture.output(print(fit)), collapse = "\n"),
                 paste0("plot() draws ", draws, "."), fixed = TRUE, label = label)
  }
})

test_that("rank plots count each chain's draws among the ranks of all chains", {
  rank_counts <- get("rank_counts", envir = asNamespace("corvath"))
  # Chains at two levels: the low chain holds every low rank.
  counts <- rank_counts(list(rep(1, 100), rep(2, 100)))
  expect_identical(dim(counts), c(2L, 10L))
  expect_identical(counts[1, ], c(rep(20L, 5), rep(0L, 5)))
  expect_identical(counts[2, ], c(rep(0L, 5), rep(20L, 5)))
  # One value throughout: the ties are spread over every bin, alike in
  # every chain, not piled into one.
  counts <- rank_counts(list(rep(3, 200), rep(3, 200), rep(3, 200)))
  expect_true(all(abs(counts - 10) <= 3))
  expect_equal(rowSums(counts), rep(200, 3))
  # Independent draws spread evenly, and the session's random numbers are
  # left alone.
  set.seed(3)
  draws <- lapply(1:4, function(k) stats::rbinom(2000, 30, 0.4))
  seed <- .Random.seed
  counts <- rank_counts(draws)
  expect_identical(.Random.seed, seed)
  expect_true(all(abs(counts - 100) < 45))
})
