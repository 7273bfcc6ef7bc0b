# Continuing fits: the exact identity of the inputs, update(), corvath_bind()
# and c(), and what a fit says of its draws (posterior's accessors,
# as.data.frame()).

ex <- example_data()

test_that("a continuation refuses inputs that differ in any cell, item or dimension", {
  links <- matrix(c(0, 0, 0, 2, 1, 3, 1, 2, 2), 3)
  priors <- matrix(c(1, 2, 3, 3, 2, 1, 1, 1, 1, 2, 1, 5), 3)
  fit <- corvath_run(links, priors, nsweeps = 10, seed = 1)
  # Priors changed in four cells with the same row and column sums.
  same_sums <- priors
  same_sums[1:2, 1:2] <- same_sums[1:2, 1:2] + matrix(c(1, -1, -1, 1), 2)
  # Links changed so that the sum of links * position stays.
  same_weighted <- links
  same_weighted[, 3] <- links[, 3] + c(1, -2, 1)
  # Two items with equal column sums swapped.
  swapped <- priors[, c(2, 1, 3, 4)]
  cases <- list(
    list(links = links, priors = same_sums, differ = "priors"),
    list(links = same_weighted, priors = priors, differ = "links"),
    list(links = links, priors = swapped, differ = "priors"),
    list(links = links * 2, priors = priors * 2, differ = c("links", "priors")),
    list(links = links, priors = cbind(priors, 1), differ = c("dimensions", "priors"))
  )
  expect_identical(colSums(same_sums), colSums(priors))
  expect_identical(rowSums(same_sums), rowSums(priors))
  expect_identical(sum(same_weighted * seq_along(links)), sum(links * seq_along(links)))
  expect_identical(colSums(swapped), colSums(priors)[c(2, 1, 3, 4)])
  for (cs in cases) {
    e <- tryCatch(corvath_run(cs$links, cs$priors, nsweeps = 5, init = fit),
                  error = identity)
    expect_s3_class(e, "corvath_input_error")
    expect_identical(e$argument, "init")
    expect_identical(e$differ, cs$differ)
    for (part in cs$differ) expect_match(conditionMessage(e), part)
  }
  # Names are not part of the identity.
  named_links <- links
  dimnames(named_links) <- list(c("a", "b", "c"), c("a", "b", "c"))
  named_priors <- priors
  dimnames(named_priors) <- list(c("a", "b", "c"), c("w", "x", "y", "z"))
  expect_silent(corvath_run(named_links, named_priors, nsweeps = 5, init = fit))
  # A fit that holds the old fingerprint is refused, and says why.
  old <- fit
  old$inputs <- c(n_classes = 3, n_items = 4)
  expect_error(corvath_run(links, priors, nsweeps = 5, init = old),
               class = "corvath_input_error", regexp = "earlier version")
})

test_that("the inputs' hash is of the bytes: signed zeros and dimensions count", {
  links <- matrix(c(0, 0, 1, 1), 2)
  priors <- matrix(1, 2, 6)
  h <- corvath:::inputs_hash(links, priors)
  expect_named(h, c("dimensions", "links", "priors"))
  expect_match(h, "^[0-9a-f]{16}$")
  negative_zero <- links
  negative_zero[1, 1] <- -0
  expect_identical(corvath:::inputs_differences(h, corvath:::inputs_hash(negative_zero, priors)),
                   "links")
  expect_identical(corvath:::inputs_differences(h, corvath:::inputs_hash(links, matrix(1, 3, 4))),
                   "dimensions")
})

