# The library against the plain R model in helper-reference.R.
#
# Both randomness sources are pinned: rand() is seeded through the test helper
# and its values are read in advance for the model; R's generator is set with
# set.seed() before each of the two runs. The library and the model must then
# agree on every element of the result, on how far R's generator has moved and
# on how many rand() values were used, and on the error text when a run fails.

# Runs `corvath(...)` with rand() seeded by `rand_seed` and R's generator set
# by `r_seed`. Captures the value or the error, R's generator state afterwards
# and the next rand() value after the call. The `warning` the call is known to
# give is muffled.
run_library <- function(args, rand_seed, r_seed, warning = NULL) {
  seed_rand(rand_seed)
  set.seed(r_seed)
  expected_warning <- function(w) {
    if (identical(conditionMessage(w), warning)) invokeRestart("muffleWarning")
  }
  value <- tryCatch(withCallingHandlers(do.call(corvath, args), warning = expected_warning),
                    error = function(e) e)
  random_seed <- get(".Random.seed", envir = globalenv())
  list(value = value, random_seed = random_seed, next_rand = next_rand(1))
}

# Runs the model on `rand_values` with R's generator set by `r_seed`.
run_reference <- function(args, rand_values, r_seed) {
  set.seed(r_seed)
  value <- tryCatch(
    do.call(reference_corvath, c(args, list(rand_values = rand_values))),
    corvath_reference_error = function(e) e
  )
  random_seed <- get(".Random.seed", envir = globalenv())
  list(value = value, random_seed = random_seed)
}

# How many rand() values a call can use, with a few to spare. A call whose
# trace tables are too large fails before its sweeps.
rand_budget <- function(args) {
  I <- length(args$items)
  ns <- suppressWarnings(as.integer(args$nsweeps))
  if (is.na(ns) || ns < 0L || as.double(I) * ns > .Machine$integer.max) ns <- 0L
  I + ns * max(I - 1L, 0L) + 5L
}

# Runs both sides and expects them to agree: the same twelve elements or the
# same error message, the same R generator state afterwards, and the same
# number of rand() values used. Returns both runs for further checks.
expect_agreement <- function(args, rand_seed, r_seed, label = "",
                             budget = rand_budget(args), warning = NULL) {
  seed_rand(rand_seed)
  rand_values <- next_rand(budget)
  lib <- run_library(args, rand_seed, r_seed, warning)
  ref <- run_reference(args, rand_values, r_seed)

  if (inherits(ref$value, "corvath_reference_error")) {
    used <- ref$value$rand_used
    expect_s3_class(lib$value, "error")
    if (inherits(lib$value, "error")) {
      expect_identical(conditionMessage(lib$value),
                       conditionMessage(ref$value), label = label)
    }
  } else {
    used <- ref$value$rand_used
    if (inherits(lib$value, "error")) {
      fail(paste0(label, ": the library failed with \"",
                  conditionMessage(lib$value), "\" where the model returns"))
    } else {
      expect_identical(lib$value, ref$value$result, label = label)
    }
  }
  expect_identical(lib$random_seed, ref$random_seed,
                   label = paste(label, "R generator state"))
  expect_identical(lib$next_rand, rand_values[used + 1L],
                   label = paste(label, "next rand() value"))
  invisible(list(lib = lib, ref = ref, rand_values = rand_values))
}

# The first rand() seed from 1 up whose first `k` values satisfy `accept`.
find_rand_seed <- function(accept, k) {
  for (s in 1:20000) {
    seed_rand(s)
    if (isTRUE(accept(next_rand(k)))) return(s)
  }
  stop("no rand() seed in 1:20000 gives the values this fixture needs")
}

