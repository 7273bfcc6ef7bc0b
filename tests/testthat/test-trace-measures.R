# The native trace measures against posterior itself, case by case.

trace_measures <- get("trace_measures", envir = asNamespace("corvath"))

# posterior's figures for one draws matrix (iterations x chains). posterior
# warns when it caps an ESS; the capped figure is what is compared.
posterior_measures <- function(x) {
  suppressWarnings(c(
    rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
    ess_tail = posterior::ess_tail(x), ess_mean = posterior::ess_mean(x),
    sd = posterior::sd(x), mcse_mean = posterior::mcse_mean(x),
    rhat_bulk = posterior:::.rhat(posterior:::z_scale(posterior:::.split_chains(x))),
    rhat_tail = posterior:::.rhat(posterior:::z_scale(
      posterior:::.split_chains(posterior:::fold_draws(x)))),
    ess_q05 = posterior::ess_quantile(x, 0.05, names = FALSE),
    ess_q95 = posterior::ess_quantile(x, 0.95, names = FALSE)
  ))
}

# Our figures for one draws matrix, given as one 1-row matrix per chain.
native_measures <- function(x) {
  trace_measures(lapply(seq_len(ncol(x)), function(c) matrix(x[, c], 1)))[1, ]
}

expect_same_measures <- function(got, want, label) {
  expect_identical(is.na(got), is.na(want), label = paste(label, "(where NA)"))
  both <- !is.na(want)
  rel <- abs(got[both] - want[both]) / pmax(abs(want[both]), 1e-300)
  rel[got[both] == want[both]] <- 0  # Inf against Inf
  expect_true(all(rel <= 1e-6), label = paste(label, "within 1e-6"))
}

ar1_chains <- function(n, m, phi) {
  matrix(as.numeric(stats::arima.sim(list(ar = phi), n * m)), n, m)
}

test_that("the measures equal posterior's on a table of cases", {
  skip_if_not_installed("posterior")
  set.seed(19)
  cases <- list(
    "constant trace" = matrix(2, 40, 4),
    "chains constant at two values" = cbind(matrix(0, 30, 2), matrix(1, 30, 2)),
    "chains constant at three values" = matrix(rep(0:2, each = 30), 30, 3),
    "one chain" = matrix(rnorm(100), 100, 1),
    "odd length" = matrix(rnorm(101 * 3), 101, 3),
    "ties" = matrix(sample(0:2, 60 * 4, TRUE), 60, 4),
    "0/1 with half ones" = matrix(rep(0:1, 40), 20, 4),
    "chains that disagree" = matrix(rnorm(80 * 4, mean = rep(1:4, each = 80)), 80, 4),
    "one kept sweep" = matrix(rnorm(4), 1, 4),
    "two kept sweeps" = matrix(rnorm(8), 2, 4),
    "three kept sweeps" = matrix(c(1, 2, 2, 3, 1, 1, 4, 2, 3), 3, 3),
    "four kept sweeps" = matrix(rnorm(16), 4, 4),
    "five kept sweeps" = matrix(sample(1:3, 10, TRUE), 5, 2),
    "six kept sweeps, one chain" = matrix(rnorm(6), 6, 1),
    "constant within each half" = matrix(rep(c(0, 1), each = 10), 20, 2),
    "only the middle draw differs" = matrix(c(0, 0, 5, 0, 0), 5, 1),
    "antithetic (ESS capped)" = matrix(rep(c(1, -1), 100), 100, 2),
    "slow AR(1), long (all lags)" = ar1_chains(1300, 2, 0.995),
    "slow AR(1), one half-chain constant" =
      cbind(ar1_chains(700, 2, 0.99), c(rep(0, 350), ar1_chains(350, 1, 0.99))),
    "AR(1)" = ar1_chains(250, 4, 0.6),
    "random walks" = apply(matrix(rnorm(200 * 3), 200, 3), 2, cumsum)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_same_measures(native_measures(x), posterior_measures(x), name)
  }
})

test_that("indicators read from class traces equal posterior's, row by row", {
  skip_if_not_installed("posterior")
  set.seed(20)
  # 300 items (more than one block of rows), 3 chains of 41 sweeps: firm
  # items, items that switch, chains that sit in different classes.
  n_items <- 300
  kept <- 41
  chains <- lapply(1:3, function(c) {
    x <- matrix(sample(1:3, n_items * kept, TRUE, prob = c(0.8, 0.1, 0.1)), n_items)
    x[1:50, ] <- 2L
    x[51:60, ] <- c
    storage.mode(x) <- "integer"
    x
  })
  modal <- rep(2L, n_items)
  got <- trace_measures(chains, target = modal)
  for (i in c(1, 50, 51, 60, 61, 150, 299, 300)) {
    x <- vapply(chains, function(ch) as.numeric(ch[i, ] == modal[i]), numeric(kept))
    expect_same_measures(got[i, ], posterior_measures(x), paste("item", i))
  }
  # The same traces given as values agree with the indicators.
  values <- lapply(chains, function(ch) (ch == 2L) * 1)
  expect_equal(trace_measures(values), got, tolerance = 1e-12)
})
