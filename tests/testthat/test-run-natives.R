# The native entries behind corvath_run() take what the R side hands them,
# and through corvath_resume() what a checkpoint file holds. Whatever they are
# given, they must answer with a result or an R error, never read or write out
# of bounds, and never change their arguments.

native_fixture <- local({
  J <- 3L
  I <- 5L
  links <- matrix(c(0, 0, 0, 1, 2, 3, 3, 2, 1), J)
  priors <- matrix(c(1, 2, 3, 3, 2, 1, 1, 1, 1, 2, 1, 5, 1, 4, 1), J)
  model <- .Call("corvath_model", links, priors, PACKAGE = "corvath")
  rng <- corvath:::chain_streams(3, 1)[[1L]]
  state <- .Call("corvath_chain_start", model, rng, NULL, PACKAGE = "corvath")
  list(J = J, I = I, links = links, priors = priors, model = model, rng = rng,
       state = state)
})

sweeps_call <- function(model = native_fixture$model, state = native_fixture$state,
                        nsweeps = 3, burnin = 0, thin = 1, keep_classes = TRUE,
                        keep_weights = TRUE,
                        counts = matrix(0L, native_fixture$J, native_fixture$I),
                        in_place = FALSE) {
  .Call("corvath_chain_sweeps", model, state, nsweeps, burnin, thin, keep_classes,
        keep_weights, counts, in_place, PACKAGE = "corvath")
}

with_state <- function(...) utils::modifyList(native_fixture$state, list(...))

test_that("damaged chain states and arguments give an R error, not a crash", {
  s <- native_fixture$state
  bad_states <- list(
    not_a_list = 1:5,
    empty = list(),
    class_missing = s[setdiff(names(s), "class")],
    class_double = with_state(class = as.double(s$class)),
    class_short = with_state(class = s$class[-1]),
    class_zero = with_state(class = replace(s$class, 2, 0L)),
    class_too_high = with_state(class = replace(s$class, 2, 4L)),
    class_na = with_state(class = replace(s$class, 2, NA_integer_)),
    moved_na = with_state(moved = replace(s$moved, 1, NA)),
    moved_integer = with_state(moved = as.integer(s$moved)),
    support_short = with_state(support = s$support[-1]),
    order_repeated = with_state(order = c(0L, 0L, 2L, 3L, 4L)),
    order_out_of_range = with_state(order = c(0L, 1L, 2L, 3L, 5L)),
    order_negative = with_state(order = c(-1L, 1L, 2L, 3L, 4L)),
    order_compact_wrong = with_state(order = 1:5),
    rng_short = with_state(rng = s$rng[-1]),
    rng_zero = with_state(rng = integer(8)),
    rng_double = with_state(rng = as.double(s$rng)),
    # A state of the stream before xoshiro256++: six L'Ecuyer-CMRG integers.
    rng_old_stream = with_state(rng = c(1280795612L, -169270483L, -442010614L,
                                        -603558397L, -222347416L, 1489374793L)),
    sweeps_negative = with_state(sweeps = -1),
    sweeps_fraction = with_state(sweeps = 0.5),
    sweeps_na = with_state(sweeps = NA_real_)
  )
  for (name in names(bad_states)) {
    expect_error(sweeps_call(state = bad_states[[name]]), class = "corvath_invalid_input",
                 info = name)
  }
  bad_calls <- list(
    model_not_pointer = list(model = "model"),
    model_unserialized = list(model = unserialize(serialize(native_fixture$model, NULL))),
    nsweeps_negative = list(nsweeps = -1),
    nsweeps_na = list(nsweeps = NA_real_),
    thin_zero = list(thin = 0),
    keep_na = list(keep_classes = NA),
    counts_short = list(counts = matrix(0L, 2, 5)),
    counts_double = list(counts = matrix(0, 3, 5)),
    in_place_na = list(in_place = NA)
  )
  for (name in names(bad_calls)) {
    expect_error(do.call(sweeps_call, bad_calls[[name]]), class = "corvath_invalid_input",
                 info = name)
  }
  expect_error(.Call("corvath_model", native_fixture$links, t(native_fixture$priors),
                     PACKAGE = "corvath"), class = "corvath_invalid_input")
  expect_error(.Call("corvath_chain_start", native_fixture$model, native_fixture$rng,
                     c(1L, 2L, 4L, 1L, 1L), PACKAGE = "corvath"),
               class = "corvath_invalid_input")
})

