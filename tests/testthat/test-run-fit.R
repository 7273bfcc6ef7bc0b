# The "corvath_fit" object: print, summary, plot, coda, and the helpers that
# read it. Most cases use hand-made results (no sampling), built through the
# same constructor corvath_run() uses.

new_corvath_fit <- get("new_corvath_fit", envir = asNamespace("corvath"))

# A result from given traces: `classes` is a list of items x draws matrices,
# one per chain, drawn at sweeps `kept`.
fake_run <- function(classes, n_classes, kept = seq_len(ncol(classes[[1]])),
                     weights = NULL, item_names = NULL, class_names = NULL,
                     keep = c("classes", "weights", "counts"), burnin = 0,
                     thin = 1) {
  n_items <- nrow(classes[[1]])
  if (is.null(weights)) {
    weights <- lapply(classes, function(cl) cl / (n_classes + 1) + 0.01 * seq_along(cl) %% 7)
  }
  job <- new_job(links = diag(n_classes), priors = matrix(1, n_classes, n_items),
                 item_names = item_names, class_names = class_names,
                 sweeps_to_run = max(kept), burnin = burnin, thin = thin, keep = keep,
                 chains = length(classes), seed = 1L,
                 call = quote(corvath_run(links, priors, nsweeps = 4)))
  chains <- lapply(seq_along(classes), function(k) {
    cl <- matrix(as.integer(classes[[k]]), n_items)
    counts <- matrix(0L, n_classes, n_items)
    for (i in seq_len(n_items)) counts[, i] <- tabulate(cl[i, ], n_classes)
    list(chain = k, state = list(sweeps = max(kept)),
         classes = if ("classes" %in% keep) cl,
         weights = if ("weights" %in% keep) weights[[k]],
         counts = if ("counts" %in% keep) counts,
         sizes = apply(cl, 2L, tabulate, nbins = n_classes),
         kept = as.double(kept), seconds = 0.25, error = NULL)
  })
  new_corvath_fit(job, chains)
}

two_chains <- fake_run(list(rbind(c(1, 1, 2, 2), c(2, 2, 2, 2), c(3, 3, 3, 1)),
                            rbind(c(1, 1, 1, 2), c(2, 2, 2, 2), c(1, 1, 1, 3))),
                       n_classes = 3, kept = c(11, 13, 15, 17), burnin = 10, thin = 2,
                       item_names = c("a", "b", "c"),
                       class_names = c("low", "mid", "high"))

test_that("the helpers read a corvath_fit, pooling its chains and keeping its names", {
  freq <- corvath_class_frequencies(two_chains)
  expect_identical(dimnames(freq), list(item = c("a", "b", "c"),
                                        class = c("low", "mid", "high")))
  expect_equal(unname(freq), rbind(c(5, 3, 0), c(0, 8, 0), c(4, 0, 4)) / 8)
  # Counts and traces give the same bits.
  traces_only <- two_chains
  for (k in 1:2) traces_only$chains[[k]]$counts <- NULL
  expect_identical(corvath_class_frequencies(traces_only), freq)

  mc <- corvath_modal_class(two_chains)
  expect_named(mc, c("item", "item_name", "class", "class_name", "frequency"))
  expect_identical(mc$class, c(1L, 2L, 1L))  # item c: a tie goes to class 1
  expect_identical(mc$class_name, c("low", "mid", "low"))

  # burnin and thin select among the kept sweeps by their numbers.
  late <- corvath_class_frequencies(two_chains, burnin = 14)
  expect_equal(unname(late["a", ]), c(1, 3, 0) / 4)
  expect_equal(unname(corvath_class_frequencies(two_chains, thin = 2)["c", ]), c(2, 0, 2) / 4)
  expect_error(corvath_class_frequencies(two_chains, burnin = 17), "last sweep kept")

  co <- corvath_co_assignment(two_chains)
  expect_identical(dimnames(co), list(c("a", "b", "c"), c("a", "b", "c")))
  expect_equal(co["a", "c"], 3 / 8)
  expect_identical(corvath_co_assignment(two_chains, items = c(3, 1)), co[c(3, 1), c(3, 1)])
})

test_that("a counts-only result gives frequencies but says what needs traces", {
  counts_only <- fake_run(list(rbind(c(1, 2, 2), c(2, 2, 2))), n_classes = 2,
                          keep = "counts")
  expect_equal(unname(corvath_modal_class(counts_only)$frequency), c(2 / 3, 1))
  for (f in list(function(x) corvath_co_assignment(x),
                 function(x) corvath_class_frequencies(x, burnin = 1))) {
    expect_error(f(counts_only), "keep` including \"classes\"", fixed = TRUE)
  }
  expect_error(corvath_mcmc(counts_only, which = "weight"), "including \"weights\"",
               fixed = TRUE)
  s <- summary(counts_only)
  expect_false(s$converged)
  expect_match(s$reasons, "keep` including \"classes\"", fixed = TRUE, all = FALSE)
  expect_true(all(is.na(s$items$rhat)))
  expect_match(capture.output(print(s))[1], "^NOT CONVERGED")
})

