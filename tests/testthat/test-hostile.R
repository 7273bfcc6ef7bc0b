# Generated calls with hostile arguments: every R type in every position,
# missing and non-finite values, empty vectors and matrices, mismatched shapes
# and dimensions too large to allocate. Each call must either return a valid
# twelve-element list or end with an R error; it must never write into the
# caller's objects, must load and save R's generator exactly once, and must
# leave the process fit for a correct call. Calls are seeded: call k is made
# from set.seed(hostile_seed + k), so any report can be replayed alone.

hostile_seed <- 52000L
# Fewer calls can be asked for where each call is slow (under valgrind).
hostile_calls <- as.integer(Sys.getenv("CORVATH_HOSTILE_CALLS", "3000"))

# The classes a failure of the library itself may carry first.
library_error_classes <- c(
  "Rcpp::not_compatible", "Rcpp::not_a_matrix", "Rcpp::index_out_of_bounds",
  "std::logic_error", "std::bad_alloc", "corvath_invalid_input", "corvath_sampling_error"
)
# Warnings R's own coercion may give on the way in.
allowed_warnings <- c("imaginary parts discarded in coercion",
                      "NAs introduced by coercion to integer range")

# Objects of every type, fixed for the whole run.
hostile_pool <- function() {
  env <- new.env()
  assign("x", 1, envir = env)
  list(
    NULL, TRUE, NA, c(TRUE, FALSE, NA), logical(0),
    1L, 3L, -1L, NA_integer_, .Machine$integer.max, integer(0), 1:5, 5:1,
    0, 1, 2.9, -0.5, -2.5, NA_real_, NaN, Inf, -Inf, 1e300, 2^31, 2^40, numeric(0),
    c(1, NaN, Inf, -Inf, NA), as.double(1:5),
    1 + 2i, complex(0), complex(real = 1:3, imaginary = 0), NA_complex_,
    as.raw(3), raw(0), as.raw(0:4),
    "5", character(0), NA_character_, letters[1:5],
    list(), list(5), as.list(1:5), list(NULL, "a", 1),
    sum, function(x) x, quote(x), quote(f(x)), env, emptyenv(),
    factor(c("a", "b", "a")), factor(character(0)),
    data.frame(a = 1:3, b = 1:3, c = 1:3), data.frame(), data.frame(a = numeric(0)),
    matrix(1, 3, 3), matrix(1:9, 3), matrix(c(TRUE, FALSE, NA), 3, 5),
    matrix(1 + 0i, 3, 5), matrix(as.raw(1), 3, 3), matrix("1", 3, 3),
    matrix(as.list(1:9), 3), matrix(NA, 3, 5), matrix(NaN, 3, 3), matrix(Inf, 3, 5),
    matrix(-1, 3, 5), matrix(0, 3, 5), matrix(1e308, 3, 5),
    matrix(numeric(0), 0, 3), matrix(numeric(0), 3, 0), matrix(numeric(0), 0, 0),
    matrix(integer(0), 0, 5), matrix(logical(0), 5, 0), matrix(character(0), 0, 0),
    array(1, c(3, 3, 1)), array(1, 3), array(1:15, c(3, 5)),
    compact_giants$huge, compact_giants$half_huge
  )
}

