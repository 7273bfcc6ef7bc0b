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

# A setting of corvath_run() within its range (setting_ranges, which the
# checks of a checkpoint's job use too).
check_setting <- function(x, name) {
  range <- setting_ranges[[name]]
  check_count(x, name, min = range[[1L]], max = range[[2L]])
}

# The checks of links and priors come in two passes. The first looks only at
# the type, the shape, the dimensions and the names of both, so that a wrongly
# shaped input is refused at once, however large; the second scans the values.

# A numeric matrix (or a data frame of numbers) as a double matrix without
# names, with its dimnames returned alongside. Nothing of its values is read.
check_matrix_shape <- function(x, arg, shape) {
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
  # Only a named matrix is copied here: inputs can be large.
  if (!is.null(names)) dimnames(x) <- NULL
  list(value = x, dimnames = names)
}

# Finite, not negative values. Nothing of the matrix's size is allocated
# unless the check fails. Returns, invisibly, the scan of the matrix (see
# matrix_scan()).
check_matrix_values <- function(x, arg, skip = 0L) {
  scan <- matrix_scan(x, skip)
  span <- scan$range
  if (anyNA(span) || any(is.infinite(span))) {
    bad <- !is.finite(x)
    at <- which(bad, arr.ind = TRUE)[1L, ]
    input_error(arg, sprintf(
      "must hold finite numbers; it has %d %s NA, NaN or infinite, the first at [%d, %d].",
      sum(bad), if (sum(bad) == 1L) "entry that is" else "entries that are",
      at[[1L]], at[[2L]]))
  }
  if (span[1L] < 0) {
    at <- which(x < 0, arr.ind = TRUE)[1L, ]
    input_error(arg, sprintf(
      "must not hold negative numbers; it has %d, the first at [%d, %d] (%s).",
      sum(x < 0), at[[1L]], at[[2L]], format(x[at[[1L]], at[[2L]]])))
  }
  invisible(scan)
}

