# Split R-hat and ESS against a plain loop of their definitions, and on
# traces whose answer is known.

split_rhat_ess <- get("split_rhat_ess", envir = asNamespace("corvath"))

# One trace (a list of equal-length chain vectors), written out directly.
naive_rhat_ess <- function(chains) {
  n <- length(chains[[1]])
  h <- n %/% 2
  halves <- unlist(lapply(chains, function(x) list(x[1:h], x[(n - h + 1):n])),
                   recursive = FALSE)
  m <- length(halves)
  means <- vapply(halves, mean, 0)
  vars <- vapply(halves, stats::var, 0)
  W <- mean(vars)
  var_plus <- (h - 1) / h * W + stats::var(means)
  acov <- function(x, t) sum((x[1:(h - t)] - mean(x)) * (x[(1 + t):h] - mean(x))) / h
  rho <- vapply(0:(h - 1), function(t) {
    1 - (W - mean(vapply(halves, acov, 0, t = t))) / var_plus
  }, 0)
  rho[1] <- 1
  tau <- -1
  previous <- Inf
  for (k in seq(1, h - 1, by = 2)) {
    pair <- rho[k] + rho[k + 1]
    if (pair <= 0) break
    previous <- min(previous, pair)
    tau <- tau + 2 * previous
  }
  tau <- max(tau, 1 / log10(m * h))
  c(rhat = sqrt(var_plus / W), ess = m * h / tau)
}

ar1 <- function(n, phi) {
  x <- numeric(n)
  x[1] <- rnorm(1) / sqrt(1 - phi^2)
  for (t in 2:n) x[t] <- phi * x[t - 1] + rnorm(1)
  x
}

test_that("split R-hat and ESS agree with their definitions written out", {
  set.seed(41)
  # Items (rows) of several kinds, 3 chains of 101 draws (an odd length).
  rows <- list(function() rnorm(101), function() ar1(101, 0.7),
               function() ar1(101, -0.5), function() cumsum(rnorm(101)))
  traces <- lapply(1:3, function(k) t(vapply(rows, function(f) f(), numeric(101))))
  got <- split_rhat_ess(traces, block = 3L)
  for (i in seq_along(rows)) {
    want <- naive_rhat_ess(lapply(traces, function(tr) tr[i, ]))
    expect_equal(c(rhat = got$rhat[i], ess = got$ess[i]), want, tolerance = 1e-10,
                 label = paste("row", i))
  }
})

test_that("split R-hat and ESS find what is known of the traces", {
  set.seed(42)
  n <- 2000
  iid <- lapply(1:4, function(k) matrix(rnorm(n), 1))
  d <- split_rhat_ess(iid)
  expect_lt(abs(d$rhat - 1), 0.01)
  expect_lt(abs(d$ess / (4 * n) - 1), 0.15)

  # AR(1): the effective size is n (1 - phi) / (1 + phi).
  phi <- 0.8
  slow <- lapply(1:4, function(k) matrix(ar1(n, phi), 1))
  d <- split_rhat_ess(slow)
  expect_lt(abs(d$ess / (4 * n * (1 - phi) / (1 + phi)) - 1), 0.3)

  # Chains around different means, and a chain that drifts within itself.
  apart <- lapply(1:4, function(k) matrix(rnorm(n, mean = k / 2), 1))
  expect_gt(split_rhat_ess(apart)$rhat, 1.1)
  drift <- list(matrix(rnorm(n) + seq(0, 3, length.out = n), 1))
  expect_gt(split_rhat_ess(drift)$rhat, 1.1)

  constant <- lapply(1:2, function(k) matrix(0.5, 2, 50))
  expect_identical(split_rhat_ess(constant),
                   list(rhat = c(NA_real_, NA_real_), ess = c(NA_real_, NA_real_)))
  expect_identical(split_rhat_ess(list(matrix(1:3, 1)))$rhat, NA_real_)
})
