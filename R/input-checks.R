# Checks of what users pass to the user-level functions. Every failure goes
# through input_error() (conditions.R), so that each one names its argument
# the same way and carries the class "corvath_input_error".

# A whole number from `min` to `max`, returned as an integer (or a double when
# `max` lies beyond the integer range).
check_count <- function(x, arg, min = 0, max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != round(x) || x < min || x > max) {
    what <- if (is.numeric(x) && length(x) == 1L) format(x) else
      sprintf("a %s of length %d", class(x)[1L], length(x))
    input_error(arg, sprintf("must be a single whole number from %s to %s, not %s.",
                             format(min), format(max, big.mark = ","), what))
  }
  if (max <= .Machine$integer.max) as.integer(x) else as.double(x)
}

# A numeric matrix (or a data frame of numbers) as a double matrix without
# names, with its dimnames returned alongside.
check_numeric_matrix <- function(x, arg, shape) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      input_error(arg, sprintf(
        "must hold numbers only; its columns %s are not numeric.",
        name_some(sQuote(names(x)[!numeric_cols], FALSE))))
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    input_error(arg, sprintf("must be a numeric matrix (%s), not %s.", shape,
                             if (is.matrix(x)) paste(typeof(x), "matrix") else
                               class(x)[1L]))
  }
  if (nrow(x) == 0L || ncol(x) == 0L) {
    input_error(arg, sprintf("must have at least one row and one column (%s); it is %d x %d.",
                             shape, nrow(x), ncol(x)))
  }
  names <- dimnames(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  # Only a named matrix is copied here, and the checks below allocate nothing
  # of the matrix's size unless they fail: inputs can be large.
  if (!is.null(names)) dimnames(x) <- NULL
  # One pass of native code for the range and the columns without a
  # positive entry.
  scan <- .Call("corvath_matrix_scan", x, PACKAGE = "corvath")
  span <- scan$range
  if (anyNA(span) || any(is.infinite(span))) {
    bad <- !is.finite(x)
    at <- which(bad, arr.ind = TRUE)[1L, ]
    input_error(arg, sprintf(
      "must hold finite numbers; it has %d entries that are NA, NaN or infinite, the first at [%d, %d].",
      sum(bad), at[[1L]], at[[2L]]))
  }
  if (span[1L] < 0) {
    at <- which(x < 0, arr.ind = TRUE)[1L, ]
    input_error(arg, sprintf(
      "must not hold negative numbers; it has %d, the first at [%d, %d] (%s).",
      sum(x < 0), at[[1L]], at[[2L]], format(x[at[[1L]], at[[2L]]])))
  }
  list(value = x, dimnames = names, largest = span[2L], empty = scan$empty)
}

# Names from a dimnames slot: NULL when absent, otherwise checked for use as
# labels.
check_names <- function(names, arg, what) {
  if (is.null(names)) return(NULL)
  if (anyNA(names) || any(!nzchar(names)) || anyDuplicated(names)) {
    input_error(arg, sprintf("has %s that are empty, NA or repeated; give every %s its own name or none.",
                             paste0(what, " names"), what))
  }
  as.character(names)
}

# links: J x J, finite, non-negative. Column 1 is ignored by the model; a user
# who put weights there is told so once per session.
check_links <- function(links) {
  m <- check_numeric_matrix(links, "links", "J x J: one row and one column per class")
  x <- m$value
  if (nrow(x) != ncol(x)) {
    input_error("links", sprintf(
      "must be square (J x J, one row and one column per class); it is %d x %d.",
      nrow(x), ncol(x)))
  }
  class_names <- check_names(m$dimnames[[1L]], "links", "class")
  if (any(x[, 1L] != 0) && !isTRUE(the$told_column_one)) {
    the$told_column_one <- TRUE
    raise_message("corvath_input_message", paste0(
      "Column 1 of `links` is not zero; the model ignores it (class 1 ",
      "pulls no item) and uses columns 2 to J. This is said once per session."),
      argument = "links")
  }
  list(links = x, class_names = class_names)
}

