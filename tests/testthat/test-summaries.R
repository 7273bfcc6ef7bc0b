# Hand-made results with the shape corvath() returns: class_table and
# prob_table are items x sweeps, z is classes x items. Only the elements the
# helpers read are filled in.
fake_fit <- function(class_table, n_classes = max(class_table),
                     prob_table = NULL) {
  class_table <- matrix(as.double(class_table), nrow = nrow(class_table))
  if (is.null(prob_table)) {
    prob_table <- matrix(seq(0.05, 0.95, length.out = length(class_table)),
                         nrow = nrow(class_table))
  }
  n_items <- nrow(class_table)
  z <- matrix(0, n_classes, n_items)
  if (ncol(class_table) > 0) {
    z[cbind(class_table[, ncol(class_table)], seq_len(n_items))] <- 1
  }
  list(prob_table = prob_table, class_table = class_table, z = z)
}

# 3 items, 4 sweeps, 3 classes (class 3 is only held by item 3).
small <- fake_fit(rbind(c(1, 1, 2, 2),
                        c(1, 2, 2, 2),
                        c(3, 3, 3, 1)))

# Co-assignment by brute force over every pair and every kept sweep.
naive_co <- function(class_table, keep) {
  n <- nrow(class_table)
  out <- matrix(0, n, n)
  for (i in seq_len(n)) for (k in seq_len(n)) for (s in keep) {
    out[i, k] <- out[i, k] + (class_table[i, s] == class_table[k, s])
  }
  out / length(keep)
}

test_that("corvath_class_frequencies counts the kept sweeps of each item", {
  freq <- corvath_class_frequencies(small)
  expect_equal(unname(freq), rbind(c(0.5, 0.5, 0),
                                   c(0.25, 0.75, 0),
                                   c(0.25, 0, 0.75)))
  expect_equal(dimnames(freq), list(item = c("1", "2", "3"),
                                    class = c("1", "2", "3")))
})

test_that("burnin and thin select sweeps seq(burnin + 1, nsweeps, by = thin)", {
  cases <- list(
    list(burnin = 0, thin = 1, keep = 1:4),
    list(burnin = 2, thin = 1, keep = 3:4),
    list(burnin = 3, thin = 1, keep = 4),
    list(burnin = 0, thin = 2, keep = c(1, 3)),
    list(burnin = 1, thin = 2, keep = c(2, 4)),
    list(burnin = 1, thin = 3, keep = c(2)),
    list(burnin = 0, thin = 10, keep = 1)
  )
  ct <- small$class_table
  for (cs in cases) {
    label <- sprintf("burnin = %g, thin = %g", cs$burnin, cs$thin)
    expected <- t(vapply(1:3, function(i) {
      tabulate(ct[i, cs$keep], nbins = 3) / length(cs$keep)
    }, numeric(3)))
    expect_equal(unname(corvath_class_frequencies(small, cs$burnin, cs$thin)),
                 expected, label = label)
    expect_equal(unname(corvath_co_assignment(small, cs$burnin, cs$thin)),
                 naive_co(ct, cs$keep), label = label)
  }
})

test_that("classes that never occur still get a column of zeros", {
  # J comes from nrow(z), not from the classes seen in the trace.
  fit <- fake_fit(rbind(c(2, 2), c(2, 4)), n_classes = 5)
  freq <- corvath_class_frequencies(fit)
  expect_equal(dim(freq), c(2, 5))
  expect_equal(unname(freq[2, ]), c(0, 0.5, 0, 0.5, 0))
})

test_that("a single item and a single sweep keep their matrix shape", {
  one_item <- fake_fit(matrix(c(2, 2, 1), nrow = 1), n_classes = 2)
  expect_equal(unname(corvath_class_frequencies(one_item)), matrix(c(1, 2) / 3, 1))
  expect_equal(unname(corvath_co_assignment(one_item)), matrix(1, 1, 1))

  one_sweep <- fake_fit(matrix(c(1, 2, 1), ncol = 1), n_classes = 2)
  expect_equal(unname(corvath_class_frequencies(one_sweep)),
               rbind(c(1, 0), c(0, 1), c(1, 0)))
  expect_equal(unname(corvath_co_assignment(one_sweep)),
               rbind(c(1, 0, 1), c(0, 1, 0), c(1, 0, 1)))
})