# Random well-posed inputs: non-negative integer link weights (so every link
# term is positive) and real prior weights with some zeros, every item keeping
# at least one positive weight among its first J rows.
make_case <- function(I, J, nsweeps, extra_rows = 0L) {
  links <- matrix(as.double(sample(0:5, J * J, replace = TRUE)), J, J)
  m <- J + extra_rows
  priors <- matrix(rexp(m * I) * 10^sample(-2:2, m * I, replace = TRUE), m, I)
  priors[runif(m * I) < 0.3] <- 0
  for (q in seq_len(I)) {
    if (all(priors[seq_len(J), q] == 0)) priors[sample.int(J, 1L), q] <- runif(1)
  }
  list(
    args = list(
      items = if (runif(1) < 0.5) seq_len(I) else rnorm(I),
      classes = runif(J),
      nsweeps = nsweeps,
      links = links,
      priors = priors
    ),
    rand_seed = sample.int(1e6, 1L),
    r_seed = sample.int(1e6, 1L),
    label = sprintf("I = %d, J = %d, nsweeps = %d, prior rows = %d",
                    I, J, nsweeps, m)
  )
}

random_cases <- function() {
  set.seed(20240611)
  shapes <- list(
    c(1, 1, 1), c(3, 1, 2), c(5, 1, 5), c(1, 2, 1), c(1, 3, 4), c(1, 5, 5),
    c(2, 2, 1), c(2, 3, 3), c(3, 3, 2), c(4, 2, 5), c(5, 4, 3), c(6, 3, 1),
    c(7, 5, 4), c(8, 2, 2), c(4, 6, 5), c(3, 2, 0), c(6, 4, 0),
    c(30, 6, 4), c(50, 3, 3), c(12, 10, 5), c(40, 8, 2), c(35, 7, 3),
    # 9 to 16 classes: the few-class visit in two vectors.
    c(30, 9, 3), c(25, 12, 3), c(20, 15, 2), c(20, 16, 3),
    # More than 16 classes: the visits of any class count; the last with more
    # blocks of classes than one vector of the search holds, and whole groups
    # of pending weights.
    c(9, 17, 3), c(25, 20, 2), c(6, 33, 3), c(3, 64, 2), c(20, 70, 2)
  )
  cases <- lapply(shapes, function(s) make_case(s[1], s[2], s[3]))
  with_extra_row <- list(c(1, 2, 3), c(4, 3, 2), c(6, 1, 3), c(10, 4, 4), c(5, 18, 2))
  c(cases, lapply(with_extra_row,
                  function(s) make_case(s[1], s[2], s[3], extra_rows = 1L)))
}

test_that("the library agrees with the model on random inputs, in every build", {
  skip_if_no_rand_helper()
  for (build in kernel_builds()) {
    with_kernels(build, for (case in random_cases()) {
      label <- paste0(case$label, " (", build, ")")
      run <- expect_agreement(case$args, case$rand_seed, case$r_seed, label)
      # These inputs are well posed: the model itself must not fail on them.
      expect_false(inherits(run$ref$value, "error"), label = label)
    })
  }
})

test_that("the library agrees with the model on signed weights, however a run ends", {
  skip_if_no_rand_helper()
  # Negative link and prior weights reach the unguarded paths: link terms
  # with a negative sum, weights left unscaled, negative running sums, and
  # the failures of a draw that finds no class.
  set.seed(20240612)
  ended <- character(0)
  for (i in 1:55) {
    I <- sample(1:6, 1L)
    # The last cases have more than 16 classes.
    J <- if (i <= 40) sample(1:4, 1L) else sample(17:20, 1L)
    m <- J + sample(0:1, 1L)
    args <- list(
      items = seq_len(I),
      classes = rnorm(J),
      nsweeps = sample(1:4, 1L),
      links = matrix(as.double(sample(-3:4, J * J, replace = TRUE)), J, J),
      priors = matrix(round(rnorm(m * I), 1), m, I)
    )
    seeds <- sample.int(1e6, 2L)
    for (build in kernel_builds()) {
      run <- with_kernels(build, expect_agreement(args, seeds[1], seeds[2],
                                                  sprintf("signed case %d (%s)", i, build)))
    }
    ended <- c(ended, if (inherits(run$ref$value, "error")) {
      conditionMessage(run$ref$value)
    } else {
      "returned"
    })
  }
  # The table reaches both outcomes.
  expect_true("returned" %in% ended)
  expect_true(any(grepl("^no class can be drawn", ended)))
})