# A value that fits the position for the given sizes, of a convertible type,
# with sizes and contents that are sometimes off.
plausible_value <- function(position, I, J, exact) {
  near <- function(n) if (exact) n else max(0L, n + sample(c(0L, -1L, 1L), 1))
  entries <- function(n) {
    kind <- if (exact) "unif"
            else sample(c("unif", "int", "zero", "negative", "special"), 1)
    switch(kind,
      unif = stats::runif(n),
      int = as.double(sample(0:3, n, replace = TRUE)),
      zero = rep(0, n),
      negative = stats::runif(n, -1, 1),
      special = sample(c(1, 0, -1, NaN, NA, Inf, -Inf, 1e308, 5e-324), n, replace = TRUE)
    )
  }
  retype <- function(x) {
    switch(sample(c("double", "double", "integer", "logical", "complex", "raw"), 1),
      double = x,
      integer = {
        y <- suppressWarnings(as.integer(x))
        dim(y) <- dim(x)
        y
      },
      logical = {
        y <- x != 0
        dim(y) <- dim(x)
        y
      },
      complex = {
        y <- as.complex(x)
        dim(y) <- dim(x)
        y
      },
      raw = {
        y <- as.raw(pmin(pmax(suppressWarnings(as.integer(x)), 0L), 255L, na.rm = TRUE))
        dim(y) <- dim(x)
        y
      }
    )
  }
  switch(position,
    items = retype(entries(I)),
    classes = retype(entries(J)),
    nsweeps = sample(list(0, 1, 2, 3, 2L, 2.9, TRUE, FALSE, as.raw(2), 1 + 0i), 1)[[1]],
    links = {
      rows <- near(J)
      cols <- near(J)
      retype(matrix(entries(rows * cols), rows, cols))
    },
    priors = {
      rows <- near(J) + sample(c(0L, 0L, 2L), 1)
      cols <- near(I)
      scale <- if (exact) 1 else sample(c(1, 0, -1), 1)
      retype(matrix(stats::runif(rows * cols) * scale, rows, cols))
    }
  )
}

# The five arguments of one call: each is an object of the pool, or else
# plausible for the call's sizes, exactly right or a little off. A third of the
# calls take nothing from the pool, so that many run the sweeps.
hostile_args <- function(pool) {
  I <- sample(0:6, 1)
  J <- sample(0:4, 1)
  hostility <- if (stats::runif(1) < 1 / 3) 0 else stats::runif(1)
  positions <- c("items", "classes", "nsweeps", "links", "priors")
  args <- lapply(positions, function(position) {
    if (stats::runif(1) < hostility) pool[[sample(length(pool), 1)]]
    else plausible_value(position, I, J, exact = stats::runif(1) < 0.7)
  })
  names(args) <- positions
  args
}

# A copy that shares no memory with `x`: serialization rebuilds every vector.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# Whether `x` still holds what `copy` was made from. Equal serializations
# settle it without reading the values, which for the compact giants would
# mean expanding them; otherwise the values are compared.
same_object <- function(x, copy) {
  if (identical(serialize(x, NULL), serialize(copy, NULL))) return(TRUE)
  if (is.environment(x)) {
    return(identical(sort(ls(x, all.names = TRUE)), sort(ls(copy, all.names = TRUE))) &&
      identical(mget(ls(x, all.names = TRUE), envir = x),
                mget(ls(copy, all.names = TRUE), envir = copy)))
  }
  identical(x, copy, ignore.environment = TRUE)
}

# What a valid list must hold, as a list of the properties that fail (empty
# when the list is valid).
result_problems <- function(result, args) {
  names_wanted <- c("beta", "l2", "z", "oldval", "pos", "limite", "n", "betaM", "betaP",
                    "Prob", "prob_table", "class_table")
  if (!is.list(result) || !identical(names(result), names_wanted)) return("not the list")
  I <- length(args$items)
  J <- length(args$classes)
  sweeps <- suppressWarnings(as.integer(args$nsweeps))
  problems <- character(0)
  check <- function(ok, what) if (!isTRUE(ok)) problems <<- c(problems, what)
  check(identical(dim(result$z), c(J, I)) && identical(dim(result$beta), c(J, I)), "z/beta dim")
  check(all(colSums(result$z) == 1) && all(result$z %in% c(0, 1)), "z one-hot")
  for (name in c("betaM", "betaP", "Prob")) {
    check(identical(dim(result[[name]]), c(J, 1L)), paste(name, "dim"))
  }
  for (name in c("prob_table", "class_table")) {
    check(identical(dim(result[[name]]), c(I, sweeps)), paste(name, "dim"))
    check(typeof(result[[name]]) == "double", paste(name, "type"))
  }
  check(identical(sort(result$limite), as.double(seq_len(I) - 1)), "limite permutation")
  for (name in c("l2", "oldval", "pos")) {
    check(is.integer(result[[name]]) && length(result[[name]]) == 1, paste(name, "scalar"))
  }
  if (sweeps > 0) {
    check(all(result$class_table %in% seq_len(J)), "class_table classes")
    check(result$l2 %in% (seq_len(I) - 1L), "l2 range")
    check(result$pos %in% seq_len(J), "pos range")
    check(result$oldval %in% (seq_len(J) - 1L), "oldval range")
    # The last class drawn for every item is its class in z.
    last <- result$class_table[, sweeps]
    check(identical(as.double(apply(result$z, 2, which.max)), last), "z matches last sweep")
  } else {
    check(all(result$class_table == 0) && all(result$prob_table == 0), "tables zero")
  }
  problems
}