test_that("a call leaves its arguments as they were, unless counts are its own", {
  state <- native_fixture$state
  state_before <- serialize(state, NULL)
  counts <- matrix(0L, native_fixture$J, native_fixture$I)
  out <- sweeps_call(state = state, counts = counts)
  expect_identical(serialize(state, NULL), state_before)
  expect_identical(counts, matrix(0L, native_fixture$J, native_fixture$I))
  expect_identical(sum(out$counts), 3L * native_fixture$I)

  # Counts that R refers to from more than one place (as every matrix passed
  # through an R function is) are copied, never added to in place.
  again <- sweeps_call(state = out$state, counts = out$counts + 0L)
  mine <- out$counts + 0L
  shared <- mine + 0L
  in_place <- sweeps_call(state = out$state, counts = mine, in_place = TRUE)
  expect_identical(in_place$counts, again$counts)
  expect_identical(mine, shared)
  # A matrix that nothing else refers to is added to in place: the result is
  # the argument itself, with the counts a copying call returns.
  fresh <- .Call("corvath_chain_sweeps", native_fixture$model, out$state, 3, 0, 1, TRUE,
                 TRUE, out$counts + 0L, TRUE, PACKAGE = "corvath")
  expect_identical(fresh$counts, again$counts)
  # Counts that the sweeps of the call could push past the integer range are
  # refused before any sweep, and a failed call leaves them as they were.
  near_max <- replace(mine, 1L, .Machine$integer.max - 2L)
  kept <- near_max + 0L
  expect_error(sweeps_call(state = out$state, counts = near_max, in_place = TRUE),
               class = "corvath_invalid_input", regexp = "cannot overflow")
  expect_error(sweeps_call(state = out$state, counts = replace(mine, 1L, -1L)),
               class = "corvath_invalid_input", regexp = "cannot overflow")
  expect_identical(near_max, kept)
  expect_identical(sweeps_call(state = out$state, counts = replace(mine, 1L, 0L),
                               nsweeps = 0)$counts, replace(mine, 1L, 0L))
})

test_that("counts added in place equal a copying call's, however they are tallied", {
  # In place, the counts come from the class trace, from a trace of the call's
  # own (kept sweeps <= J) or from J x I increments (more kept sweeps).
  start <- sweeps_call(nsweeps = 2)
  cases <- expand.grid(keep_classes = c(TRUE, FALSE), nsweeps = c(2, 7, 0),
                       burnin = c(0, 3), thin = c(1, 2))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    copied <- sweeps_call(state = start$state, nsweeps = case$nsweeps,
                          burnin = case$burnin, thin = case$thin,
                          keep_classes = case$keep_classes, counts = start$counts)
    added <- .Call("corvath_chain_sweeps", native_fixture$model, start$state,
                   case$nsweeps, case$burnin, case$thin, case$keep_classes, FALSE,
                   start$counts + 0L, TRUE, PACKAGE = "corvath")
    expect_identical(added$counts, copied$counts, label = paste(case, collapse = " "))
    expect_identical(added$state, copied$state)
  }
})

test_that("sizes count the items of each class at every kept sweep, whatever is kept", {
  cases <- list(
    all_kept = list(J = 3L, I = 30L, nsweeps = 7, burnin = 0, thin = 1),
    thinned = list(J = 3L, I = 30L, nsweeps = 9, burnin = 2, thin = 3),
    none_kept = list(J = 3L, I = 30L, nsweeps = 4, burnin = 5, thin = 1),
    many_classes = list(J = 18L, I = 40L, nsweeps = 5, burnin = 1, thin = 2)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    inputs <- chain_inputs(case$I, case$J)
    model <- .Call("corvath_model", inputs$links, inputs$priors, PACKAGE = "corvath")
    state <- .Call("corvath_chain_start", model, corvath:::chain_streams(5, 1)[[1L]],
                   NULL, PACKAGE = "corvath")
    sweeps <- function(keep_classes, keep_weights) {
      .Call("corvath_chain_sweeps", model, state, case$nsweeps, case$burnin, case$thin,
            keep_classes, keep_weights, NULL, FALSE, PACKAGE = "corvath")
    }
    full <- sweeps(TRUE, TRUE)
    kept <- ncol(full$classes)
    expected <- matrix(vapply(seq_len(kept), function(k) {
      tabulate(full$classes[, k], nbins = case$J)
    }, integer(case$J)), case$J, kept)
    expect_identical(full$sizes, expected, label = name)
    expect_equal(colSums(full$sizes), rep(case$I, kept), label = name)
    for (keep in list(c(FALSE, FALSE), c(TRUE, FALSE), c(FALSE, TRUE))) {
      other <- sweeps(keep[1], keep[2])
      expect_identical(other$sizes, full$sizes, label = paste(name, toString(keep)))
      expect_identical(other$state, full$state, label = paste(name, toString(keep)))
    }
  }
})