test_that("the final state is consistent with the last sweep's records", {
  skip_if_no_rand_helper()
  for (case in random_cases()) {
    a <- case$args
    if (a$nsweeps == 0) next
    seed_rand(case$rand_seed)
    set.seed(case$r_seed)
    res <- do.call(corvath, a)
    I <- length(a$items)
    J <- length(a$classes)
    links <- a$links
    links[, 1] <- 0
    last <- res$class_table[, a$nsweeps]

    expect_true(all(res$class_table %in% seq_len(J)), label = case$label)
    expect_true(all(res$prob_table > 0 & res$prob_table <= 1),
                label = case$label)
    expect_identical(sort(res$limite), as.double(seq_len(I) - 1L),
                     label = case$label)
    expect_identical(res$l2, as.integer(res$limite[I]), label = case$label)
    expect_identical(res$pos, as.integer(res$class_table[res$l2 + 1L,
                                                           a$nsweeps]),
                     label = case$label)
    expect_true(res$oldval %in% (seq_len(J) - 1L), label = case$label)
    for (t in seq_len(I)) {
      one_hot <- numeric(J)
      one_hot[last[t]] <- 1
      expect_identical(res$z[, t], one_hot, label = case$label)
      expect_identical(res$beta[, t], links[, last[t]], label = case$label)
      # A class whose prior weight is zero is never drawn.
      expect_true(all(a$priors[res$class_table[t, ], t] > 0),
                  label = case$label)
    }
    # With integer link weights the link sums are exact: the last item's
    # betaM is the sum of the beta columns of all other items.
    others <- res$beta[, -(res$l2 + 1L), drop = FALSE]
    expect_identical(as.vector(res$betaM), rowSums(others), label = case$label)
  }
})

test_that("the initial assignment takes each class from rand() mod J", {
  links <- rbind(c(9, 1, 2), c(9, 3, 4), c(9, 5, 6))
  args <- list(items = 1:3, classes = c(0.5, 1.5, 2.5), nsweeps = 0,
               links = links, priors = matrix(1, 3, 3))

  # rand() giving 5, 7 and 9: items 0, 1, 2 get classes 2, 1, 0.
  worked <- reference_corvath(args$items, args$classes, 0, links, args$priors,
                              c(5L, 7L, 9L))
  expect_identical(worked$rand_used, 3L)
  expect_identical(worked$result$z, rbind(c(0, 0, 1), c(0, 1, 0), c(1, 0, 0)))
  expect_identical(worked$result$beta,
                   cbind(c(2, 4, 6), c(1, 3, 5), c(0, 0, 0)))
  expect_identical(worked$result$limite, c(0, 1, 2))

  skip_if_no_rand_helper()
  s <- find_rand_seed(function(v) all(v %% 3 == c(2, 1, 0)), 3)
  run <- expect_agreement(args, s, 1)
  expect_identical(run$lib$value, worked$result)
  expect_identical(run$lib$value$n, c(0, 0, 0))
  expect_identical(run$lib$value$betaM, matrix(args$classes, ncol = 1))
  expect_identical(run$lib$value$prob_table, matrix(0, 3, 0))
  expect_identical(run$lib$value[c("l2", "oldval", "pos")],
                   list(l2 = NA_integer_, oldval = NA_integer_,
                        pos = NA_integer_))
})

test_that("non-finite link weights give the same NaN entries in beta", {
  skip_if_no_rand_helper()
  links <- rbind(c(1, Inf, 2), c(3, 4, -Inf), c(5, 6, 7))
  args <- list(items = 1:6, classes = 1:3, nsweeps = 0, links = links,
               priors = matrix(1, 3, 6))
  s <- find_rand_seed(function(v) length(unique(v %% 3)) == 3, 6)
  run <- expect_agreement(args, s, 2)
  beta <- run$lib$value$beta
  expect_true(any(is.nan(beta)))
  expect_true(any(is.infinite(beta)))

  # Rows with one, two and three non-finite entries, NA among them: which
  # entry of the sum turns NaN, and whether it is NA or NaN, follow the sum.
  links <- rbind(c(1, NA, 2, 3), c(Inf, 4, NaN, 5), c(6, -Inf, NA, Inf),
                 c(NaN, 7, Inf, NA))
  args <- list(items = 1:12, classes = 1:4, nsweeps = 0, links = links,
               priors = matrix(1, 4, 12))
  s <- find_rand_seed(function(v) length(unique(v %% 4)) == 4, 12)
  run <- expect_agreement(args, s, 2)
  beta <- run$lib$value$beta
  expect_true(any(is.na(beta) & !is.nan(beta)))
  expect_true(any(is.nan(beta)))
})

