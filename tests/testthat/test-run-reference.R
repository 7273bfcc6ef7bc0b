# corvath_run() against the plain R model in helper-reference.R, fed the same
# integers and uniforms: each chain's xoshiro256++ stream, drawn one number at
# a time through the package's test-only entry. Every trace, count and state
# element must agree bit for bit (serialize() tells signed zeros apart).

bits <- function(x) serialize(x, NULL)

# Chain k's stream for `seed` (test-stream.R checks how it is made).
chain_stream <- function(seed, k) corvath:::chain_streams(seed, k)[[k]]

expect_same_bits <- function(object, expected, label) {
  expect_identical(bits(object), bits(expected), label = label)
  # On a mismatch, show where.
  if (!identical(bits(object), bits(expected))) {
    expect_identical(object, expected, label = label)
  }
}

# Random well-posed inputs: integer link weights with some negative zeros and
# a column 1 that is not zero (the model ignores it), real priors with zeros.
make_run_case <- function(I, J) {
  links <- matrix(as.double(sample(0:4, J * J, replace = TRUE)), J, J)
  links[links == 0 & runif(J * J) < 0.5] <- -0
  links[, 1] <- runif(J)
  priors <- matrix(rexp(J * I) * 10^sample(-2:2, J * I, replace = TRUE), J, I)
  priors[runif(J * I) < 0.3] <- 0
  for (q in seq_len(I)) {
    if (all(priors[, q] == 0)) priors[sample.int(J, 1L), q] <- runif(1)
  }
  list(links = links, priors = priors)
}

run_cases <- function() {
  set.seed(20250610)
  shapes <- list(
    list(I = 1, J = 1, nsweeps = 3), list(I = 1, J = 4, nsweeps = 5),
    list(I = 4, J = 1, nsweeps = 2), list(I = 2, J = 2, nsweeps = 6, chains = 3),
    list(I = 5, J = 3, nsweeps = 9, burnin = 3, thin = 2),
    list(I = 12, J = 5, nsweeps = 7, thin = 3, chains = 2),
    list(I = 30, J = 6, nsweeps = 4, burnin = 1, keep = "counts"),
    list(I = 8, J = 2, nsweeps = 5, keep = c("weights", "counts"), init = "given"),
    list(I = 40, J = 8, nsweeps = 3, keep = "classes", chains = 2),
    list(I = 7, J = 300, nsweeps = 2, burnin = 1)
  )
  lapply(shapes, function(s) {
    s <- utils::modifyList(list(burnin = 0, thin = 1, chains = 1,
                                keep = c("classes", "weights", "counts"),
                                init = NULL, seed = sample.int(1e6, 1L)), s)
    c(s, make_run_case(s$I, s$J),
      list(label = sprintf("I = %d, J = %d, %d sweeps, burn-in %d, thin %d, %d chains, keep %s",
                           s$I, s$J, s$nsweeps, s$burnin, s$thin, s$chains,
                           paste(s$keep, collapse = "+"))))
  })
}

test_that("every chain agrees bit for bit with the plain R model, in every build", {
  # Every case on the widest build of the kernels, the cases with many classes
  # on every build.
  builds <- kernel_builds()
  runs <- c(lapply(run_cases(), function(cs) c(cs, build = builds[length(builds)])),
            unlist(lapply(builds[-length(builds)], function(build) {
              lapply(Filter(function(cs) cs$J > 16, run_cases()), function(cs) c(cs, build = build))
            }), recursive = FALSE))
  for (cs in runs) {
    cs$label <- paste0(cs$label, " (", cs$build, ")")
    init <- if (identical(cs$init, "given")) sample.int(cs$J, cs$I, replace = TRUE)
    fit <- with_kernels(cs$build, suppressMessages(
      corvath_run(cs$links, cs$priors, nsweeps = cs$nsweeps, burnin = cs$burnin,
                  thin = cs$thin, chains = cs$chains, seed = cs$seed, init = init,
                  keep = cs$keep)))
    expect_length(fit$chains, cs$chains)
    for (k in seq_len(cs$chains)) {
      label <- paste0(cs$label, ", chain ", k)
      ref <- reference_run(cs$links, cs$priors, cs$nsweeps, cs$burnin, cs$thin,
                           rng = chain_stream(cs$seed, k), init = init,
                           keep_classes = "classes" %in% cs$keep,
                           keep_weights = "weights" %in% cs$keep,
                           counts = "counts" %in% cs$keep)
      chain <- fit$chains[[k]]
      expect_null(chain$error)
      for (part in c("classes", "weights", "counts", "state")) {
        expect_same_bits(chain[[part]], ref[[part]], paste(label, part))
      }
      expect_identical(chain$kept, ref_kept(0, cs$nsweeps, cs$burnin, cs$thin),
                       label = paste(label, "kept"))
    }
  }
})