test_that("corvath_modal_class gives the most frequent class, ties to the lowest", {
  mc <- corvath_modal_class(small)
  expect_s3_class(mc, "data.frame")
  expect_named(mc, c("item", "class", "frequency"))
  expect_identical(mc$item, 1:3)
  # Item 1 holds classes 1 and 2 equally often: the tie goes to class 1.
  expect_identical(mc$class, c(1L, 2L, 3L))
  expect_equal(mc$frequency, c(0.5, 0.75, 0.75))

  # Item 3 holds classes 3 and 1 in the last two sweeps: class 1 wins.
  late <- corvath_modal_class(small, burnin = 2)
  expect_identical(late$class, c(2L, 2L, 1L))
  expect_equal(late$frequency, c(1, 1, 0.5))
})

test_that("corvath_co_assignment matches a naive loop on a random trace", {
  set.seed(11)
  ct <- matrix(sample(1:4, 7 * 30, replace = TRUE), nrow = 7)
  fit <- fake_fit(ct, n_classes = 4)
  co <- corvath_co_assignment(fit, burnin = 5, thin = 3)
  expect_equal(unname(co), naive_co(ct, seq(6, 30, by = 3)))
  expect_true(isSymmetric(unname(co)))
  expect_equal(unname(diag(co)), rep(1, 7))
})

test_that("corvath_co_assignment does not depend on how classes are numbered", {
  set.seed(12)
  ct <- matrix(sample(1:3, 6 * 10, replace = TRUE), nrow = 6)
  relabelled <- matrix(c(3, 1, 2)[ct], nrow = 6)
  expect_equal(corvath_co_assignment(fake_fit(ct, 3)),
               corvath_co_assignment(fake_fit(relabelled, 3)))
})

test_that("bad burnin and thin values are refused", {
  bad <- list(
    list(args = list(burnin = -1), msg = "`burnin`"),
    list(args = list(burnin = 1.5), msg = "`burnin`"),
    list(args = list(burnin = NA), msg = "`burnin`"),
    list(args = list(burnin = c(1, 2)), msg = "`burnin`"),
    list(args = list(burnin = "1"), msg = "`burnin`"),
    list(args = list(burnin = 4), msg = "smaller than the number of sweeps"),
    list(args = list(burnin = 10), msg = "smaller than the number of sweeps"),
    list(args = list(thin = 0), msg = "`thin`"),
    list(args = list(thin = 1.5), msg = "`thin`"),
    list(args = list(thin = NA_real_), msg = "`thin`"),
    list(args = list(thin = Inf), msg = "`thin`")
  )
  for (helper in list(corvath_class_frequencies, corvath_modal_class, corvath_co_assignment)) {
    for (b in bad) {
      expect_error(do.call(helper, c(list(small), b$args)), b$msg,
                   fixed = TRUE)
    }
  }
})

test_that("objects that are not results of corvath() are refused", {
  no_sweeps <- fake_fit(matrix(numeric(0), nrow = 3), n_classes = 2)
  out_of_range <- small
  out_of_range$class_table[2, 3] <- 4
  zero_class <- small
  zero_class$class_table[1, 1] <- 0
  fractional <- small
  fractional$class_table[1, 1] <- 1.5
  with_na <- small
  with_na$class_table[3, 2] <- NA
  wrong_z <- small
  wrong_z$z <- wrong_z$z[, 1:2]
  cases <- list(
    list(fit = 1:3, msg = "must be the list returned by corvath()"),
    list(fit = list(z = small$z), msg = "no `class_table` element"),
    list(fit = small[c("class_table", "prob_table")],
         msg = "no `z` element"),
    list(fit = no_sweeps, msg = "holds no sweeps"),
    list(fit = out_of_range, msg = "class numbers from 1 to 3"),
    list(fit = zero_class, msg = "class numbers from 1 to 3"),
    list(fit = fractional, msg = "class numbers from 1 to 3"),
    list(fit = with_na, msg = "class numbers from 1 to 3"),
    list(fit = wrong_z, msg = "both must count the items")
  )
  for (cs in cases) {
    expect_error(corvath_class_frequencies(cs$fit), cs$msg, fixed = TRUE)
    expect_error(corvath_co_assignment(cs$fit), cs$msg, fixed = TRUE)
  }
})