test_that("each sweep shuffles the order left by the previous one", {
  args <- list(items = 1:3, classes = 1:3, nsweeps = 1,
               links = matrix(1, 3, 3), priors = matrix(1, 3, 3))

  # rand() giving 5 then 7: swap entries 1 and 1, then 2 and 1.
  worked <- reference_corvath(1:3, 1:3, 1, args$links, args$priors,
                              c(0L, 0L, 0L, 5L, 7L))
  expect_identical(worked$result$limite, c(0, 2, 1))
  expect_identical(worked$result$l2, 1L)
  expect_identical(worked$rand_used, 5L)

  skip_if_no_rand_helper()
  s <- find_rand_seed(function(v) v[4] %% 2 == 1 && v[5] %% 3 == 1, 5)
  run <- expect_agreement(args, s, 3)
  expect_identical(run$lib$value$limite, c(0, 2, 1))
  expect_identical(run$lib$value$l2, 1L)

  args$nsweeps <- 4
  expect_agreement(args, s, 3)

  # A fractional nsweeps runs its whole part; integer and logical inputs run
  # like the same values as doubles.
  typed <- list(items = 1:4, classes = 1:3, nsweeps = 2.9,
                links = matrix(c(0L, 2L, 1L, 3L, 0L, 4L, 1L, 1L, 5L), 3, 3),
                priors = matrix(c(TRUE, FALSE, TRUE), 3, 4))
  run <- expect_agreement(typed, 12, 3)
  expect_identical(dim(run$lib$value$class_table), c(4L, 2L))

  # One item: no rand() call beyond the initial class.
  one <- list(items = 1, classes = 1:2, nsweeps = 5, links = matrix(1, 2, 2),
              priors = matrix(c(1, 2), 2, 1))
  run <- expect_agreement(one, 11, 4)
  expect_identical(run$ref$value$rand_used, 1L)
})

test_that("a visit combines the link term and the prior term", {
  skip_if_no_rand_helper()
  # Item 0 is visited first and is forced into class 1; item 1 then sees
  # betaM = (0, 2, -1) with the prior column (2, 0, 6).
  args <- list(items = 1:2, classes = 1:3, nsweeps = 1,
               links = cbind(0, c(0, 2, -1), 0),
               priors = cbind(c(0, 1, 0), c(2, 0, 6)))
  s <- find_rand_seed(function(v) v[3] %% 2 == 1, 3)
  run <- expect_agreement(args, s, 5)
  res <- run$lib$value
  expect_identical(res$l2, 1L)
  expect_identical(res$betaM, matrix(c(0, 2, -1), ncol = 1))
  expect_identical(res$Prob, matrix(c(0.25, 0.75, 0), ncol = 1))
  expect_identical(res$n, c(0.25, 0, 0.75))
  expect_identical(res$betaP, matrix(c(1, 0, 0), ncol = 1))
  expect_identical(res$oldval, 1L)
  expect_identical(res$pos, 1L)
  expect_identical(res$class_table, matrix(c(2, 1), ncol = 1))
  expect_identical(res$prob_table, matrix(c(1, 1), ncol = 1))

  # A link term with a negative sum is still divided by it: betaM = (-3, 0)
  # gives Prob = (2, -1).
  args <- list(items = 1:2, classes = 1:2, nsweeps = 1,
               links = cbind(0, c(-3, 0)),
               priors = cbind(c(0, 1), c(1, 0)))
  s <- find_rand_seed(function(v) v[2] %% 2 == 0 && v[3] %% 2 == 1, 3)
  run <- expect_agreement(args, s, 6)
  res <- run$lib$value
  expect_identical(res$betaM, matrix(c(-3, 0), ncol = 1))
  expect_identical(res$Prob, matrix(c(2, -1), ncol = 1))
  expect_identical(res$betaP, matrix(c(1, 0), ncol = 1))
  expect_identical(res$pos, 1L)

  # A prior with one row more than there are classes: n keeps every row and
  # is scaled over all of them; the last row is not a class weight.
  args <- list(items = 1, classes = 1:2, nsweeps = 1, links = matrix(0, 2, 2),
               priors = matrix(c(1, 1, 2), 3, 1))
  run <- expect_agreement(args, 1, 7)
  expect_identical(run$lib$value$n, c(0.25, 0.25, 0.5))
  expect_identical(run$lib$value$betaP, matrix(c(0.5, 0.5), ncol = 1))
})

