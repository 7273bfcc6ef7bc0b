# The registry of calls that must fail, and of calls that must succeed, read by
# the argument, generator, R-error, reference and soak tests and by
# tools/gctorture.R. Each failure case gives its arguments, the condition's
# class chain, its message, the console text of the failure, any warning R's
# coercion gives on the way, and, where the case needs one, a setup that
# changes the session and returns the function that undoes it.
#
# The cases are made for a fixture of I items and J classes (fixture()), so
# that the soak test can run them all with dense matrices large enough for a
# leak to show.

# Matrices of 2^32 values and a vector of 2^31 with no memory behind them:
# compact sequences, given a "dim" here at top level where code is not byte
# compiled (compiled code duplicates the sequence on `dim<-`, expanding it).
compact_giants <- local({
  huge <- seq_len(2^32)
  dim(huge) <- c(65536L, 65536L)
  half_huge <- seq_len(2^31)
  dim(half_huge) <- c(65536L, 32768L)
  list(huge = huge, half_huge = half_huge, long = seq_len(2^31))
})

# Valid arguments for I items and J classes, and `with()` to replace any of
# them. The default is the small call of valid_args(); larger fixtures have
# links of distinct values below 1 and equal priors.
fixture <- function(I = 5L, J = 3L) {
  if (I == 5L && J == 3L) return(list(I = I, J = J, with = valid_args))
  ok <- list(items = seq_len(I), classes = seq_len(J), nsweeps = 2,
             links = matrix(seq_len(J * J) / (J * J), J, J), priors = matrix(1, J, I))
  list(I = I, J = J, with = function(...) utils::modifyList(ok, list(...), keep.null = TRUE))
}

# Setups: each changes the session and returns its undo.
setup_warn_as_error <- function() {
  old <- options(warn = 2)
  function() options(old)
}
# Less vector memory than trace tables of 2^27 cells need. R does not set the
# limit below the vector heap it already holds (the collection trigger), and
# says nothing when asked to, so the limit is at least that.
setup_vector_limit <- function() {
  old <- mem.maxVSize()
  held <- gc()
  mem.maxVSize(max(held[2, 2] + 64, held[2, 4] + 1))
  function() mem.maxVSize(old)
}
# .Random.seed of the wrong type, with the warning about it made an error.
setup_unreadable_seed <- function() {
  old <- options(warn = 2)
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = globalenv())
  assign(".Random.seed", "not a seed", envir = globalenv())
  function() {
    options(old)
    rm(".Random.seed", envir = globalenv())
    if (had_seed) assign(".Random.seed", saved, envir = globalenv())
  }
}
# .Random.seed that can be read but not written.
setup_unwritable_seed <- function() {
  set.seed(3)
  seed <- get(".Random.seed", envir = globalenv())
  rm(".Random.seed", envir = globalenv())
  makeActiveBinding(".Random.seed", function(value) {
    if (missing(value)) seed else stop("the seed is read-only")
  }, globalenv())
  function() {
    rm(".Random.seed", envir = globalenv())
    assign(".Random.seed", seed, envir = globalenv())
  }
}

r_error_classes <- c("simpleError", "error", "condition")

# One failure case. `message` is the exact message, or NULL when `pattern`
# (a regular expression) is given instead because the message names an item
# that depends on rand(); `rand_seed` is then a rand() seed that gives this
# failure. `model`: the plain R model in helper-reference.R covers the case.
# `seed_access`: the case leaves .Random.seed an ordinary variable, so its
# reads and writes can be counted. `child`: the case runs only in a child
# process (see helper-child.R). `calls`: how often the soak test makes it.
failure <- function(class, message, args = NULL, console = "", warning = NULL,
                    setup = NULL, model = FALSE, pattern = NULL, rand_seed = NULL,
                    seed_access = TRUE, child = FALSE, calls = NULL) {
  list(class = class, message = message, args = args, console = console,
       warning = warning, setup = setup, model = model, pattern = pattern,
       rand_seed = rand_seed, seed_access = seed_access, child = child, calls = calls)
}

