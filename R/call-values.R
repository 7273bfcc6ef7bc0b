# A run's call as it is kept in the fit and its checkpoints. A call made
# through do.call() holds the values themselves in place of the expressions
# that named them (a priors matrix of millions of cells, a fit); deparsing
# such a call into a checkpoint and parsing it back costs far more than the
# run's own bookkeeping. Each such value is kept as a short placeholder that
# says what it was: a symbol such as `<double 8 x 200000 matrix>`.

# The call with every value that is not a short plain vector replaced by its
# placeholder; expressions and names are kept as they are. A function standing
# as the call's head (do.call() of the function itself) becomes `name`.
compact_call <- function(call, name = "corvath_run") {
  if (!is.call(call)) return(call)
  if (is.function(call[[1L]])) call[[1L]] <- as.name(name)
  if (length(call) < 2L) return(call)
  for (i in seq_along(call)[-1L]) {
    arg <- call[[i]]
    if (is_bulky_value(arg)) call[[i]] <- as.name(value_placeholder(arg))
  }
  call
}

# Language (names, calls) is what the caller wrote; a short vector without
# attributes other than names (a number of sweeps, a seed, a `keep`) deparses
# to what could have been typed.
is_bulky_value <- function(x) {
  if (is.language(x) || is.null(x)) return(FALSE)
  if (!is.atomic(x)) return(TRUE)
  extra <- setdiff(names(attributes(x)), "names")
  length(extra) > 0L || length(x) > 8L
}

value_placeholder <- function(x) {
  count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  if (inherits(x, "corvath_fit")) return("<corvath_fit>")
  dims <- if (is.data.frame(x)) c(nrow(x), ncol(x)) else dim(x)
  what <- if (is.data.frame(x)) "data.frame" else if (is.object(x)) class(x)[1L] else typeof(x)
  if (is.data.frame(x)) return(sprintf("<data.frame %s>", paste(count(dims), collapse = " x ")))
  if (length(dims)) {
    return(sprintf("<%s %s %s>", what, paste(count(dims), collapse = " x "),
                   if (length(dims) == 2L) "matrix" else "array"))
  }
  if (is.list(x)) return(sprintf("<%s of %s>", what, count(length(x))))
  sprintf("<%s vector of %s>", what, count(length(x)))
}

# Whether a name in a kept call is one of the placeholders above.
is_value_placeholder <- function(expr) {
  is.name(expr) && grepl("^<.*>$", as.character(expr))
}