test_that("update() continues every chain exactly; append = TRUE gives the whole run", {
  cases <- list(list(burnin = 0, thin = 1, keep = c("classes", "weights", "counts")),
                list(burnin = 120, thin = 3, keep = c("classes", "counts")),
                list(burnin = 30, thin = 4, keep = "weights"))
  links <- ex$links
  priors <- ex$priors
  for (cs in cases) {
    label <- sprintf("burn-in %d, thin %d", cs$burnin, cs$thin)
    run <- function(n) {
      corvath_run(links, priors, nsweeps = n, burnin = cs$burnin, thin = cs$thin,
                  chains = 2, seed = 5, keep = cs$keep) |> suppressMessages()
    }
    fit <- run(100)
    whole <- run(150)
    more <- update(fit, 50) |> suppressMessages()
    expect_identical(without_seconds_and_call(more),
                     without_seconds_and_call(corvath_run(links, priors, 50, init = fit)),
                     label = label)
    appended <- update(fit, 50, append = TRUE) |> suppressMessages()
    expect_identical(without_seconds_and_call(appended), without_seconds_and_call(whole),
                     label = label)
    expect_identical(without_seconds_and_call(c(fit, more)), without_seconds_and_call(whole),
                     label = label)
    # Its call is that of the whole run, or of the continuation.
    expect_identical(appended$call$nsweeps, quote(n + 50))
    expect_identical(more$call$nsweeps, 50)
    expect_identical(more$call$init, quote(fit))
  }
})

test_that("corvath_bind() joins fits in order and refuses those that do not continue", {
  links <- ex$links
  priors <- ex$priors
  a <- corvath_run(links, priors, nsweeps = 30, chains = 2, seed = 2)
  b <- corvath_run(links, priors, nsweeps = 20, init = a)
  c3 <- corvath_run(links, priors, nsweeps = 10, init = b)
  whole <- corvath_run(links, priors, nsweeps = 60, chains = 2, seed = 2)
  expect_identical(without_seconds_and_call(corvath_bind(a, b, c3)),
                   without_seconds_and_call(whole))
  expect_identical(without_seconds_and_call(c(a, c(b, c3))), without_seconds_and_call(whole))
  expect_identical(corvath_bind(a), a)
  # The chains' times and the runs' wall times add up.
  joined <- corvath_bind(a, b)$seconds
  expect_identical(c(joined), c(a$seconds) + c(b$seconds))
  expect_identical(attr(joined, "elapsed"), attr(a$seconds, "elapsed") + attr(b$seconds, "elapsed"))

  # Same seed and length, but started from other classes.
  other_start <- corvath_run(links, priors, nsweeps = 30, chains = 2, seed = 2,
                             init = rep(1, ncol(priors)))
  thinned <- corvath_run(links, priors, nsweeps = 20, thin = 2, init = a)
  refused <- list(
    list(fits = list(b, a), text = "do not start from the final states"),
    list(fits = list(a, a), text = "do not start from the final states"),
    list(fits = list(other_start, b), text = "do not start from the final states"),
    list(fits = list(a, b, b), text = "Fit 3 does not continue fit 2"),
    list(fits = list(a, thinned), text = "`thin` differ"),
    list(fits = list(a, list()), text = "result of corvath_run")
  )
  for (cs in refused) {
    expect_error(do.call(corvath_bind, cs$fits), class = "corvath_input_error",
                 regexp = cs$text, fixed = TRUE)
  }
})