# The console text of a failed dense-matrix check: the message between blank
# lines.
dense_console <- function(message) paste0("\nerror: ", message, "\n")

cpp_classes <- function(first) c(first, "C++Error", "error", "condition")

failure_cases <- function(fx = fixture()) {
  I <- fx$I
  J <- fx$J
  with <- fx$with
  square <- function(J, v = 1) matrix(v, J, J)
  not_compatible <- function(args, message) {
    failure(cpp_classes("Rcpp::not_compatible"), message, args)
  }
  not_a_matrix <- function(args) failure(cpp_classes("Rcpp::not_a_matrix"), "not a matrix", args)
  out_of_bounds <- function(args, model = TRUE) {
    failure(cpp_classes("Rcpp::index_out_of_bounds"), "index out of bounds", args, model = model)
  }
  invalid <- function(args, message, ...) {
    failure(cpp_classes("corvath_invalid_input"), message, args, ...)
  }
  sampling <- function(args, message, ...) {
    failure(cpp_classes("corvath_sampling_error"), message, args, model = TRUE, ...)
  }
  dense <- function(args, text) {
    failure(cpp_classes("std::logic_error"), "", args, console = dense_console(text))
  }
  no_sweep_count <- paste("nsweeps must be a non-negative whole number, not NA or",
                          "outside the integer range")
  no_draw <- function(reason) {
    paste("no class can be drawn for item 1 in sweep 1:", reason)
  }
  dense_product <- sprintf("matrix multiplication: incompatible matrix dimensions: %dx%d and %dx%d",
                           J, J + 1L, J, I)

  list(
    # Arguments R cannot convert, in the order they are converted.
    "items NULL" = not_compatible(with(items = NULL), "not compatible with REALSXP"),
    "items character" = not_compatible(with(items = letters[seq_len(I) %% 26 + 1]),
                                       "not compatible with REALSXP"),
    "items list" = not_compatible(with(items = as.list(seq_len(I))),
                                  "not compatible with REALSXP"),
    "items function" = not_compatible(with(items = sum), "not compatible with REALSXP"),
    "classes character" = not_compatible(with(classes = rep("a", J)),
                                         "not compatible with REALSXP"),
    "nsweeps of length 2" = not_compatible(with(nsweeps = c(5, 6)), "expecting a single value"),
    "nsweeps empty" = not_compatible(with(nsweeps = integer(0)), "expecting a single value"),
    "nsweeps NULL" = not_compatible(with(nsweeps = NULL), "expecting a single value"),
    "nsweeps character" = not_compatible(with(nsweeps = "5"), "not compatible with INTSXP"),
    "nsweeps list" = not_compatible(with(nsweeps = list(5)), "not compatible with INTSXP"),
    "links plain vector" = not_a_matrix(with(links = as.double(seq_len(J * J)))),
    "links three-way array" = not_a_matrix(with(links = array(1, c(J, J, 1)))),
    "links data frame" = not_a_matrix(with(links = as.data.frame(square(J)))),
    "links character matrix" = not_compatible(with(links = square(J, "1")),
                                              "not compatible with REALSXP"),
    "links list matrix" = not_compatible(with(links = matrix(as.list(seq_len(J * J)), J)),
                                         "not compatible with REALSXP"),
    "priors character vector" = not_compatible(with(priors = letters),
                                               "not compatible with REALSXP"),
    "priors character matrix" = not_compatible(with(priors = matrix("1", J, I)),
                                               "not compatible with REALSXP"),
    "priors plain vector" = not_a_matrix(with(priors = rep(1, J * I))),
    "priors data frame" = not_compatible(with(priors = as.data.frame(matrix(1, J, I))),
                                         "not compatible with REALSXP"),
    "items and priors both wrong" = not_compatible(with(items = NULL, priors = "x"),
                                                   "not compatible with REALSXP"),
    "links before priors" = not_a_matrix(with(links = seq_len(J * J), priors = "x")),

    # Counts that cannot be used.
    "items longer than an int can count (compact, never expanded)" = invalid(
      with(items = compact_giants$long),
      "items has 2147483648 entries; at most 2147483647 are supported"),
    "no classes" = invalid(with(classes = numeric(0), links = matrix(0, 0, 2)),
                           "there must be at least one class, but classes is empty"),
    "nsweeps negative" = invalid(with(nsweeps = -1),
                                 "nsweeps must be a non-negative whole number, not -1",
                                 model = TRUE),
    "nsweeps -2.5 truncates to -2" = invalid(with(nsweeps = -2.5),
                                             "nsweeps must be a non-negative whole number, not -2",
                                             model = TRUE),
    "nsweeps NA" = invalid(with(nsweeps = NA), no_sweep_count, model = TRUE),
    "nsweeps NA_integer_" = invalid(with(nsweeps = NA_integer_), no_sweep_count, model = TRUE),
    "nsweeps NA_real_" = invalid(with(nsweeps = NA_real_), no_sweep_count, model = TRUE),
    "nsweeps beyond the integer range" = invalid(
      with(nsweeps = 1e10), no_sweep_count, model = TRUE,
      warning = "NAs introduced by coercion to integer range"),
    "trace tables too large" = invalid(
      with(nsweeps = .Machine$integer.max),
      sprintf(paste("the trace tables would need %.0f cells (items x nsweeps);",
                    "at most 2147483647 are supported"), I * 2147483647),
      model = TRUE),
    "trace tables one cell too large" = invalid(
      list(items = 1:2, classes = 1:2, nsweeps = 2^30, links = square(2),
           priors = matrix(1, 2, 2)),
      paste("the trace tables would need 2147483648 cells (items x nsweeps);",
            "at most 2147483647 are supported"),
      model = TRUE),
    # A bad count of sweeps is found where the trace tables are made: the
    # failures of the arguments and shapes before it come first.
    "nsweeps negative with links not a matrix" = not_a_matrix(
      with(nsweeps = -1, links = seq_len(J * J))),
    "nsweeps NA with priors not a matrix" = not_a_matrix(
      with(nsweeps = NA, priors = seq_len(J * I))),

    # Shapes the sampler reaches only at a visit; zero sums are reported only
    # after the visit's own index checks.
    "priors with fewer columns than items" = out_of_bounds(with(priors = matrix(1, J, I - 1))),
    "priors with fewer rows than classes" = out_of_bounds(with(priors = matrix(1, J - 1, I))),
    "priors without rows" = out_of_bounds(with(priors = matrix(0, 0, I)), model = FALSE),
    "zero priors with fewer rows than classes" = out_of_bounds(with(priors = matrix(0, J - 1, I))),
    "zero priors for an item without a column" = out_of_bounds(
      with(priors = cbind(matrix(1, J, I - 1), 0)[, seq_len(I - 1)])),

    # Dense-matrix checks: the text goes to the console, the message is empty.
    "no items" = dense(with(items = numeric(0)), "Mat::col(): index out of bounds"),
    "links without columns" = dense(with(links = matrix(0, J, 0)),
                                    "Mat::col(): index out of bounds"),
    "links with J + 1 rows" = dense(
      with(links = matrix(1, J + 1, J)),
      sprintf("copy into submatrix: incompatible matrix dimensions: %dx1 and %dx1", J + 1L, J)),
    "links with J + 1 columns" = dense(with(links = matrix(1, J, J + 1)), dense_product),
    "no items and a negative nsweeps" = dense(with(items = numeric(0), nsweeps = -1),
                                              "Mat::col(): index out of bounds"),
    "links with J + 1 columns and a negative nsweeps" = dense(
      with(links = matrix(1, J, J + 1), nsweeps = -1), dense_product),
    "links too large for the dense matrix" = dense(with(links = compact_giants$huge),
                                                   "Mat::init(): requested size is too large"),
    "links that cannot get their memory" = failure(
      cpp_classes("std::bad_alloc"), "std::bad_alloc",
      console = dense_console("Mat::init(): out of memory"), child = TRUE),

    # Failures of the sweeps themselves.
    "prior weights that are all zero" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 1, links = square(2), priors = matrix(0, 2, 1)),
      "the prior weights of item 1 sum to zero in sweep 1"),
    "zero prior column of one item" = sampling(
      with(priors = cbind(matrix(1, J, I - 1), 0)),
      sprintf("the prior weights of item %d sum to zero in sweep 1", I)),
    "NaN prior weight" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
           priors = matrix(c(NaN, 1), 2, 1)),
      no_draw("a class weight is NaN")),
    "NA prior weight" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 2, links = square(2),
           priors = matrix(c(1, NA), 2, 1)),
      no_draw("a class weight is NaN")),
    "NaN priors everywhere" = sampling(
      with(priors = matrix(NaN, J, I)), NULL,
      pattern = "^no class can be drawn for item [0-9]+ in sweep 1: a class weight is NaN$",
      rand_seed = 1),
    "class weights all zero" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
           priors = matrix(c(0, 0, 1), 3, 1)),
      no_draw("the class weights are all zero")),
    "class weights with a negative sum" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
           priors = matrix(c(-1, 0, 2), 3, 1)),
      no_draw("the class weights sum to -0.5, not to a positive finite number")),
    # The prior column cancels to 1e-10, so n is (-Inf, -Inf, ...).
    "class weights summing to -Inf" = sampling(
      list(items = 1, classes = 1:2, nsweeps = 1, links = square(2),
           priors = matrix(c(-1e300, -1e300, 2e300, 1e-10), 4, 1)),
      no_draw("the class weights sum to -Inf, not to a positive finite number")),
    # n is (-Inf, Inf, 1): no weight is NaN, but their sum is.
    "class weights summing to NaN" = sampling(
      list(items = 1, classes = 1:3, nsweeps = 1, links = square(3),
           priors = matrix(c(-1e300, 1e300, 1e-300), 3, 1)),
      no_draw("the class weights sum to NaN, not to a positive finite number")),
    "infinite link weight" = sampling(
      list(items = 1:4, classes = 1:3, nsweeps = 2, links = cbind(0, c(1, Inf, 1), 1),
           priors = matrix(1, 3, 4)),
      NULL, pattern = "^no class can be drawn for item [0-9]+ in sweep 1: a class weight is NaN$",
      rand_seed = 11),
    # An item whose other items hold exactly one in class 1 sees betaM = (-3, 1),
    # so betaM + 1 sums to zero.
    "link term summing to zero" = sampling(
      list(items = 1:3, classes = 1:2, nsweeps = 3, links = cbind(0, c(-3, 1)),
           priors = matrix(1, 2, 3)),
      NULL, pattern = "^the link term of item [0-9]+ sums to zero in sweep [0-9]+$",
      rand_seed = 11),
    "prior weights cancelling to zero" = sampling(
      list(items = 1:4, classes = 1:2, nsweeps = 1, links = square(2),
           priors = cbind(1, 2, c(0.25, -0.25), 3)),
      "the prior weights of item 3 sum to zero in sweep 1"),
    "negative class weights of one item" = sampling(
      list(items = 1:3, classes = 1:2, nsweeps = 2, links = square(2),
           priors = cbind(1, 1, c(-1, 0, 2))),
      NULL, pattern = "^no class can be drawn for item 3 in sweep 1: the class weights sum to -",
      rand_seed = 1),

    # R's own errors inside the call. R runs a full collection (some 50 ms)
    # before it refuses memory, so the soak test makes that call less often.
    "warning made an error" = failure(
      r_error_classes, "(converted from warning) imaginary parts discarded in coercion",
      with(classes = complex(real = seq_len(J), imaginary = 1)), setup = setup_warn_as_error),
    "trace tables refused by R" = failure(
      r_error_classes, NULL, with(nsweeps = ceiling(2^27 / I)),
      pattern = "^vector memory (exhausted|limit of .* reached)", setup = setup_vector_limit,
      calls = 150L),
    # Faults in R's generator state: loading it fails, saving it fails.
    "unreadable .Random.seed" = failure(
      r_error_classes,
      paste("(converted from warning) '.Random.seed' is not an integer vector but of",
            "type 'character', so ignored"),
      with(), setup = setup_unreadable_seed, seed_access = FALSE),
    "unwritable .Random.seed" = failure(
      r_error_classes, "the seed is read-only", with(), setup = setup_unwritable_seed,
      seed_access = FALSE)
  )
}

