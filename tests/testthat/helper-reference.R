# A plain R model of the whole sampler, used to check the library value for
# value. It is written for clarity, not speed: explicit loops everywhere, and
# every sum is a single pass in index order starting from 0.0, exactly as the
# library forms it (sum() would use a long double accumulator and could round
# differently).
#
# One model serves both entries; only the source of the random integers
# differs (see rand_source() and stream_source()):
# - reference_corvath() models corvath(): the C runtime's rand() values are
#   passed in as `rand_values`, in the order the library draws them, and R's
#   own generator supplies one runif(1) per visit.
# - reference_run() models a chain of corvath_run(): every integer and every
#   uniform comes from the chain's xoshiro256++ stream, drawn one at a time
#   through the package's test-only entry corvath_stream_draws() (its integers
#   and doubles are checked against plain R in test-stream.R).
#
# reference_corvath() returns list(result = the twelve-element result list,
# rand_used = how many values of `rand_values` were consumed). Sampler failures
# are raised as errors of class "corvath_reference_error" with the library's
# message text; the condition also carries `rand_used`, the rand() values
# consumed before it.

# The random integers of corvath(): rand() values reduced modulo n. `used()`
# counts the values taken.
rand_source <- function(rand_values) {
  used <- 0L
  list(
    index = function(n) {
      used <<- used + 1L
      if (used > length(rand_values)) {
        stop("reference_corvath() needs more than ", length(rand_values),
             " rand() values")
      }
      rand_values[[used]] %% n
    },
    used = function() used
  )
}

# The random numbers of a corvath_run() chain from stream state `rng`, one
# draw per call of the package's stream; state() is the stream's state after
# the draws so far.
stream_source <- function(rng) {
  draw <- function(kind, n) {
    out <- .Call("corvath_stream_draws", rng, kind, n, PACKAGE = "corvath")
    rng <<- out$rng
    out$values
  }
  list(index = function(n) draw("index", as.integer(n)),
       uniform = function() draw("uniform", 1L),
       state = function() rng)
}

# The shuffle that starts every sweep: for k = 1 .. I-1 swap entries k and
# index(k + 1), counted from 0.
ref_shuffle <- function(order, index) {
  if (length(order) > 1L) {
    for (k in seq_len(length(order) - 1L)) {
      j <- index(k + 1L)
      tmp <- order[k + 1L]
      order[k + 1L] <- order[j + 1L]
      order[j + 1L] <- tmp
    }
  }
  order
}

ref_fail <- function(message, rand_used) {
  stop(structure(
    class = c("corvath_reference_error", "error", "condition"),
    list(message = message, call = NULL, rand_used = rand_used)
  ))
}

# Single-pass sum in index order from 0.0.
ref_sum <- function(x) {
  s <- 0.0
  for (v in x) s <- s + v
  s
}

# The link term: (betaM + 1) divided by its sum. Returns the divided vector and
# the sum; a zero sum is the caller's to report.
ref_prob <- function(betaM) {
  prob <- betaM + 1.0
  s <- ref_sum(prob)
  list(prob = prob / s, sum = s)
}

# The prior term: the prior column divided by its sum.
ref_prior <- function(column) {
  s <- ref_sum(column)
  list(n = column / s, sum = s)
}

# The class weights: Prob * n over the J classes, scaled by their sum only when
# that sum is strictly positive.
ref_weights <- function(prob, n, J) {
  w <- numeric(J)
  for (c in seq_len(J)) w[c] <- prob[c] * n[c]
  s <- ref_sum(w)
  if (!is.na(s) && s > 0) w <- w / s
  list(betaP = w, sum = s)
}

# The draw: running sums of the weights, then the first class (1-based) whose
# running sum is strictly greater than u. NA when no class qualifies.
ref_select <- function(betaP, u) {
  acc <- 0.0
  for (a in seq_along(betaP)) {
    acc <- if (a == 1L) betaP[1L] else acc + betaP[a]
    if (!is.na(acc) && acc > u) return(a)
  }
  NA_integer_
}

# The draw including the handling of a draw that selects no class. Weights
# scaled to sum 1 (a finite positive sum) miss u only by the rounding of their
# running sums, at most 2 J ulps of the sum of their magnitudes: the last class
# with a positive weight is then taken. Anything else is an error whose reason
# is returned as `failure`.
ref_draw <- function(betaP, s, u) {
  a <- ref_select(betaP, u)
  if (!is.na(a)) return(list(class = a, failure = NULL))
  fail <- function(reason) list(class = NA_integer_, failure = reason)
  if (any(is.na(betaP))) return(fail("a class weight is NaN"))
  if (is.finite(s) && s > 0) {
    last <- 0.0
    magnitude <- 0.0
    for (w in betaP) {
      last <- last + w
      magnitude <- magnitude + abs(w)
    }
    slack <- 2 * length(betaP) * .Machine$double.eps * magnitude
    if (!is.na(last) && abs(last - 1) <= slack) {
      return(list(class = max(which(betaP > 0)), failure = NULL))
    }
    return(fail(sprintf("the running sum of the scaled class weights ends at %g, not at 1",
                        last)))
  }
  if (all(betaP == 0)) return(fail("the class weights are all zero"))
  fail(sprintf("the class weights sum to %g, not to a positive finite number", s))
}