test_that("a tally is added to in place, and a copy that anyone holds never changes", {
  J <- native_fixture$J
  I <- native_fixture$I
  zeros <- matrix(0L, J, I)
  tally_call <- function(state, tally, nsweeps = 3, keep_classes = TRUE) {
    .Call("corvath_chain_sweeps", native_fixture$model, state, nsweeps, 0, 1,
          keep_classes, FALSE, tally, FALSE, PACKAGE = "corvath")
  }
  tally <- corvath:::native_tally(c(J, I))
  expect_identical(tally$counts, zeros)
  first <- tally_call(native_fixture$state, tally)
  copied <- sweeps_call(counts = zeros, keep_weights = FALSE)
  expect_null(first$counts)
  expect_identical(first$state, copied$state)
  expect_identical(tally$counts, copied$counts)

  # Counts held elsewhere are copied, the copy taking their place in the tally,
  # whether the call counts from its class trace, a trace of its own (kept
  # sweeps <= J) or increments (more kept sweeps).
  for (case in list(c(3, 1), c(2, 0), c(7, 0))) {
    held <- tally$counts
    before <- held + 0L
    out <- tally_call(first$state, tally, nsweeps = case[1], keep_classes = case[2] == 1)
    expect_identical(held, before, label = toString(case))
    expect_identical(tally$counts, sweeps_call(state = first$state, nsweeps = case[1],
                                               counts = before)$counts,
                     label = toString(case))
    rm(held)
  }
  # A refused call leaves the tally's counts as they were.
  tally$counts <- replace(tally$counts, 1L, .Machine$integer.max - 1L)
  kept <- tally$counts + 0L
  expect_error(tally_call(first$state, tally), class = "corvath_invalid_input",
               regexp = "cannot overflow")
  expect_identical(tally$counts, kept)
  expect_error(tally_call(first$state, new.env()), class = "corvath_invalid_input")
})

test_that("counts added to a record's equal R's sum, and a held copy never changes", {
  a <- matrix(c(3L, 0L, 1L, 2L, 5L, 0L), 2)
  b <- matrix(c(1L, 4L, 0L, 2L, 0L, 7L), 2)
  # In place (nothing else refers to the record's counts) or into a new matrix
  # (a copy is held), the record gets the sum and the copy stays as it was.
  for (shared in c(FALSE, TRUE)) {
    rec <- new.env()
    rec$counts <- a + 0L
    if (shared) held <- rec$counts
    expect_true(corvath:::native_add_to_tally(rec, b), label = shared)
    expect_identical(rec$counts, a + b, label = shared)
    if (shared) expect_identical(held, a)
    expect_true(corvath:::native_add_to_tally(rec, b), label = shared)
    expect_identical(rec$counts, a + b + b, label = shared)
  }
  # What R's `+` must do (a sum past the integer range, an NA, other
  # attributes or shapes) is declined, with the counts left as they were.
  declined <- list(
    overflow = list(a = replace(a, 4L, .Machine$integer.max), b = b),
    na = list(a = a, b = replace(b, 5L, NA_integer_)),
    names = list(a = a, b = structure(b, dimnames = list(c("x", "y"), NULL))),
    shape = list(a = a, b = matrix(b, 3)),
    double = list(a = a, b = b + 0)
  )
  for (name in names(declined)) {
    for (shared in c(FALSE, TRUE)) {
      case <- declined[[name]]
      rec <- new.env()
      rec$counts <- case$a + 0L
      if (shared) held <- rec$counts
      expect_false(corvath:::native_add_to_tally(rec, case$b), label = name)
      expect_identical(rec$counts, case$a, label = name)
    }
  }
})

test_that("blocks written into a record's trace leave a held copy as it was", {
  for (type in c("integer", "double")) {
    block <- function(values) matrix(methods::as(values, type), 3L)
    rec <- new.env()
    corvath:::native_bind_unset_matrix(rec, "trace", type, 3L, 4L)
    expect_identical(dim(rec$trace), c(3L, 4L))
    expect_identical(typeof(rec$trace), type)
    corvath:::native_write_columns(rec, "trace", 0, block(1:6))
    held <- rec$trace
    before <- held[, 1:2]
    corvath:::native_write_columns(rec, "trace", 2, block(c(7:11, NA)))
    expect_identical(held[, 1:2], before, label = type)
    expect_identical(rec$trace, block(c(1:11, NA)), label = type)
    # Blocks that do not fit, or are of another type, are refused.
    for (bad in list(block(1:9), matrix(1:4, 2L), matrix(as.complex(1:3), 3L))) {
      expect_error(corvath:::native_write_columns(rec, "trace", 3, bad),
                   class = "corvath_invalid_input", label = type)
    }
    expect_identical(rec$trace, block(c(1:11, NA)), label = type)
  }
})

test_that("a chain's sweeps give their own time apart from the call's", {
  elapsed <- system.time(out <- sweeps_call(nsweeps = 200))[["elapsed"]]
  swept <- attr(out, "sweep_seconds")
  expect_type(swept, "double")
  expect_length(swept, 1L)
  expect_true(is.finite(swept) && swept >= 0 && swept <= elapsed + 0.01)
})