# One pass of native code over a double matrix: list(range = its smallest and
# largest value, NA when any is NA or NaN; empty_columns = the columns without
# a positive value; empty_rows = the rows without one in the columns after the
# first `skip`). For a matrix of finite values, none negative, "positive" is
# "not zero".
matrix_scan <- function(x, skip = 0L) {
  .Call("corvath_matrix_scan", x, as.integer(skip), PACKAGE = "corvath")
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

# links (J x J) and priors (J x I): first the type, shape and names of both,
# then their values, then what the model will make of them, said on every
# call (input_messages()). Returns the double matrices without names, and the
# item and class names.
check_links_and_priors <- function(links, priors) {
  l <- check_links_shape(links)
  p <- check_priors_shape(priors, nrow(l$links), l$class_names)
  # The rows of links count in the columns the model reads, 2 to J.
  link_scan <- check_matrix_values(l$links, "links", skip = 1L)
  prior_scan <- check_matrix_values(p$priors, "priors")
  check_prior_values(p$priors, p$item_names, prior_scan)
  check_link_size(l$links, ncol(p$priors))
  input_messages(l$links, p$priors, p$class_names, prior_scan, link_scan)
  p$links <- l$links
  p
}

check_links_shape <- function(links) {
  m <- check_matrix_shape(links, "links", "J x J: one row and one column per class")
  x <- m$value
  if (nrow(x) != ncol(x)) {
    input_error("links", sprintf(
      "must be square (J x J, one row and one column per class); it is %d x %d.",
      nrow(x), ncol(x)))
  }
  list(links = x, class_names = check_names(m$dimnames[[1L]], "links", "class"))
}

check_priors_shape <- function(priors, n_classes, class_names) {
  m <- check_matrix_shape(priors, "priors", "J x I: one row per class, one column per item")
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
  list(priors = x, item_names = item_names, class_names = class_names)
}

# Every column of priors with a positive, finite sum. With no value negative,
# a column sums to zero exactly when none of its values is positive.
check_prior_values <- function(x, item_names, scan = matrix_scan(x)) {
  # Bounded entries keep every sum the sampler forms finite.
  if (scan$range[2L] > .Machine$double.xmax / nrow(x)) {
    input_error("priors", "holds numbers too large to add up; rescale its columns ",
                "(only the ratios within a column matter).")
  }
  zero <- scan$empty_columns
  if (length(zero) > 0L) {
    label <- if (is.null(item_names)) zero else sQuote(item_names[zero], FALSE)
    input_error("priors", sprintf(
      "must give every item (column) a positive weight for some class; %s %s sum%s to zero.",
      if (length(zero) == 1L) "the column of item" else "the columns of items",
      name_some(label), if (length(zero) == 1L) "s" else ""))
  }
  invisible(x)
}

# The link sums the sampler forms stay finite when no link weight exceeds this.
check_link_size <- function(links, n_items) {
  if (max(links) > .Machine$double.xmax / (as.double(n_items) + 1) / nrow(links)) {
    input_error("links", "holds numbers too large for the link sums over all ",
                "items to stay finite; rescale it.")
  }
  invisible(links)
}

# Facts about valid inputs that change what the model does, each said on
# every call as a "corvath_input_message" naming the classes concerned:
# column 1 of links is not zero (the model ignores it); a class that no item
# gives prior weight to (no item is ever drawn into it); a row of links that
# is zero where the model reads it, in columns 2 to J (nothing pulls items
# towards that class); a column from 2 to J that is zero (items of that class
# pull towards no class, as those of class 1 do). The facts come from scans
# of the two matrices (see matrix_scan(); the rows of links scanned from
# column 2 on).
input_messages <- function(links, priors, class_names, prior_scan = matrix_scan(priors),
                           link_scan = matrix_scan(links, skip = 1L)) {
  J <- nrow(links)
  label <- function(classes) {
    name_some(if (is.null(class_names)) classes else
      sprintf("%d (%s)", classes, sQuote(class_names[classes], FALSE)))
  }
  tell <- function(fact, classes, argument, text) {
    raise_message("corvath_input_message", text, argument = argument,
                  fact = fact, classes = classes)
  }
  if (!1L %in% link_scan$empty_columns) {
    tell("links_column_one", 1L, "links", sprintf(paste0(
      "Column 1 of `links` (class %s) is not zero; the model ignores it (items ",
      "of class 1 pull no item) and uses columns 2 to J only."), label(1L)))
  }
  empty <- prior_scan$empty_rows
  if (length(empty)) {
    one <- length(empty) == 1L
    tell("priors_zero_class", empty, "priors", sprintf(paste0(
      "No item gives %s %s any prior weight (%s of `priors` %s zero): ",
      "no item is ever drawn into %s."), if (one) "class" else "classes",
      label(empty), if (one) "its row" else "their rows", if (one) "is" else "are",
      if (one) "it" else "them"))
  }
  if (J > 1L) {
    zero_rows <- link_scan$empty_rows
    if (length(zero_rows)) {
      one <- length(zero_rows) == 1L
      tell("links_zero_row", zero_rows, "links", sprintf(paste0(
        "%s %s of `links` %s zero in columns 2 to J, the ones the model uses: ",
        "no item pulls others towards %s %s; only the priors draw items there."),
        if (one) "Row" else "Rows", label(zero_rows), if (one) "is" else "are",
        if (one) "class" else "classes", label(zero_rows)))
    }
    zero_cols <- setdiff(link_scan$empty_columns, 1L)
    if (length(zero_cols)) {
      one <- length(zero_cols) == 1L
      tell("links_zero_column", zero_cols, "links", sprintf(paste0(
        "%s %s of `links` %s zero: items of %s %s pull no item, as those of ",
        "class 1 do."), if (one) "Column" else "Columns", label(zero_cols),
        if (one) "is" else "are", if (one) "class" else "classes", label(zero_cols)))
    }
  }
  tell_exchangeable(links, priors, label, tell)
  invisible()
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
  choices <- keep_choices()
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


# Which traces: some of `choices` ("class" and "weight", and "size" for the
# draws of a corvath_run() result); "prob", the old name of "weight", is
# taken with a warning.
check_which <- function(which, choices = c("class", "weight")) {
  if (is.character(which) && "prob" %in% which) {
    deprecated("which = \"prob\"", "which = \"weight\"")
    which[which == "prob"] <- "weight"
  }
  if (!is.character(which) || !length(which) || anyNA(which) ||
      !all(which %in% choices)) {
    quoted <- paste0("\"", choices, "\"")
    input_error("which", if (length(choices) == 2L) {
      sprintf("must name %s, %s or both.", quoted[1L], quoted[2L])
    } else {
      sprintf("must name some of %s and %s.", paste(quoted[-length(quoted)], collapse = ", "),
              quoted[length(quoted)])
    })
  }
  unique(which)
}

# One of `choices`, taken as match.arg() takes it (the whole vector, the
# default, gives the first; a unique prefix its choice), or an error of the
# package's own class.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  at <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(at)) {
    input_error(arg, sprintf("must be one of %s.", paste0("\"", choices, "\"", collapse = ", ")))
  }
  choices[at]
}

# The error of a helper called without its `fit`.
missing_fit <- function() {
  input_error("fit", "must be given: a result of corvath_run() or corvath().")
}
