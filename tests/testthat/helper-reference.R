# A plain R model of the whole sampler, used to check the library value for
# value. It is written for clarity, not speed: explicit loops everywhere, and
# every sum is a single pass in index order starting from 0.0, exactly as the
# library forms it (sum() would use a long double accumulator and could round
# differently).
#
# The C runtime's rand() values are passed in as `rand_values`, in the order the
# library draws them; R's own generator supplies one runif(1) per visit, which
# gives the same uniforms as the library's draws from R's generator.
#
# Returns list(result = the twelve-element result list, rand_used = how many
# values of `rand_values` were consumed). Sampler failures are raised as errors
# of class "corvath_reference_error" with the library's message text; the
# condition also carries `rand_used`, the rand() values consumed before it.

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
  used <- 0L
  next_value <- function() {
    used <<- used + 1L
    if (used > length(rand_values)) {
      stop("reference_corvath() needs more than ", length(rand_values),
           " rand() values")
    }
    rand_values[[used]]
  }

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
    ref_fail("there must be at least one class, but classes is empty", used)
  }
  if (nrow(links) != J || ncol(links) != J) {
    stop("reference_corvath() models a J x J links matrix only")
  }

  # Initial state.
  links[, 1L] <- 0.0
  z <- matrix(0.0, J, I)
  for (q in seq_len(I)) {
    k <- next_value() %% J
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
                   "outside the integer range"), used)
  }
  if (nsweeps < 0L) {
    ref_fail(sprintf("nsweeps must be a non-negative whole number, not %d", nsweeps),
             used)
  }
  cells <- as.double(I) * as.double(nsweeps)
  if (cells > 2147483647) {
    ref_fail(sprintf(paste0("the trace tables would need %.0f cells ",
                            "(items x nsweeps); at most 2147483647 are ",
                            "supported"), cells),
             used)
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
    # Shuffle: for k = 1 .. I-1 swap entries k and rand() mod (k + 1).
    if (I > 1L) {
      for (k in seq_len(I - 1L)) {
        j <- next_value() %% (k + 1L)
        tmp <- limite[k + 1L]
        limite[k + 1L] <- limite[j + 1L]
        limite[j + 1L] <- tmp
      }
    }

    for (position in seq_len(I)) {
      l2 <- as.integer(limite[position])
      item <- l2 + 1L

      betaM <- numeric(J)
      for (r in seq_len(J)) betaM[r] <- support[r] - beta[r, item]

      # The structural checks of the visit come before a zero sum is reported.
      if (item > ncol(priors)) ref_fail("index out of bounds", used)
      p <- ref_prob(betaM)
      pr <- ref_prior(priors[, item])
      if (length(pr$n) < J) ref_fail("index out of bounds", used)
      if (!is.na(p$sum) && p$sum == 0) {
        ref_fail(sprintf("the link term of item %d sums to zero in sweep %d",
                         item, sweep + 1L), used)
      }
      if (!is.na(pr$sum) && pr$sum == 0) {
        ref_fail(sprintf("the prior weights of item %d sum to zero in sweep %d",
                         item, sweep + 1L), used)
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
                 used)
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
    rand_used = used
  )
}