test_that("a chain continued from its state agrees with the model continued", {
  set.seed(77)
  cs <- make_run_case(9, 4)
  first <- corvath_run(cs$links, cs$priors, nsweeps = 4, burnin = 2, thin = 2,
                       seed = 5, keep = "weights") |> suppressMessages()
  more <- corvath_run(cs$links, cs$priors, nsweeps = 5, init = first)
  ref_first <- reference_run(cs$links, cs$priors, 4, 2, 2, rng = chain_stream(5, 1),
                             keep_classes = FALSE, counts = FALSE)
  ref_more <- reference_run(cs$links, cs$priors, 5, 2, 2, state = ref_first$state,
                            keep_classes = FALSE, counts = FALSE)
  expect_same_bits(more$chains[[1]]$weights, ref_more$weights, "weights")
  expect_same_bits(more$chains[[1]]$state, ref_more$state, "state")
  expect_identical(more$chains[[1]]$kept, c(5, 7, 9))
})

test_that("a run leaves the session's generator as it was", {
  cs <- make_run_case(3, 2)
  run <- function(...) corvath_run(cs$links, cs$priors, nsweeps = 2, ...) |>
    suppressMessages()

  # With a seed: neither the kind nor the state changes, also without any
  # .Random.seed and under another kind.
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  for (kind in c("Mersenne-Twister", "Wichmann-Hill")) {
    RNGkind(kind, "Box-Muller", "Rounding") |> suppressWarnings()
    set.seed(9)
    before <- .Random.seed
    run(seed = 1)
    expect_identical(.Random.seed, before, label = kind)
    expect_identical(RNGkind(), c(kind, "Box-Muller", "Rounding"), label = kind)
  }
  do.call(RNGkind, as.list(old_kind))
  rm(".Random.seed", envir = globalenv())
  run(seed = 1)
  expect_false(exists(".Random.seed", envir = globalenv()))
  expect_identical(RNGkind(), old_kind)

  # Without a seed: one integer is drawn from the session's generator and
  # recorded, and the run is the run of that seed.
  set.seed(31)
  fit <- run()
  after <- .Random.seed
  set.seed(31)
  seed <- sample.int(.Machine$integer.max, 1L)
  expect_identical(.Random.seed, after)
  expect_identical(fit$seed, seed)
  again <- run(seed = seed)
  fit$seconds <- again$seconds <- NULL
  fit$call <- again$call <- NULL
  expect_identical(fit, again)
})

test_that("every cell of the kept traces is written, on memory that held other values", {
  # The trace tables are not cleared before the sweeps: on memory freed just
  # before, filled with NaN and -1, a run must still give the model's traces.
  set.seed(20250611)
  cs <- make_run_case(600, 3)
  for (round in 1:2) {
    filler <- list(rep(NaN, 600 * 11), rep(-1L, 600 * 11), rep(NaN, 600 * 11))
    rm(filler)
    invisible(gc())
    fit <- suppressMessages(corvath_run(cs$links, cs$priors, nsweeps = 11, burnin = 1,
                                        seed = round, keep = c("classes", "weights", "counts")))
    ref <- reference_run(cs$links, cs$priors, 11, 1, 1, rng = chain_stream(round, 1),
                         keep_classes = TRUE, keep_weights = TRUE, counts = TRUE)
    for (part in c("classes", "weights", "counts", "sizes")) {
      if (!is.null(ref[[part]])) {
        expect_same_bits(fit$chains[[1]][[part]], ref[[part]], paste("round", round, part))
      }
    }
  }
})