# Calls that must return the list, for the same fixture.
success_cases <- function(fx = fixture()) {
  I <- fx$I
  J <- fx$J
  with <- fx$with
  list(
    "success" = with(),
    "no sweep" = with(nsweeps = 0),
    "integer types" = with(items = seq_len(I), classes = seq_len(J), nsweeps = 2L,
                           links = matrix(seq_len(J * J), J), priors = matrix(seq_len(J * I), J)),
    "coerced types" = with(items = as.raw(seq_len(I) %% 256), classes = complex(real = seq_len(J)),
                           nsweeps = TRUE, priors = matrix(TRUE, J, I)),
    "extra prior rows" = with(priors = matrix(1, J + 2, I)),
    "non-finite links" = with(links = cbind(0, matrix(c(1, Inf, rep(1, J - 2)), J, J - 1)),
                              nsweeps = 0),
    # Twelve classes and items: the columns of the list are then vectors of
    # the size class of its names, so a freed names vector would be reused.
    "twelve" = list(items = 1:12, classes = 1:12, nsweeps = 2, links = matrix((1:144) / 144, 12),
                    priors = matrix(1, 12, 12)),
    "one item, one class" = list(items = 1, classes = 1, nsweeps = 3, links = matrix(1),
                                 priors = matrix(1))
  )
}