test_that("corvath_mcmc gives kept sweeps as coda variables", {
  skip_if_not_installed("coda")
  pt <- matrix(1:12 / 100, nrow = 3)
  fit <- fake_fit(small$class_table, prob_table = pt)
  m <- corvath_mcmc(fit, burnin = 1, thin = 2)
  expect_s3_class(m, "mcmc")
  expect_equal(colnames(m), c("class[1]", "class[2]", "class[3]",
                              "weight[1]", "weight[2]", "weight[3]"))
  expect_equal(unname(m[, 1:3]), t(small$class_table[, c(2, 4)]),
               ignore_attr = TRUE)
  expect_equal(unname(m[, 4:6]), t(pt[, c(2, 4)]), ignore_attr = TRUE)
  expect_equal(coda::mcpar(m), c(2, 4, 2))

  probs <- corvath_mcmc(fit, which = "weight", items = c(3, 1))
  expect_equal(colnames(probs), c("weight[3]", "weight[1]"))
  expect_equal(unname(as.matrix(probs)), t(pt[c(3, 1), ]))
  expect_equal(coda::mcpar(probs), c(1, 4, 1))
})

test_that("corvath_mcmc turns a list of runs into an mcmc.list", {
  skip_if_not_installed("coda")
  other <- fake_fit(small$class_table[, 4:1])
  chains <- corvath_mcmc(list(small, other), which = "class", burnin = 2)
  expect_s3_class(chains, "mcmc.list")
  expect_length(chains, 2)
  expect_equal(unname(as.matrix(chains[[2]])),
               t(small$class_table[, 2:1]))

  shorter <- fake_fit(small$class_table[, 1:3])
  expect_error(corvath_mcmc(list(small, shorter)), "same number of items and sweeps")
})

test_that("corvath_mcmc refuses bad items and a missing weight trace", {
  skip_if_not_installed("coda")
  expect_error(corvath_mcmc(small, items = 4), "item numbers from 1 to 3")
  expect_error(corvath_mcmc(small, items = 0), "item numbers from 1 to 3")
  expect_error(corvath_mcmc(small, which = "bogus"))
  no_prob <- small[c("class_table", "z")]
  expect_error(corvath_mcmc(no_prob, which = "weight"), "no `prob_table` element")
  expect_s3_class(corvath_mcmc(no_prob, which = "class"), "mcmc")
})

test_that("the plots draw without error and return their data", {
  local_png()
  old_mfrow <- par("mfrow")
  expect_identical(corvath_plot_traces(small, items = c(1, 3), burnin = 1), small)
  expect_identical(par("mfrow"), old_mfrow)
  expect_silent(corvath_plot_traces(small, which = "weight"))
  expect_equal(corvath_plot_class_frequencies(small, burnin = 1,
                                      planted = c(2, 2, 3)),
               corvath_class_frequencies(small, burnin = 1))
  co <- corvath_plot_co_assignment(small)
  # Ordered by modal class: items 1 (class 1), 2 (class 2), 3 (class 3).
  expect_equal(rownames(co), c("1", "2", "3"))
  expect_equal(co, corvath_co_assignment(small))
})

test_that("corvath_plot_co_assignment orders items by modal class", {
  fit <- fake_fit(rbind(c(2, 2, 2), c(1, 1, 1), c(2, 2, 1), c(1, 1, 2)))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  co <- corvath_plot_co_assignment(fit)
  # Class 1: item 2 (share 1) before item 4 (2/3); class 2: item 1, item 3.
  expect_equal(rownames(co), c("2", "4", "1", "3"))
  expect_equal(co, corvath_co_assignment(fit)[c(2, 4, 1, 3), c(2, 4, 1, 3)])
})

test_that("the plots refuse bad arguments", {
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_error(corvath_plot_traces(small, items = 5), "item numbers from 1 to 3")
  expect_error(corvath_plot_traces(small, burnin = -2), "`burnin`")
  no_sweeps <- fake_fit(matrix(numeric(0), nrow = 3), n_classes = 2)
  expect_error(corvath_plot_traces(no_sweeps), "holds no sweeps")
  expect_error(corvath_plot_class_frequencies(small, planted = c(1, 2)),
               "`planted`")
  expect_error(corvath_plot_co_assignment(small, burnin = 4), "smaller than")
})

test_that("the helpers read a real run of the sampler", {
  data("corvath_example", package = "corvath", envir = environment())
  ex <- corvath_example
  fit <- corvath(ex$items, ex$classes, 30, ex$links, ex$priors)
  freq <- corvath_class_frequencies(fit, burnin = 10, thin = 2)
  expect_equal(dim(freq), c(60, 3))
  expect_equal(unname(rowSums(freq)), rep(1, 60))
  kept <- seq(11, 30, by = 2)
  expect_equal(unname(freq), t(apply(fit$class_table[, kept], 1, tabulate,
                                     nbins = 3)) / length(kept))
  expect_equal(unname(corvath_co_assignment(fit, burnin = 10, thin = 2)),
               naive_co(fit$class_table, kept))
})