reference_corvath <- function(items, classes, nsweeps, links, priors,
                              rand_values) {
  rand <- rand_source(rand_values)

  # nsweeps is truncated toward zero, as an R integer conversion does; its
  # value is checked where the trace tables are made.
  nsweeps <- suppressWarnings(as.integer(nsweeps))

  I <- length(items)
  J <- length(classes)
  classes <- as.double(classes)
  links <- matrix(as.double(links), nrow(links), ncol(links))
  priors <- matrix(as.double(priors), nrow(priors), ncol(priors))
  if (I == 0L) stop("reference_corvath() models calls with at least one item")
  if (J == 0L) {
    ref_fail("there must be at least one class, but classes is empty", rand$used())
  }
  if (nrow(links) != J || ncol(links) != J) {
    stop("reference_corvath() models a J x J links matrix only")
  }

  # Initial state.
  links[, 1L] <- 0.0
  z <- matrix(0.0, J, I)
  for (q in seq_len(I)) {
    k <- rand$index(J)
    z[k + 1L, q] <- 1.0
  }
  limite <- as.double(seq_len(I) - 1L)

  # beta = links %*% z, each entry a fold over k ascending from 0.0, so that a
  # non-finite link weight times a 0 of z gives NaN as in the full product.
  beta <- matrix(0.0, J, I)
  for (q in seq_len(I)) {
    for (r in seq_len(J)) {
      acc <- 0.0
      for (k in seq_len(J)) acc <- acc + links[r, k] * z[k, q]
      beta[r, q] <- acc
    }
  }
  # support: the columns of beta added one after the other to a zero vector.
  support <- numeric(J)
  for (q in seq_len(I)) {
    for (r in seq_len(J)) support[r] <- support[r] + beta[r, q] * 1.0
  }

  if (is.na(nsweeps)) {
    ref_fail(paste("nsweeps must be a non-negative whole number, not NA or",
                   "outside the integer range"), rand$used())
  }
  if (nsweeps < 0L) {
    ref_fail(sprintf("nsweeps must be a non-negative whole number, not %d", nsweeps),
             rand$used())
  }
  cells <- as.double(I) * as.double(nsweeps)
  if (cells > 2147483647) {
    ref_fail(sprintf(paste0("the trace tables would need %.0f cells ",
                            "(items x nsweeps); at most 2147483647 are ",
                            "supported"), cells),
             rand$used())
  }

  betaM <- classes
  betaP <- classes
  Prob <- classes
  n <- numeric(J)
  l2 <- NA_integer_
  oldval <- NA_integer_
  pos <- NA_integer_
  prob_table <- matrix(0.0, I, nsweeps)
  class_table <- matrix(0.0, I, nsweeps)

  for (sweep in seq_len(nsweeps) - 1L) {
    limite <- ref_shuffle(limite, rand$index)

    for (position in seq_len(I)) {
      l2 <- as.integer(limite[position])
      item <- l2 + 1L

      betaM <- numeric(J)
      for (r in seq_len(J)) betaM[r] <- support[r] - beta[r, item]

      # The structural checks of the visit come before a zero sum is reported.
      if (item > ncol(priors)) ref_fail("index out of bounds", rand$used())
      p <- ref_prob(betaM)
      pr <- ref_prior(priors[, item])
      if (length(pr$n) < J) ref_fail("index out of bounds", rand$used())
      if (!is.na(p$sum) && p$sum == 0) {
        ref_fail(sprintf("the link term of item %d sums to zero in sweep %d",
                         item, sweep + 1L), rand$used())
      }
      if (!is.na(pr$sum) && pr$sum == 0) {
        ref_fail(sprintf("the prior weights of item %d sum to zero in sweep %d",
                         item, sweep + 1L), rand$used())
      }
      Prob <- p$prob
      n <- pr$n

      for (c in seq_len(J)) {
        if (z[c, item] == 1.0) oldval <- c - 1L
      }
      w <- ref_weights(Prob, n, J)
      betaP <- w$betaP

      u <- runif(1)
      d <- ref_draw(betaP, w$sum, u)
      if (!is.null(d$failure)) {
        ref_fail(paste0(sprintf("no class can be drawn for item %d in sweep %d: ",
                                item, sweep + 1L), d$failure),
                 rand$used())
      }
      drawn <- d$class

      if (drawn - 1L != oldval) {
        z[, item] <- 0.0
        z[drawn, item] <- 1.0
        beta[, item] <- links[, drawn]
        for (r in seq_len(J)) support[r] <- betaM[r] + beta[r, item]
      }

      prob_table[item, sweep + 1L] <- betaP[drawn]
      class_table[item, sweep + 1L] <- as.double(drawn)
      pos <- drawn
    }
  }

  list(
    result = list(
      beta = beta,
      l2 = l2,
      z = z,
      oldval = oldval,
      pos = pos,
      limite = limite,
      n = n,
      betaM = matrix(betaM, ncol = 1L),
      betaP = matrix(betaP, ncol = 1L),
      Prob = matrix(Prob, ncol = 1L),
      prob_table = prob_table,
      class_table = class_table
    ),
    rand_used = rand$used()
  )
}

