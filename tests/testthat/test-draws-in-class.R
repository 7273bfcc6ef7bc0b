# The 0/1 "item i is in class c" draws: what posterior summarises where the
# class labels themselves mean nothing as numbers.

test_that("in_class[i,c] draws are the class indicators, and their means the frequencies", {
  skip_if_not_installed("posterior")
  ex <- example_data()
  fit <- corvath_run(ex$links, ex$priors, nsweeps = 60, burnin = 10, thin = 2, chains = 3,
                     seed = 7)
  items <- c(2L, 21L, 50L)
  d <- posterior::as_draws_array(fit, items = items, which = "in_class")
  expect_identical(posterior::variables(d),
                   sprintf("in_class[%d,%d]", rep(items, each = 3), rep(1:3, 3)))
  # Each draw is the indicator of the class trace, chain by chain.
  classes <- posterior::as_draws_array(fit, items = items, which = "class")
  for (k in 1:3) {
    for (i in seq_along(items)) {
      held <- classes[, k, sprintf("class[%d]", items[i])]
      for (c in 1:3) {
        expect_identical(as.vector(d[, k, sprintf("in_class[%d,%d]", items[i], c)]),
                         as.double(as.vector(held) == c))
      }
    }
  }
  # Every draw of an item has exactly one class.
  sums <- apply(unclass(d), c(1, 2), function(v) tapply(v, rep(seq_along(items), each = 3), sum))
  expect_true(all(sums == 1))
  # Their means are the pooled class frequencies.
  freq <- corvath_class_frequencies(fit)[items, ]
  means <- matrix(colMeans(posterior::as_draws_matrix(d)), 3, byrow = TRUE)
  expect_equal(means, unname(freq), tolerance = 1e-14, ignore_attr = TRUE)

  # `classes` chooses the classes; the default families leave the indicators out.
  two <- posterior::as_draws_df(fit, items = 1, which = c("in_class", "size"), classes = 2:3)
  expect_identical(posterior::variables(two),
                   c("in_class[1,2]", "in_class[1,3]", "size[2]", "size[3]"))
  expect_false(any(grepl("^in_class", posterior::variables(posterior::as_draws_array(fit)))))
  # posterior's summaries of them work as of any numeric draws.
  s <- posterior::summarise_draws(d, "mean", "rhat")
  expect_equal(s$mean, as.vector(t(means)), tolerance = 1e-14)
  # A fit without class traces says so.
  counts_only <- corvath_run(ex$links, ex$priors, 10, seed = 7, keep = "counts")
  expect_error(posterior::as_draws_array(counts_only, which = "in_class"),
               class = "corvath_input_error", regexp = "holds no class traces")
  expect_error(posterior::as_draws_array(fit, which = "inclass"),
               class = "corvath_input_error", regexp = '"in_class"')
})