# priors: J x I, finite, non-negative, every column with a positive sum.
check_priors <- function(priors, n_classes, class_names) {
  m <- check_numeric_matrix(priors, "priors", "J x I: one row per class, one column per item")
  x <- m$value
  row_names <- m$dimnames[[1L]]
  col_names <- m$dimnames[[2L]]
  by_names <- !is.null(class_names) && !is.null(col_names) &&
    setequal(col_names, class_names) && !setequal(row_names, class_names)
  if (nrow(x) != n_classes || by_names) {
    transposed <- by_names || (ncol(x) == n_classes && nrow(x) != n_classes)
    input_error("priors", sprintf(
      "must have one row per class (J = %d, the size of `links`) and one column per item; it is %d x %d%s",
      n_classes, nrow(x), ncol(x),
      if (transposed) {
        if (by_names) ", and its columns carry the class names of `links`: it looks transposed, pass t(priors)."
        else ": it looks transposed (items in rows), pass t(priors)."
      } else "."))
  }
  item_names <- check_names(col_names, "priors", "item")
  if (!is.null(row_names) && !is.null(class_names) &&
      !identical(as.character(row_names), class_names)) {
    input_error("priors", "has row names that differ from the row names of `links`; ",
                "both name the classes, in the same order.")
  }
  if (is.null(class_names)) class_names <- check_names(row_names, "priors", "class")
  # Bounded entries keep every sum the sampler forms finite.
  if (m$largest > .Machine$double.xmax / nrow(x)) {
    input_error("priors", "holds numbers too large to add up; rescale its columns ",
                "(only the ratios within a column matter).")
  }
  # With no entry negative, a column sums to zero exactly when none is
  # positive.
  zero <- m$empty
  if (length(zero) > 0L) {
    label <- if (is.null(item_names)) zero else sQuote(item_names[zero], FALSE)
    input_error("priors", sprintf(
      "must give every item (column) a positive weight for some class; the columns of items %s sum to zero.",
      name_some(label)))
  }
  list(priors = x, item_names = item_names, class_names = class_names)
}

# The link sums the sampler forms stay finite when no link weight exceeds this.
check_link_size <- function(links, n_items) {
  if (max(links) > .Machine$double.xmax / (as.double(n_items) + 1) / nrow(links)) {
    input_error("links", "holds numbers too large for the link sums over all ",
                "items to stay finite; rescale it.")
  }
  invisible(links)
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max) {
    input_error("seed", "must be NULL or a single whole number (as for set.seed()), ",
                "at most 2147483647 in size.")
  }
  as.integer(seed)
}

check_keep <- function(keep) {
  choices <- c("classes", "weights", "counts")
  if (!is.character(keep) || length(keep) == 0L || anyNA(keep) ||
      !all(keep %in% choices)) {
    input_error("keep", "must name one or more of \"classes\", \"weights\" and \"counts\".")
  }
  choices[choices %in% keep]
}

# Initial classes: a vector of I class numbers from 1 to J.
check_init_classes <- function(init, n_items, n_classes, arg = "init") {
  if (!is.numeric(init) || is.matrix(init) || length(init) != n_items ||
      anyNA(init) || any(init != round(init)) ||
      any(init < 1 | init > n_classes)) {
    input_error(arg, sprintf(
      "must hold one class number from 1 to %d for each of the %d items (or be a result of corvath_run() to continue).",
      n_classes, n_items))
  }
  as.integer(init)
}

is_count <- function(x, min) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min
}

check_selection <- function(burnin, thin) {
  if (!is_count(burnin, 0)) {
    refuse_input("burnin", "`burnin` must be a single whole number of sweeps, 0 or more.")
  }
  if (!is_count(thin, 1)) {
    refuse_input("thin", "`thin` must be a single whole number, 1 or more.")
  }
}

# Item numbers from 1 to n_items; NULL means all of them.
check_items <- function(items, n_items) {
  if (is.null(items)) {
    return(seq_len(n_items))
  }
  if (!is.numeric(items) || length(items) == 0L || anyNA(items) ||
      any(items != round(items)) || any(items < 1 | items > n_items)) {
    refuse_input("items", sprintf("`items` must be item numbers from 1 to %d.", n_items))
  }
  as.integer(items)
}

check_checkpoint_every <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
    input_error("checkpoint_every", "must be a positive number of seconds.")
  }
  as.double(x)
}


# Which traces: "class", "weight" or both; "prob", the old name of "weight",
# is taken with a warning.
check_which <- function(which) {
  if (is.character(which) && "prob" %in% which) {
    deprecated("which = \"prob\"", "which = \"weight\"")
    which[which == "prob"] <- "weight"
  }
  choices <- c("class", "weight")
  if (!is.character(which) || !length(which) || anyNA(which) ||
      !all(which %in% choices)) {
    input_error("which", "must name \"class\", \"weight\" or both.")
  }
  unique(which)
}