test_that("the draw takes the first running sum strictly above u", {
  skip_if_no_rand_helper()
  # One item and two classes: betaM is 0, so Prob = (0.5, 0.5), and a prior
  # column (u, 1 - u) gives betaP = (u, 1 - u) whenever u + (1 - u) == 1.
  pick <- NULL
  for (t in 1:1000) {
    set.seed(t)
    u <- runif(1)
    w <- ref_weights(ref_prob(c(0, 0))$prob, ref_prior(c(u, 1 - u))$n, 2L)
    if (u > 0.2 && u < 0.8 && w$betaP[1] == u) {
      pick <- list(t = t, u = u, betaP = w$betaP)
      break
    }
  }
  expect_false(is.null(pick))
  args <- list(items = 1, classes = 1:2, nsweeps = 1, links = matrix(0, 2, 2),
               priors = matrix(c(pick$u, 1 - pick$u), 2, 1))
  run <- expect_agreement(args, 21, pick$t)
  res <- run$lib$value
  expect_identical(res$class_table, matrix(2, 1, 1))
  expect_identical(res$prob_table, matrix(pick$betaP[2], 1, 1))
  expect_identical(res$pos, 2L)

  # With a single class every draw is class 1 with weight 1.
  args <- list(items = 1:4, classes = 7, nsweeps = 3, links = matrix(5, 1, 1),
               priors = matrix(c(0.5, 2, 3, 1e-3), 1, 4))
  run <- expect_agreement(args, 22, 8)
  res <- run$lib$value
  expect_identical(res$class_table, matrix(1, 4, 3))
  expect_identical(res$prob_table, matrix(1, 4, 3))
  expect_identical(res$z, matrix(1, 1, 4))
  expect_identical(res$beta, matrix(0, 1, 4))
  expect_identical(res$betaP, matrix(1, 1, 1))
  expect_identical(res[c("oldval", "pos")], list(oldval = 0L, pos = 1L))
})

test_that("rounding that leaves u above every running sum takes the last positive class", {
  skip_if_no_rand_helper()
  # The prior column cancels catastrophically: the weights sum to a positive
  # number, but after scaling the running sums are about (-3.8e15, 0.5, 0.71).
  prior <- c(-2^52, 2^52 + 1, 0.25)
  w <- ref_weights(ref_prob(c(0, 0, 0))$prob, ref_prior(prior)$n, 3L)
  expect_true(is.finite(w$sum) && w$sum > 0)
  t <- NULL
  for (cand in 1:1000) {
    set.seed(cand)
    u <- runif(1)
    if (is.na(ref_select(w$betaP, u))) {
      t <- cand
      break
    }
  }
  expect_false(is.null(t))
  args <- list(items = 1, classes = 1:3, nsweeps = 1, links = matrix(0, 3, 3),
               priors = matrix(prior, 3, 1))
  run <- expect_agreement(args, 31, t)
  expect_identical(run$lib$value$class_table, matrix(3, 1, 1))
  expect_identical(run$lib$value$prob_table, matrix(w$betaP[3], 1, 1))
})