# Runs one case (a failure case, or a list of arguments) with its setup, and
# returns what R received: `value` (the list, or NULL), `condition` (or NULL),
# the console text and the warnings that were not expected. Under `torture`,
# the call itself runs under gctorture(TRUE).
run_case <- function(case, torture = FALSE) {
  if (!"args" %in% names(case)) case <- list(args = case)
  undo <- if (is.null(case$setup)) function() NULL else case$setup()
  on.exit(undo())
  warnings <- character(0)
  value <- NULL
  condition <- NULL
  call <- function() {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    call_corvath(case$args)
  }
  # A warning that options(warn = 2) makes an error must reach R's handling.
  if (getOption("warn") < 2) {
    plain_call <- call
    call <- function() {
      withCallingHandlers(plain_call(), warning = function(w) {
        message <- conditionMessage(w)
        if (!identical(message, case$warning)) warnings <<- c(warnings, message)
        invokeRestart("muffleWarning")
      })
    }
  }
  console <- utils::capture.output(
    condition <- tryCatch({
      value <- call()
      NULL
    }, error = identity),
    type = "output"
  )
  list(value = value, condition = condition, console = paste(console, collapse = "\n"),
       warnings = warnings)
}

# What differs between a run of a failure case and what the case expects.
case_problems <- function(case, got) {
  problems <- character(0)
  if (is.null(got$condition)) return("the call returned instead of failing")
  if (!identical(class(got$condition), case$class)) {
    problems <- c(problems, paste("class", paste(class(got$condition), collapse = "/")))
  }
  message <- conditionMessage(got$condition)
  if (!is.null(case$message) && !identical(message, case$message)) {
    problems <- c(problems, paste("message", encodeString(message, quote = "\"")))
  }
  if (!is.null(case$pattern) && !grepl(case$pattern, message)) {
    problems <- c(problems, paste("message", encodeString(message, quote = "\"")))
  }
  if (!identical(got$console, case$console)) {
    problems <- c(problems, paste("console", encodeString(got$console, quote = "\"")))
  }
  if (length(got$warnings) > 0) problems <- c(problems, paste("warning:", got$warnings))
  problems
}