test_that("corvath_co_assignment refuses a matrix that would not fit, and suggests items", {
  big <- fake_run(list(matrix(rep(1:2, 2000), 2000, 2)), n_classes = 2)
  old <- options(corvath.memory_limit = 2e6)
  on.exit(options(old))
  err <- tryCatch(corvath_co_assignment(big), error = function(e) e)
  expect_s3_class(err, "corvath_memory_error")
  expect_match(conditionMessage(err), "2,000 items would need 96.0 MB (a 2,000 x 2,000 matrix",
               fixed = TRUE)
  suggested <- as.integer(sub(".*items = 1:([0-9]+).*", "\\1", conditionMessage(err)))
  expect_gt(suggested, 100)
  expect_identical(dim(corvath_co_assignment(big, items = seq_len(suggested))),
                   c(suggested, suggested))
  expect_error(corvath_co_assignment(big, items = seq_len(suggested + 1L)),
               class = "corvath_memory_error")
})

test_that("print and summary fit a screen and say what matters", {
  out <- capture.output(print(two_chains))
  expect_lte(length(out), 30)
  expect_match(out[1], "3 items, 3 classes, 2 chains")
  expect_match(out, "4 kept \\(sweeps 11 to 17\\)", all = FALSE)
  # Without the run's wall time only the chains' own times are shown; with it,
  # both, as the chains may have run side by side.
  expect_true("Time: chains 0.25, 0.25 s" %in% out)
  timed <- two_chains
  attr(timed$seconds, "elapsed") <- 0.3
  expect_true("Time: 0.30 s elapsed; chains 0.25, 0.25 s" %in% capture.output(print(timed)))
  # Counts are written out in full, never in scientific notation.
  long <- two_chains
  long$nsweeps <- 1e5
  long$burnin <- 2e5
  long$n_items <- 1e6
  long_out <- capture.output(print(long))
  expect_match(long_out[1], "1,000,000 items", fixed = TRUE)
  expect_match(long_out[2], "100,000 run (burn-in 200,000, thin 2)", fixed = TRUE)
  expect_false(any(grepl("e+", long_out, fixed = TRUE)))
  expect_false(any(grepl(" $", out)))

  s <- summary(two_chains, firm = 0.75)
  expect_s3_class(s, "summary.corvath_fit")
  expect_identical(s$items$chains_agree, c(TRUE, TRUE, FALSE))
  expect_identical(s$items$firm, c(FALSE, TRUE, FALSE))
  expect_identical(unname(s$chains), matrix(c(1L, 2L, 3L, 1L, 2L, 1L), 3))
  text <- capture.output(print(s))
  expect_lte(length(text), 30)
  expect_match(text, "Firm items .* 1 of 3", all = FALSE)
  expect_match(text, "disagree on the modal class of 1 item: c", all = FALSE)
  expect_match(text[1], "^NOT CONVERGED")
  expect_match(text, "only 4 kept sweeps per chain", all = FALSE)
  expect_match(text, "^Worst items", all = FALSE)
  expect_match(text, "^Worst classes", all = FALSE)

  # Large runs stay as short.
  set.seed(3)
  many <- fake_run(lapply(1:4, function(k) matrix(sample(1:3, 200 * 1000, TRUE), 200)),
                   n_classes = 3)
  expect_lte(length(capture.output(print(many))), 30)
  expect_lte(length(capture.output(print(summary(many)))), 30)
})

test_that("a failed chain is shown and left out of the summaries", {
  fit <- two_chains
  fit$chains[[2]]$error <- structure(
    class = c("corvath_sampling_error", "error", "condition"),
    list(message = "no class can be drawn for item 2 in sweep 3", call = NULL))
  expect_match(capture.output(print(fit)), "Chain 2 failed \\(corvath_sampling_error\\)",
               all = FALSE)
  expect_equal(unname(corvath_class_frequencies(fit)["a", ]), c(2, 2, 0) / 4)
  expect_identical(summary(fit)$n_chains, 1L)
})

test_that("as.mcmc and as.mcmc.list are coda methods with JAGS-style names", {
  skip_if_not_installed("coda")
  one <- fake_run(list(rbind(c(1, 2, 2), c(2, 2, 1))), n_classes = 2,
                  kept = c(5, 8, 11), item_names = c("x", "y"))
  m <- coda::as.mcmc(one)
  expect_s3_class(m, "mcmc")
  expect_identical(colnames(m), c("class[1]", "class[2]", "weight[1]", "weight[2]"))
  expect_identical(coda::mcpar(m), c(5, 11, 3))
  expect_equal(unname(m[, "class[2]"]), c(2, 2, 1), ignore_attr = TRUE)
  expect_identical(corvath_mcmc(one), m)

  ml <- coda::as.mcmc.list(two_chains, which = "weight", items = 2)
  expect_s3_class(ml, "mcmc.list")
  expect_length(ml, 2)
  expect_identical(colnames(ml[[1]]), "weight[2]")
  expect_identical(corvath_mcmc(two_chains, which = "weight", items = 2), ml)
  # A fit's class sizes, as its help says, through either call.
  sizes <- corvath_mcmc(two_chains, which = "size")
  expect_identical(sizes, coda::as.mcmc.list(two_chains, which = "size"))
  expect_identical(colnames(sizes[[1]]), sprintf("size[%d]", seq_len(ncol(sizes[[1]]))))
  expect_error(coda::as.mcmc(two_chains), "as.mcmc.list")
})

test_that("plot draws traces, frequencies and co-assignment", {
  local_png()
  expect_identical(plot(two_chains, items = c(1, 3)), two_chains)
  expect_identical(plot(two_chains, type = "frequencies"), corvath_class_frequencies(two_chains))
  co <- plot(two_chains, type = "co_assignment")
  expect_identical(sort(rownames(co)), c("a", "b", "c"))
  expect_error(plot(two_chains, type = "nothing"))
})