test_that("with more than 16 classes, too, the draw takes the first running sum strictly above u", {
  skip_if_no_rand_helper()
  # 32 classes and zero link weights: Prob is 1/32 exactly, and a prior column
  # (u, 1 - u, 0, ...) puts a running sum exactly at u, where no search by
  # margins can decide and the exact draw must.
  pick <- NULL
  for (t in 1:1000) {
    set.seed(t)
    u <- runif(1)
    w <- ref_weights(ref_prob(numeric(32))$prob, ref_prior(c(u, 1 - u, numeric(30)))$n, 32L)
    if (u > 0.2 && u < 0.8 && w$betaP[1] == u) {
      pick <- list(t = t, betaP = w$betaP)
      break
    }
  }
  expect_false(is.null(pick))
  args <- list(items = 1, classes = 1:32, nsweeps = 1, links = matrix(0, 32, 32),
               priors = matrix(c(pick$betaP[1], 1 - pick$betaP[1], numeric(30)), 32, 1))
  for (build in kernel_builds()) {
    run <- with_kernels(build, expect_agreement(args, 21, pick$t, build))
    expect_identical(run$lib$value$class_table, matrix(2, 1, 1))
    expect_identical(run$lib$value$prob_table, matrix(pick$betaP[2], 1, 1))
  }
})

test_that("with more than 16 classes, a failing visit's checks see the move just made", {
  skip_if_no_rand_helper()
  # The link columns of odd classes (from 0) sum to -17, the others to 0, so
  # that item 2's link term sums to zero exactly when item 1 holds an odd
  # class. Item 2's prior column is zero: its visit fails on its link term or
  # on its prior weights, by the class item 1 has drawn just before.
  J <- 17L
  links <- matrix(0, J, J)
  links[1, seq(2, J, by = 2)] <- -17
  args <- list(items = 1:2, classes = seq_len(J), nsweeps = 1, links = links,
               priors = cbind(seq_len(J) / J, numeric(J)))
  ended <- character(0)
  for (s in 1:60) {
    run <- expect_agreement(args, s, s, sprintf("seed %d", s))
    ended <- c(ended, if (inherits(run$ref$value, "error")) {
      conditionMessage(run$ref$value)
    } else {
      "returned"
    })
  }
  expect_true(any(grepl("^the link term of item 2 ", ended)))
  expect_true(any(grepl("^the prior weights of item 2 ", ended)))
})

test_that("link terms with a negative sum draw as the model does where priors are zero", {
  skip_if_no_rand_helper()
  # A link term negative enough to make the sum of the link terms negative,
  # in a class whose prior weight is zero: every product of link term and
  # prior is >= 0, yet the scaled weights are not, and the model cannot draw.
  args <- list(items = 1:3, classes = 1:2, nsweeps = 3, links = matrix(c(0, 0, -9, 1), 2, 2),
               priors = matrix(c(0, 1, 0, 2, 0, 3), 2, 3))
  run <- expect_agreement(args, 11, 1, "two classes")
  expect_match(conditionMessage(run$ref$value), "^no class can be drawn")
  # The same with 18 classes.
  J <- 18
  links <- matrix(1, J, J)
  links[1, ] <- -40
  priors <- matrix(c(0, rep(1, J - 1)), J, 3)
  args <- list(items = 1:3, classes = seq_len(J), nsweeps = 2, links = links,
               priors = priors)
  for (build in kernel_builds()) {
    with_kernels(build, expect_agreement(args, 12, 1, paste("18 classes", build)))
  }
})

test_that("sampler failures match the model, with R's generator saved", {
  skip_if_no_rand_helper()
  cases <- Filter(function(case) case$model, failure_cases())
  for (name in names(cases)) {
    case <- cases[[name]]
    rand_seed <- if (is.null(case$rand_seed)) 41 else case$rand_seed
    run <- expect_agreement(case$args, rand_seed, 9, name, warning = case$warning)
    expect_true(inherits(run$ref$value, "corvath_reference_error"), label = name)
    if (!inherits(run$ref$value, "error")) next
    if (!is.null(case$message)) {
      expect_identical(conditionMessage(run$ref$value), case$message, label = name)
    }
    if (!is.null(case$pattern)) expect_match(conditionMessage(run$ref$value), case$pattern)
  }

  # A failure before the initial assignment uses neither a uniform nor a
  # rand() value; a bad count of sweeps, found where the tables are made,
  # comes after the I values of the initial assignment.
  set.seed(9)
  untouched <- get(".Random.seed", envir = globalenv())
  sweep_counts <- c("nsweeps negative", "nsweeps -2.5 truncates to -2", "nsweeps NA",
                    "nsweeps NA_real_", "nsweeps beyond the integer range",
                    "trace tables too large")
  for (name in sweep_counts) {
    case <- cases[[name]]
    run <- expect_agreement(case$args, 41, 9, name, warning = case$warning)
    expect_identical(run$lib$random_seed, untouched, label = name)
    expect_identical(run$lib$next_rand, run$rand_values[length(case$args$items) + 1L],
                     label = name)
  }
  case <- failure_cases()[["no classes"]]
  run <- expect_agreement(case$args, 41, 9, "no classes")
  expect_identical(run$lib$random_seed, untouched)
  expect_identical(run$lib$next_rand, run$rand_values[1])
})