test_that("update() finds the inputs of its call, or says that they are gone or changed", {
  links <- ex$links
  priors <- ex$priors
  fit <- corvath_run(links, priors, nsweeps = 20, seed = 4)
  direct <- corvath_run(ex$links, ex$priors, nsweeps = 5, init = fit)
  given <- update(fit, 5, links = ex$links, priors = ex$priors)
  expect_identical(without_seconds_and_call(given), without_seconds_and_call(direct))

  priors <- priors[, c(2, 1, 3:ncol(priors))]
  e <- tryCatch(update(fit, 5), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_identical(e$differ, "priors")
  rm(priors)
  e <- tryCatch(update(fit, 5), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_match(conditionMessage(e), "`priors` of the run (priors) cannot be found",
               fixed = TRUE)
  expect_error(update(fit, 5, seed = 1), class = "corvath_input_error")
  expect_error(update(fit, 5, append = NA), class = "corvath_input_error")
  expect_error(update(fit), class = "corvath_input_error", regexp = "`nsweeps` must be given")
})

test_that("update() evaluates no expression of a fit's call, stored or read back", {
  links <- ex$links
  priors <- ex$priors
  fit <- corvath_run(links, priors, nsweeps = 10, seed = 4)
  ran <- new.env()
  planted <- fit
  # An expression that would run code, as a crafted checkpoint's call could hold.
  planted$call <- quote(corvath_run(links = {assign("x", 1, envir = ran); links},
                                    priors = priors, nsweeps = 10))
  expect_error(update(planted, 5), class = "corvath_input_error",
               regexp = "expression ({ assign(", fixed = TRUE)
  expect_false(exists("x", envir = ran, inherits = FALSE))
  planted$call <- quote(corvath_run(links = links, priors = get("priors"), nsweeps = 10))
  e <- tryCatch(update(planted, 5), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_identical(e$argument, "priors")
  # Elements of a list variable are taken without dispatch; other forms refused.
  inputs <- list(links = links, priors = priors)
  lists <- list(quote(inputs$links), quote(inputs[["links"]]))
  for (expr in lists) {
    planted$call <- as.call(list(quote(corvath_run), links = expr, priors = quote(priors)))
    expect_identical(without_seconds_and_call(update(planted, 5)),
                     without_seconds_and_call(update(fit, 5)))
  }
  # A classed list is read as a list: its `$` method never runs.
  classed <- structure(list(links = links), class = "tricky")
  registerS3method("$", "tricky", function(x, name) stop("dispatched"))
  planted$call <- quote(corvath_run(links = classed$links, priors = priors))
  expect_identical(without_seconds_and_call(update(planted, 5)),
                   without_seconds_and_call(update(fit, 5)))
  for (expr in list(quote(inputs[[1]]), quote(inputs$nothing), quote(f(inputs)$links))) {
    planted$call <- as.call(list(quote(corvath_run), links = expr, priors = quote(priors)))
    expect_error(update(planted, 5), class = "corvath_input_error")
  }
  planted$call <- quote(corvath_run(links = links, priors = get("priors"), nsweeps = 10))
  e <- tryCatch(update(planted, 5), error = identity)
  expect_s3_class(e, "corvath_input_error")
  expect_identical(e$argument, "priors")
  # Plain names are found as before, and named inputs need no call at all.
  expect_identical(without_seconds_and_call(update(planted, 5, priors = priors)),
                   without_seconds_and_call(update(fit, 5)))
})

test_that("update() records the continuation's own call, which a resumed fit continues", {
  links <- ex$links
  priors <- ex$priors
  dir <- local_test_dir("continuation")
  file <- file.path(dir, "more.rds")
  fit <- corvath_run(links, priors, nsweeps = 20, chains = 2, seed = 4)
  more <- update(fit, 10, checkpoint = file)
  expected <- quote(corvath_run(links = links, priors = priors, nsweeps = 10, chains = 2,
                                seed = 4, init = fit, checkpoint = file))
  expect_identical(more$call, expected)
  resumed <- corvath_resume(file)
  expect_identical(resumed$call, expected)
  expect_identical(without_seconds(resumed), without_seconds(more))
  # The resumed fit names the user's inputs, so update() finds them.
  expect_identical(without_seconds_and_call(update(resumed, 5)),
                   without_seconds_and_call(update(more, 5)))
  # The whole run's call for append = TRUE; the checkpoint holds the continuation.
  whole <- update(fit, 10, append = TRUE, checkpoint = file)
  expect_identical(whole$call, quote(corvath_run(links = links, priors = priors,
                                                 nsweeps = 30, chains = 2, seed = 4)))
  expect_identical(corvath_resume(file)$call, expected)
  # No call, no made-up call.
  bare <- fit
  bare$call <- NULL
  expect_null(update(bare, 5, links = links, priors = priors)$call)
})

test_that("update(append = TRUE) refuses other settings before any sweep", {
  links <- ex$links
  priors <- ex$priors
  fit <- corvath_run(links, priors, nsweeps = 20, burnin = 4, thin = 2, chains = 2,
                     seed = 4, keep = c("classes", "counts"))
  cases <- list(list(burnin = 2, text = "(4)"), list(thin = 1, text = "(2)"),
                list(keep = "counts", text = '(c("classes", "counts"))'),
                list(chains = 3, text = "(2)"))
  # A sweep run by mistake would make chain 1 fail with a warning.
  old <- options(corvath.fault = list(chain = 1, after = 0, action = "error"))
  on.exit(options(old))
  for (cs in cases) {
    what <- names(cs)[1L]
    warned <- FALSE
    e <- withCallingHandlers(
      tryCatch(do.call(update, c(list(fit, 10, append = TRUE), cs[1L])), error = identity),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      })
    expect_false(warned, label = what)
    expect_s3_class(e, "corvath_input_error")
    expect_identical(e$argument, what)
    expect_match(conditionMessage(e), sprintf("`%s` cannot differ from the fit's %s with `append = TRUE`",
                                              what, cs$text), fixed = TRUE)
  }
  # The fit's own settings, given again, are accepted.
  options(old)
  same <- update(fit, 10, append = TRUE, burnin = 4, thin = 2, chains = 2,
                 keep = c("counts", "classes"))
  expect_identical(without_seconds_and_call(same),
                   without_seconds_and_call(update(fit, 10, append = TRUE)))
})

test_that("a fit with a failed chain is never continued or joined, and says what it holds", {
  inputs <- chain_inputs(I = 10L, J = 3L)
  links <- inputs$links
  priors <- inputs$priors
  run <- function(chains, fault = NULL, plan = NULL) {
    old <- options(corvath.fault = fault)
    on.exit(options(old))
    go <- function() corvath_run(links, priors, nsweeps = 30, chains = chains, seed = 4)
    if (is.null(fault)) return(go())
    withCallingHandlers(
      if (is.null(plan)) go() else with_plan(go(), plan, workers = 2),
      corvath_chain_failure = function(w) invokeRestart("muffleWarning"))
  }
  fault <- function(chain, action = "error") list(chain = chain, after = 15, action = action)
  cases <- list(
    list(name = "chain 1 fails", chains = 3L, bad = 1L, fault = fault(1L)),
    list(name = "chain 2 fails", chains = 3L, bad = 2L, fault = fault(2L)),
    list(name = "the last chain fails", chains = 3L, bad = 3L, fault = fault(3L))
  )
  if (requireNamespace("future", quietly = TRUE) && !identical(Sys.getenv("NOT_CRAN"), "false")) {
    cases <- c(cases, list(list(name = "a multisession worker dies", chains = 2L, bad = 2L,
                                fault = fault(2L, "exit"), plan = future::multisession)))
  }
  for (cs in cases) {
    fit <- run(cs$chains, cs$fault, cs$plan)
    healthy <- run(cs$chains)
    more <- update(healthy, 10)
    # The error is kept; the failed chain holds fewer sweeps, and the fit says so.
    expect_s3_class(fit$chains[[cs$bad]]$error, "corvath_chain_error")
    held <- vapply(fit$chains, function(ch) length(ch$kept), 0)
    expect_lt(held[cs$bad], 30, label = cs$name)
    expect_identical(held[-cs$bad], rep(30, cs$chains - 1L), label = cs$name)
    expect_identical(fit$nsweeps, 30, label = cs$name)
    by_chain <- ifelse(seq_len(cs$chains) == cs$bad, paste(held, "(failed)"), held)
    printed <- capture.output(print(fit))
    expect_true(sprintf("Kept sweeps by chain: %s", paste(by_chain, collapse = ", ")) %in%
                  printed, label = cs$name)
    expect_match(printed[2], "30 kept (sweeps 1 to 30)", fixed = TRUE)
    s <- summary(fit)
    expect_identical(c(s$n_chains, s$n_failed, s$n_kept), c(cs$chains - 1L, 1L, 30L),
                     label = cs$name)
    expect_match(paste(capture.output(print(s)), collapse = "\n"),
                 "30 kept sweeps per chain.*1 failed chain left out", label = cs$name)

    attempts <- list(
      update = function() update(fit, 10),
      append = function() update(fit, 10, append = TRUE),
      init = function() corvath_run(links, priors, 10, init = fit),
      bind = function() corvath_bind(fit, more),
      c = function() c(fit, more)
    )
    for (what in names(attempts)) {
      e <- tryCatch(attempts[[what]](), error = identity)
      label <- paste(cs$name, what)
      expect_s3_class(e, "corvath_input_error")
      expect_match(conditionMessage(e), sprintf("(chain %d)", cs$bad), fixed = TRUE,
                   label = label)
      expect_match(conditionMessage(e), "corvath_resume()", fixed = TRUE, label = label)
    }
  }
  # A failed chain in the last of the joined fits is kept, with its error.
  healthy <- run(3L)
  old <- options(corvath.fault = list(chain = 2, after = 5, action = "error"))
  failed_later <- suppressWarnings(update(healthy, 10))
  options(old)
  joined <- corvath_bind(healthy, failed_later)
  expect_s3_class(joined$chains[[2]]$error, "corvath_chain_error")
  expect_null(joined$chains[[1]]$error)
  expect_identical(joined$nsweeps, 40)
})

test_that("posterior's accessors and as.data.frame() describe the fit's draws", {
  skip_if_not_installed("posterior")
  links <- ex$links
  dimnames(links) <- list(c("low", "mid", "high"), c("low", "mid", "high"))
  priors <- ex$priors
  colnames(priors) <- sprintf("item%02d", seq_len(ncol(priors)))
  fit <- corvath_run(links, priors, nsweeps = 40, burnin = 10, thin = 2, chains = 3,
                     seed = 6)
  I <- ncol(priors)
  expect_identical(posterior::nchains(fit), 3L)
  expect_identical(posterior::niterations(fit), 15L)
  expect_identical(posterior::ndraws(fit), 45L)
  held <- c(sprintf("class[%d]", 1:I),
            if (!is.null(fit$chains[[1]]$sizes)) sprintf("size[%d]", 1:3),
            sprintf("weight[%d]", 1:I))
  expect_identical(posterior::variables(fit), held)
  expect_identical(posterior::nvariables(fit), length(held))
  counts_only <- corvath_run(links, priors, nsweeps = 10, seed = 6, keep = "counts")
  # Class sizes are recorded whatever `keep` says.
  expect_identical(posterior::variables(counts_only), sprintf("size[%d]", 1:3))

  # A failed chain is not counted, as the draws leave it out.
  broken <- fit
  broken$chains[[2]]$error <- simpleError("stopped")
  expect_identical(posterior::nchains(broken), 2L)

  # The plots carry the names too; they draw without a complaint.
  grDevices::pdf(NULL)
  expect_silent(plot(fit, items = 1:2))
  expect_silent(plot(fit, type = "frequencies"))
  grDevices::dev.off()

  df <- as.data.frame(fit)
  modal <- corvath_modal_class(fit)
  expect_identical(names(df), c("item", "item_name", "class", "class_name", "frequency"))
  expect_identical(df$item, 1:I)
  expect_identical(df$item_name, colnames(priors))
  expect_identical(rownames(df), colnames(priors))
  expect_identical(df$class, modal$class)
  expect_identical(df$class_name, c("low", "mid", "high")[modal$class])
  expect_identical(df$frequency, modal$frequency)
  plain <- as.data.frame(corvath_run(ex$links, ex$priors, nsweeps = 10, seed = 6),
                         items = 3:4)
  expect_identical(plain$item, 3:4)
  expect_identical(plain$item_name, c(NA_character_, NA_character_))
})

test_that("a continued fit, and the rounds of its continuation, leave the fit as it was", {
  # Segments of a sweep and rounds of a segment: every round's counts are
  # added to the record's, which starts from the fit's.
  old <- options(corvath.segment_seconds = 1e-12)
  on.exit(options(old))
  fit <- corvath_run(ex$links, ex$priors, nsweeps = 6, chains = 2, seed = 8,
                     keep = c("classes", "counts"), checkpoint_every = 1e-9)
  before <- serialize(fit, NULL)
  counts <- fit$chains[[1L]]$counts
  counts_before <- counts + 0L
  appended <- update(fit, 5, append = TRUE, checkpoint_every = 1e-9) |> suppressMessages()
  expect_identical(serialize(fit, NULL), before)
  expect_identical(counts, counts_before)
  whole <- corvath_run(ex$links, ex$priors, nsweeps = 11, chains = 2, seed = 8,
                       keep = c("classes", "counts"))
  expect_identical(without_seconds_and_call(appended), without_seconds_and_call(whole))
})
