# The chain against its exact law on cases small enough to enumerate.
#
# With integer link weights every link sum is exact, so the sampler's state is
# a function of the classes alone and the classes after each sweep form a
# Markov chain over the J^I assignments. Its kernel is the average, over the
# I! equally likely visiting orders (the shuffle is a uniform permutation,
# independent of the previous order), of the product of the single-item
# kernels in visiting order. The state frequencies of a long run are tested
# against the kernel's stationary distribution with a chi-square statistic
# that uses the chain's own asymptotic covariance (the sweeps of one run are
# not independent), so the test is exact in the limit and at a fixed seed
# never flakes.

# Every assignment of J classes to I items, one per row; row s is state s.
all_states <- function(I, J) {
  as.matrix(expand.grid(rep(list(seq_len(J)), I), KEEP.OUT.ATTRS = FALSE))
}

state_index <- function(classes, J) {
  # classes: I x sweeps matrix; item 1 varies fastest, as in expand.grid.
  1L + colSums((classes - 1L) * J^(seq_len(nrow(classes)) - 1L))
}

# The law of item i's new class given the others: the link term
# (plus_one + sum of links[c, class of t] over t != i, column 1 zeroed) times
# the item's prior, normalised.
item_law <- function(states, s, i, links, priors, plus_one = 1) {
  links[, 1L] <- 0
  others <- states[s, -i]
  link <- plus_one + rowSums(links[, others, drop = FALSE])
  w <- link / sum(link) * priors[, i] / sum(priors[, i])
  w / sum(w)
}

sweep_kernel <- function(links, priors, plus_one = 1) {
  J <- nrow(links)
  I <- ncol(priors)
  states <- all_states(I, J)
  S <- nrow(states)
  # One S x S kernel per item: only item i's class changes.
  single <- lapply(seq_len(I), function(i) {
    P <- matrix(0, S, S)
    for (s in seq_len(S)) {
      law <- item_law(states, s, i, links, priors, plus_one)
      for (c in seq_len(J)) {
        to <- states[s, ]
        to[i] <- c
        t <- state_index(matrix(to), J)
        P[s, t] <- P[s, t] + law[c]
      }
    }
    P
  })
  orders <- permutations(I)
  K <- matrix(0, S, S)
  for (o in seq_len(nrow(orders))) {
    K <- K + Reduce(`%*%`, single[orders[o, ]])
  }
  K / nrow(orders)
}

permutations <- function(n) {
  if (n == 1L) return(matrix(1L, 1L, 1L))
  rest <- permutations(n - 1L)
  do.call(rbind, lapply(seq_len(n), function(first) {
    cbind(first, matrix(setdiff(seq_len(n), first)[rest], nrow(rest)))
  }))
}

stationary <- function(K) {
  e <- eigen(t(K))
  p <- Re(e$vectors[, which.min(abs(e$values - 1))])
  p / sum(p)
}

# The chi-square statistic of observed state frequencies against kernel K's
# stationary law, with the Markov chain's covariance
# Pi Z + Z' Pi - Pi - pi pi', Z = (I - K + 1 pi')^-1; S - 1 degrees of freedom.
markov_chisq <- function(states_seen, K) {
  S <- nrow(K)
  p <- stationary(K)
  n <- length(states_seen)
  f <- tabulate(states_seen, nbins = S) / n
  Z <- solve(diag(S) - K + matrix(p, S, S, byrow = TRUE))
  Pi <- diag(p)
  Sigma <- Pi %*% Z + t(Z) %*% Pi - Pi - tcrossprod(p)
  e <- eigen((Sigma + t(Sigma)) / 2, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values)
  d <- crossprod(e$vectors[, keep, drop = FALSE], f - p)
  stat <- n * sum(d^2 / e$values[keep])
  df <- sum(keep)
  list(statistic = stat, df = df,
       p_value = stats::pchisq(stat, df, lower.tail = FALSE))
}

# The states after each kept sweep of one seeded run.
run_states <- function(links, priors, nsweeps, seed) {
  fit <- corvath_run(links, priors, nsweeps = nsweeps, burnin = 50,
                     seed = seed, keep = "classes")
  state_index(fit$chains[[1L]]$classes, nrow(links))
}

stationary_cases <- list(
  list(label = "I = 3, J = 2",
       links = matrix(c(0, 0, 3, 1), 2),
       priors = matrix(c(1, 1, 2, 1, 1, 3), 2)),
  list(label = "I = 3, J = 2, a strong link and uneven priors",
       links = matrix(c(5, 2, 0, 4), 2),
       priors = matrix(c(3, 1, 1, 1, 1, 2), 2)),
  list(label = "I = 3, J = 3",
       links = matrix(c(0, 0, 0, 2, 0, 1, 1, 3, 0), 3),
       priors = matrix(c(1, 1, 1, 2, 1, 1, 1, 1, 2), 3))
)

test_that("the state frequencies of a long run follow the kernel's stationary law", {
  for (cs in stationary_cases) {
    seen <- run_states(cs$links, cs$priors, nsweeps = 200050, seed = 20251)
    K <- sweep_kernel(cs$links, cs$priors)
    expect_equal(unname(rowSums(K)), rep(1, nrow(K)))
    exact <- markov_chisq(seen, K)
    expect_gt(exact$p_value, 0.001, label = paste(cs$label, "p-value"))
    # The same data reject a kernel whose link term adds 0.8 instead of 1,
    # so the test can see a wrong weight.
    wrong <- markov_chisq(seen, sweep_kernel(cs$links, cs$priors, plus_one = 0.8))
    expect_lt(wrong$p_value, 1e-6, label = paste(cs$label, "mutant p-value"))
  }
})