test_that("failures after some visits leave R's generator advanced", {
  skip_if_no_rand_helper()
  cases <- failure_cases()[c("link term summing to zero", "prior weights cancelling to zero",
                              "zero prior column of one item",
                              "negative class weights of one item")]
  fixtures <- lapply(names(cases), function(name) {
    case <- cases[[name]]
    pattern <- if (is.null(case$pattern)) paste0("^", case$message, "$") else case$pattern
    list(label = name, args = case$args, pattern = pattern)
  })
  set.seed(10)
  untouched <- get(".Random.seed", envir = globalenv())
  for (fx in fixtures) {
    budget <- rand_budget(fx$args)
    # A rand() seed for which the model fails after at least one draw.
    s <- NULL
    for (cand in 1:2000) {
      seed_rand(cand)
      ref <- run_reference(fx$args, next_rand(budget), 10)
      if (inherits(ref$value, "corvath_reference_error") &&
          grepl(fx$pattern, conditionMessage(ref$value)) &&
          !identical(ref$random_seed, untouched)) {
        s <- cand
        break
      }
    }
    expect_false(is.null(s), label = fx$label)
    if (is.null(s)) next
    run <- expect_agreement(fx$args, s, 10, fx$label)
    expect_false(identical(run$lib$random_seed, untouched), label = fx$label)
  }
})

test_that("a user-supplied generator's 0 and 1 are drawn again, as runif() does", {
  skip_if_no_rand_helper()
  skip_on_os("windows")
  dir <- local_test_dir("corvath-user-rng-")
  file.copy(test_path("user-uniforms.c"), file.path(dir, "user-uniforms.c"))
  out <- local({
    owd <- setwd(dir)
    on.exit(setwd(owd))
    suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "user-uniforms.c"),
                             stdout = TRUE, stderr = TRUE))
  })
  path <- file.path(dir, paste0("user-uniforms", .Platform$dynlib.ext))
  if (!file.exists(path)) skip(paste("the generator did not build:", paste(out, collapse = "\n")))
  dll <- dyn.load(path)
  on.exit(dyn.unload(dll[["path"]]), add = TRUE)
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]), add = TRUE, after = FALSE)
  RNGkind("user-supplied")
  # Every few visits meets a 0 or a 1; taken as they are, they would move the
  # draws of every later visit.
  set.seed(3)
  u <- runif(40)
  expect_false(any(u == 0 | u == 1))
  for (J in c(3L, 20L)) {
    set.seed(J)
    args <- list(items = seq_len(6), classes = seq_len(J), nsweeps = 4L,
                 links = matrix(runif(J * J), J, J), priors = matrix(runif(J * 6), J, 6))
    expect_agreement(args, rand_seed = 11L, r_seed = 3L, label = paste("J =", J))
  }
})

test_that("every cell of the trace tables is written, on memory that held other values", {
  skip_if_no_rand_helper()
  # The tables are not cleared before the sweeps: a call whose tables land on
  # memory freed just before, filled with NaN, must still give the model's.
  set.seed(8)
  args <- list(items = seq_len(700), classes = seq_len(3), nsweeps = 9L,
               links = matrix(runif(9), 3, 3), priors = matrix(runif(3 * 700), 3, 700))
  for (round in 1:3) {
    filler <- lapply(1:4, function(i) rep(NaN, 700 * 9))
    rm(filler)
    invisible(gc())
    expect_agreement(args, rand_seed = 40L + round, r_seed = round, label = paste("round", round))
  }
})