# The kept sweeps of sweeps from + 1 ... from + n: k > burnin and
# (k - burnin - 1) %% thin == 0.
ref_kept <- function(from, n, burnin, thin) {
  k <- from + seq_len(n)
  k[k > burnin & (k - burnin - 1) %% thin == 0]
}

# One chain of corvath_run(), from a fresh start (`rng` and optional `init`
# classes) or from a `state` as the chain returns it. Returns list(state,
# classes, weights, counts) like the native sweeps: traces of the kept sweeps
# (NULL when not kept) and counts when `counts` is TRUE.
reference_run <- function(links, priors, nsweeps, burnin = 0, thin = 1,
                          rng = NULL, init = NULL, state = NULL,
                          keep_classes = TRUE, keep_weights = TRUE,
                          counts = TRUE) {
  J <- nrow(links)
  I <- ncol(priors)
  links[, 1L] <- 0.0
  if (is.null(state)) {
    src <- stream_source(rng)
    class <- if (is.null(init)) {
      vapply(seq_len(I), function(q) src$index(J) + 1L, integer(1))
    } else {
      as.integer(init)
    }
    # The link column of an item that has not moved is links[, class] + 0.0;
    # support adds the columns one after the other to a zero vector.
    support <- numeric(J)
    for (q in seq_len(I)) {
      for (r in seq_len(J)) support[r] <- support[r] + (links[r, class[q]] + 0.0)
    }
    state <- list(class = class, moved = rep(FALSE, I), support = support,
                  order = seq_len(I) - 1L, rng = src$state(), sweeps = 0)
  }
  kept <- ref_kept(state$sweeps, nsweeps, burnin, thin)
  classes <- if (keep_classes) matrix(0L, I, length(kept))
  weights <- if (keep_weights) matrix(0.0, I, length(kept))
  count <- if (counts) matrix(0L, J, I)

  ran <- local({
    src <- stream_source(state$rng)
    class <- state$class
    moved <- state$moved
    support <- state$support
    order <- state$order
    column <- 0L
    for (sweep in state$sweeps + seq_len(nsweeps)) {
      order <- ref_shuffle(order, src$index)
      record <- sweep > burnin && (sweep - burnin - 1) %% thin == 0
      if (record) column <- column + 1L
      for (position in seq_len(I)) {
        item <- order[position] + 1L
        beta <- if (moved[item]) links[, class[item]] else links[, class[item]] + 0.0
        betaM <- numeric(J)
        for (r in seq_len(J)) betaM[r] <- support[r] - beta[r]
        p <- ref_prob(betaM)
        pr <- ref_prior(priors[, item])
        w <- ref_weights(p$prob, pr$n, J)
        d <- ref_draw(w$betaP, w$sum, src$uniform())
        if (!is.null(d$failure)) {
          ref_fail(sprintf("no class can be drawn for item %d in sweep %s: %s",
                           item, format(sweep), d$failure), NA)
        }
        drawn <- d$class
        if (drawn != class[item]) {
          class[item] <- drawn
          moved[item] <- TRUE
          for (r in seq_len(J)) support[r] <- betaM[r] + links[r, drawn]
        }
        if (record) {
          if (keep_classes) classes[item, column] <<- drawn
          if (keep_weights) weights[item, column] <<- w$betaP[drawn]
          if (counts) count[drawn, item] <<- count[drawn, item] + 1L
        }
      }
    }
    list(class = class, moved = moved, support = support, order = order,
         rng = src$state())
  })
  state <- c(ran, list(sweeps = state$sweeps + nsweeps))
  list(state = state[c("class", "moved", "support", "order", "rng", "sweeps")],
       classes = classes, weights = weights, counts = count)
}
