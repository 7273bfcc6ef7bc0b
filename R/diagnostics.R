# Convergence diagnostics on label-invariant traces, for many items at once.
#
# `traces` is a list with one items x draws matrix per chain (all of the same
# size). Each chain is split into halves (the middle draw of an odd length is
# dropped), and on the 2M half-chains of n draws:
#   split R-hat = sqrt(var_plus / W), W the mean within-half variance and
#     var_plus = (n - 1) / n * W + the variance of the half-chain means;
#   ESS = 2M n / tau, tau = -1 + 2 * sum of Geyer's initial monotone sequence
#     of pair sums of the autocorrelations rho_t = 1 - (W - mean acov_t) / var_plus.
# These are the basic (not rank-normalised) split R-hat and ESS of Gelman et
# al., Bayesian Data Analysis (3rd ed.), as Stan computes them. A trace that
# never changes gives NA for both.

split_halves <- function(traces) {
  n <- ncol(traces[[1L]])
  half <- n %/% 2L
  if (half < 2L) return(NULL)
  unlist(lapply(traces, function(tr) {
    list(tr[, seq_len(half), drop = FALSE],
         tr[, n - half + seq_len(half), drop = FALSE])
  }), recursive = FALSE)
}

# Autocovariances (divided by n) at lags 0 .. n - 1 of every row of `x`, as an
# n x rows matrix, through the FFT of the zero-padded centred rows.
row_autocovariances <- function(x) {
  n <- ncol(x)
  centred <- t(x - rowMeans(x))
  padded <- stats::nextn(2L * n)
  z <- matrix(0, padded, ncol(centred))
  z[seq_len(n), ] <- centred
  f <- stats::mvfft(z)
  acov <- Re(stats::mvfft(f * Conj(f), inverse = TRUE))[seq_len(n), , drop = FALSE]
  acov / (padded * n)
}

# Split R-hat and ESS of every item (row); list(rhat, ess), NA where
# undefined. Items are taken in blocks to bound the memory of the FFTs.
split_rhat_ess <- function(traces, block = NULL) {
  halves <- split_halves(traces)
  n_items <- nrow(traces[[1L]])
  rhat <- ess <- rep(NA_real_, n_items)
  if (is.null(halves)) return(list(rhat = rhat, ess = ess))
  n <- ncol(halves[[1L]])
  m <- length(halves)
  if (is.null(block)) block <- max(1L, floor(4e6 / (n * m)))
  for (first in seq(1L, n_items, by = block)) {
    rows <- first:min(n_items, first + block - 1L)
    part <- lapply(halves, function(h) h[rows, , drop = FALSE])
    d <- rhat_ess_block(part, n, m)
    rhat[rows] <- d$rhat
    ess[rows] <- d$ess
  }
  list(rhat = rhat, ess = ess)
}

rhat_ess_block <- function(halves, n, m) {
  means <- vapply(halves, rowMeans, numeric(nrow(halves[[1L]])))
  means <- matrix(means, ncol = m)
  acovs <- lapply(halves, row_autocovariances)
  # Within-half variances with the n - 1 divisor.
  within <- Reduce(`+`, lapply(acovs, function(a) a[1L, ])) / m * n / (n - 1)
  between <- apply(means, 1L, stats::var)
  var_plus <- (n - 1) / n * within + between
  rhat <- sqrt(var_plus / within)
  mean_acov <- Reduce(`+`, acovs) / m
  rho <- 1 - sweep(-mean_acov, 2L, within, `+`) / rep(var_plus, each = n)
  rho <- matrix(rho, nrow = n)
  rho[1L, ] <- 1
  # Pair sums rho[2k] + rho[2k + 1] (lags from 0), kept while positive, made
  # monotone non-increasing.
  pairs <- n %/% 2L
  odd <- rho[2L * seq_len(pairs) - 1L, , drop = FALSE]
  even <- rho[2L * seq_len(pairs), , drop = FALSE]
  gamma <- odd + even
  positive <- apply(gamma > 0, 2L, cumprod)
  positive <- matrix(positive, nrow = pairs)
  gamma <- apply(gamma, 2L, cummin)
  gamma <- matrix(gamma, nrow = pairs)
  tau <- -1 + 2 * colSums(gamma * positive)
  total <- n * m
  # A floor on tau, as Stan uses, for antithetic chains.
  tau <- pmax(tau, 1 / log10(total))
  ess <- total / tau
  constant <- !(within > 0)
  rhat[constant] <- NA_real_
  ess[constant] <- NA_real_
  list(rhat = rhat, ess = ess)
}