# Runs one call with .Random.seed behind an active binding, so that every
# read and write of it is counted. Returns the value or the condition, the
# console text, the warnings, the counts and the saved generator state.
observed_call <- function(args, r_seed) {
  warnings <- character(0)
  value <- NULL
  console <- character(0)
  run <- with_seed_counter(r_seed = r_seed, {
    console <- utils::capture.output(
      value <- tryCatch(
        withCallingHandlers(
          call_corvath(args),
          warning = function(w) {
            warnings <<- c(warnings, conditionMessage(w))
            invokeRestart("muffleWarning")
          }
        ),
        error = identity
      ),
      type = "output"
    )
  })
  list(value = value, console = paste(console, collapse = "\n"), warnings = warnings,
       counts = run$counts, seed = run$seed)
}

# The problems of one observed call, given the arguments and their copies.
call_problems <- function(run, args, copies, r_seed) {
  problems <- character(0)
  add <- function(what) problems <<- c(problems, what)
  if (!identical(run$counts, c(reads = 1, writes = 1))) {
    add(sprintf("generator read %g and written %g times", run$counts[[1]], run$counts[[2]]))
  }
  for (name in names(args)) {
    if (!same_object(args[[name]], copies[[name]])) add(paste(name, "was changed"))
  }
  unexpected <- setdiff(run$warnings, allowed_warnings)
  if (length(unexpected) > 0) add(paste("warning:", unexpected[1]))
  value <- run$value
  if (inherits(value, "error")) {
    if (inherits(value, "C++Error")) {
      if (!identical(class(value), c(class(value)[1], "C++Error", "error", "condition")) ||
          !(class(value)[1] %in% library_error_classes)) {
        add(paste("condition class", paste(class(value), collapse = "/")))
      }
      dense <- class(value)[1] %in% c("std::logic_error", "std::bad_alloc")
      if (!dense && run$console != "") add(paste("console text:", run$console))
      if (dense && !startsWith(run$console, "\nerror: ")) add("no console text")
    } else if (!grepl("cannot allocate|vector memory exhausted", conditionMessage(value))) {
      add(paste("R error:", conditionMessage(value)))
    }
  } else {
    problems <- c(problems, result_problems(value, args))
    if (length(problems) == 0) {
      # Exactly one uniform per visit was drawn and saved.
      set.seed(r_seed)
      stats::runif(length(args$items) * suppressWarnings(as.integer(args$nsweeps)))
      if (!identical(run$seed, .Random.seed)) add("generator not advanced by one draw per visit")
    }
  }
  if (run$console != "" && !inherits(value, "error")) add("console text on success")
  problems
}

# The memory the hostile objects may claim from R: enough for every ordinary
# call, too little to expand the compact giants into real vectors.
with_vector_limit <- function(code) {
  old <- mem.maxVSize()
  mem.maxVSize(sum(gc()[2, 2]) + 2048)
  on.exit(mem.maxVSize(old))
  force(code)
}

test_that("thousands of hostile calls return a valid list or an R error, harmlessly", {
  skip_on_cran()
  skip_if_no_rand_helper()
  reference_call <- function() {
    seed_rand(42)
    set.seed(7)
    call_corvath(valid_args(nsweeps = 3))
  }
  before <- reference_call()
  pool <- hostile_pool()
  reports <- character(0)
  outcomes <- c(list = 0, library_error = 0, r_error = 0)
  with_vector_limit({
    for (k in seq_len(hostile_calls)) {
      set.seed(hostile_seed + k)
      args <- hostile_args(pool)
      copies <- lapply(args, deep_copy)
      run <- observed_call(args, r_seed = k)
      problems <- call_problems(run, args, copies, r_seed = k)
      kind <- if (!inherits(run$value, "error")) "list"
              else if (inherits(run$value, "C++Error")) "library_error" else "r_error"
      outcomes[[kind]] <- outcomes[[kind]] + 1
      if (length(problems) > 0) {
        reports <- c(reports, sprintf("call %d: %s", k, paste(problems, collapse = "; ")))
      }
      # A correct call in between sees a library in its normal state.
      if (k %% 500 == 0) {
        ok <- observed_call(valid_args(), r_seed = k)
        problems <- call_problems(ok, valid_args(), valid_args(), r_seed = k)
        if (inherits(ok$value, "error")) problems <- c(problems, conditionMessage(ok$value))
        if (length(problems) > 0) {
          reports <- c(reports, sprintf("correct call after call %d: %s", k,
                                        paste(problems, collapse = "; ")))
        }
      }
    }
  })
  expect_identical(head(reports, 20), character(0))
  # The generated calls reach every outcome, not only early argument errors
  # (R's own errors are rare: a shortened run may draw none).
  if (hostile_calls >= 1000) {
    expect_true(all(outcomes > 0), label = paste(names(outcomes), outcomes, collapse = ", "))
  }
  expect_gt(outcomes[["list"]], hostile_calls / 10)
  expect_identical(reference_call(), before)
})

test_that("large vectors, allocated on their own, are read and written in range", {
  # Vectors of this size do not come from R's small-vector pools, so memory
  # checkers see any access past their ends.
  big <- 100000L
  cases <- list(
    list("many items", list(items = seq_len(big), classes = 1:2, nsweeps = 2,
                            links = matrix(1, 2, 2), priors = matrix(1, 2, big)), NULL),
    list("priors one column short", list(items = seq_len(big), classes = 1:2, nsweeps = 1,
                                         links = matrix(1, 2, 2), priors = matrix(1, 2, big - 1)),
         "Rcpp::index_out_of_bounds"),
    list("priors one row short", list(items = seq_len(big), classes = 1:3, nsweeps = 1,
                                      links = matrix(1, 3, 3), priors = matrix(1, 2, big)),
         "Rcpp::index_out_of_bounds"),
    list("many prior rows", list(items = 1:3, classes = 1:2, nsweeps = 2,
                                 links = matrix(1, 2, 2), priors = matrix(1, big, 3)), NULL),
    list("many classes, links one column", list(items = 1:5, classes = seq_len(big),
                                                nsweeps = 1, links = matrix(1, big, 1),
                                                priors = matrix(1, big, 5)),
         "std::logic_error"),
    list("many classes, links too few rows", list(items = 1:5, classes = seq_len(big),
                                                  nsweeps = 1, links = matrix(1, 3, 3),
                                                  priors = matrix(1, big, 5)),
         "std::logic_error"),
    list("long trace tables", list(items = 1:2, classes = 1:2, nsweeps = big,
                                   links = matrix(1, 2, 2), priors = matrix(1, 2, 2)), NULL)
  )
  for (case in cases) {
    args <- case[[2]]
    copies <- lapply(args, deep_copy)
    run <- observed_call(args, r_seed = 3)
    problems <- call_problems(run, args, copies, r_seed = 3)
    expect_identical(problems, character(0), label = case[[1]])
    if (is.null(case[[3]])) {
      expect_type(run$value, "list")
    } else {
      expect_identical(class(run$value)[1], case[[3]], label = case[[1]])
    }
  }
})
