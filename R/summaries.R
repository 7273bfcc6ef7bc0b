# Summaries of the traces that corvath() records.
#
# Every helper works on the sweeps that are kept after a burn-in and thinning:
# sweeps burnin + 1, burnin + 1 + thin, burnin + 1 + 2 * thin, ... up to the
# last sweep. The class of item i in sweep k is class_table[i, k], a class
# number from 1 to J, where J = nrow(fit$z).

# Checks that `fit` looks like a result of corvath() and returns the pieces the
# helpers need: the class trace, the number of items and the number of classes.
# When `prob` is TRUE the weight trace is checked as well.
check_fit <- function(fit, prob = FALSE) {
  if (!is.list(fit)) {
    stop("`fit` must be the list returned by corvath(), not ",
         class(fit)[1L], ".", call. = FALSE)
  }
  need <- c("class_table", "z", if (prob) "prob_table")
  missing <- need[!need %in% names(fit)]
  if (length(missing) > 0L) {
    stop("`fit` must be the list returned by corvath(); it has no ",
         paste0("`", missing, "`", collapse = ", "), " element.",
         call. = FALSE)
  }
  ct <- fit$class_table
  if (!is.matrix(ct) || !is.numeric(ct)) {
    stop("`fit$class_table` must be a numeric matrix (items x sweeps).",
         call. = FALSE)
  }
  z <- fit$z
  if (!is.matrix(z) || nrow(z) < 1L) {
    stop("`fit$z` must be a matrix with one row per class.", call. = FALSE)
  }
  n_classes <- nrow(z)
  n_items <- nrow(ct)
  if (ncol(z) != n_items) {
    stop(sprintf(paste0("`fit$z` has %d columns but `fit$class_table` has %d ",
                        "rows; both must count the items."),
                 ncol(z), n_items), call. = FALSE)
  }
  if (anyNA(ct) || any(ct != round(ct)) || any(ct < 1 | ct > n_classes)) {
    stop(sprintf(paste0("`fit$class_table` must hold class numbers from 1 ",
                        "to %d (the number of rows of `fit$z`)."),
                 n_classes), call. = FALSE)
  }
  if (prob) {
    pt <- fit$prob_table
    if (!is.matrix(pt) || !is.numeric(pt) || !identical(dim(pt), dim(ct))) {
      stop("`fit$prob_table` must be a numeric matrix of the same size as ",
           "`fit$class_table`.", call. = FALSE)
    }
  }
  list(class_table = ct, n_items = n_items, n_classes = n_classes,
       nsweeps = ncol(ct))
}

is_count <- function(x, min) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min
}

# The indices of the sweeps that are kept after `burnin` sweeps are dropped
# and every `thin`-th one of the rest is taken, starting with the first.
kept_sweeps <- function(nsweeps, burnin = 0, thin = 1) {
  check_selection(burnin, thin)
  if (nsweeps < 1L) {
    stop("`fit` holds no sweeps: run corvath() with `nsweeps` of 1 or more.",
         call. = FALSE)
  }
  if (burnin >= nsweeps) {
    stop(sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "sweeps in `fit` (%d)."),
                 format(burnin), nsweeps), call. = FALSE)
  }
  seq(from = burnin + 1, to = nsweeps, by = thin)
}

# A run seen the same way whichever object holds it: the list corvath()
# returns or a "corvath_fit". Returns the kept draws after a further `burnin`
# and `thin`, chain by chain (classes and weights as items x draws matrices,
# the sweep numbers of the draws), the per-chain class counts when they can
# stand for the class traces, and the shape and labels of the run.
run_view <- function(fit, burnin = 0, thin = 1, prob = FALSE) {
  if (inherits(fit, "corvath_fit")) {
    return(fit_view(fit, burnin, thin, prob))
  }
  info <- check_fit(fit, prob = prob)
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  list(
    chains = list(list(
      classes = info$class_table[, keep, drop = FALSE],
      weights = if (prob) fit$prob_table[, keep, drop = FALSE],
      sweeps = keep
    )),
    counts = NULL,
    n_items = info$n_items, n_classes = info$n_classes,
    item_labels = number_labels(info$n_items),
    class_labels = number_labels(info$n_classes),
    item_names = NULL, class_names = NULL,
    burnin = burnin, thin = thin
  )
}

# The view of a corvath_fit. `burnin` drops the kept sweeps numbered up to
# `burnin`; `thin` then keeps every thin-th remaining draw. Chains that failed
# are left out.
fit_view <- function(fit, burnin, thin, prob) {
  check_selection(burnin, thin)
  ok <- Filter(function(ch) is.null(ch$error), fit$chains)
  if (length(ok) == 0L) {
    stop("Every chain of `fit` failed; there are no draws to summarise.",
         call. = FALSE)
  }
  last <- max(vapply(ok, function(ch) max(c(0, ch$kept)), numeric(1)))
  if (last == 0) {
    stop("`fit` holds no kept sweeps: run corvath_run() with a `burnin` ",
         "smaller than `nsweeps`.", call. = FALSE)
  }
  if (burnin >= last) {
    stop(sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "the last sweep kept in `fit` (%s)."),
                 format(burnin), format(last)), call. = FALSE)
  }
  whole <- burnin == 0 && thin == 1
  chains <- lapply(ok, function(ch) {
    pick <- which(ch$kept > burnin)
    pick <- pick[(seq_along(pick) - 1L) %% thin == 0L]
    list(
      classes = if (!is.null(ch$classes)) {
        if (whole) ch$classes else ch$classes[, pick, drop = FALSE]
      },
      weights = if (!is.null(ch$weights)) {
        if (whole) ch$weights else ch$weights[, pick, drop = FALSE]
      },
      sweeps = ch$kept[pick]
    )
  })
  has_counts <- all(vapply(ok, function(ch) !is.null(ch$counts), logical(1)))
  if (prob && is.null(chains[[1L]]$weights)) {
    stop("`fit` holds no weight traces: run corvath_run() with `keep` ",
         "including \"weights\".", call. = FALSE)
  }
  list(
    chains = chains,
    counts = if (whole && has_counts) lapply(ok, function(ch) ch$counts),
    n_items = fit$n_items, n_classes = fit$n_classes,
    item_labels = fit$item_names %||% number_labels(fit$n_items),
    class_labels = fit$class_names %||% number_labels(fit$n_classes),
    item_names = fit$item_names, class_names = fit$class_names,
    burnin = burnin, thin = thin
  )
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The class traces of every chain of a view, or an error saying how to keep
# them.
view_classes <- function(view) {
  traces <- lapply(view$chains, function(ch) ch$classes)
  if (any(vapply(traces, is.null, logical(1)))) {
    stop("`fit` holds no class traces (only class counts): run corvath_run() ",
         "with `keep` including \"classes\", or use burnin = 0 and thin = 1 ",
         "for what the counts give.", call. = FALSE)
  }
  traces
}

# Items x classes counts of each chain of a view: the stored counts when they
# cover the view, otherwise counted from the class traces.
view_counts <- function(view) {
  if (!is.null(view$counts)) {
    return(lapply(view$counts, function(cnt) {
      matrix(as.double(t(cnt)), view$n_items, view$n_classes)
    }))
  }
  lapply(view_classes(view), function(tr) {
    out <- vapply(seq_len(view$n_classes), function(j) rowSums(tr == j),
                  numeric(view$n_items))
    # vapply drops to a vector when there is a single item.
    matrix(out, nrow = view$n_items, ncol = view$n_classes)
  })
}

check_selection <- function(burnin, thin) {
  if (!is_count(burnin, 0)) {
    stop("`burnin` must be a single whole number of sweeps, 0 or more.",
         call. = FALSE)
  }
  if (!is_count(thin, 1)) {
    stop("`thin` must be a single whole number, 1 or more.", call. = FALSE)
  }
}

number_labels <- function(n) as.character(seq_len(n))

#' Per-item class frequencies
#'
#' For every item, the share of the kept sweeps in which the sampler put it
#' into each class.
#'
#' For a result of [corvath()], the kept sweeps are
#' `seq(burnin + 1, nsweeps, by = thin)`, where `nsweeps` is the number of
#' columns of `fit$class_table`: the first `burnin` sweeps are dropped and
#' every `thin`-th of the remaining ones is used, starting with the first.
#'
#' For a result of [corvath_run()], burn-in and thinning were applied while
#' sampling; `burnin` and `thin` select further among the kept sweeps: those
#' numbered above `burnin`, then every `thin`-th of them. All chains that did
#' not fail are pooled. With the defaults the class counts stored in the
#' result are used, so no class trace is needed.
#'
#' @param fit A result of [corvath_run()], or the list returned by
#'   [corvath()] with at least one sweep (its `class_table`, items x sweeps
#'   with class numbers from 1, and `z`, whose row count gives the number of
#'   classes J, are used).
#' @param burnin A single whole number, 0 or more: for a result of
#'   [corvath()], how many sweeps to drop at the start (smaller than the
#'   number of sweeps); for a result of [corvath_run()], drop the kept sweeps
#'   numbered up to `burnin`.
#' @param thin A single whole number, 1 or more: keep every `thin`-th sweep
#'   after the burn-in.
#'
#' @return An I x J double matrix (I items in rows, J classes in columns,
#'   named by the item and class names of a [corvath_run()] result, otherwise
#'   by their number from 1). Entry `[i, j]` is the share of kept sweeps in
#'   which item `i` held class `j`, so every row sums to 1.
#'
#' @section Errors:
#' An error is raised when `fit` is not a result of [corvath()] (missing or
#' malformed `class_table` or `z`, or class numbers outside 1 to J) or of
#' [corvath_run()], when it holds no sweeps, when `burnin` or `thin` is not a
#' single whole number in range, when `burnin` is not smaller than the
#' number of sweeps (or the last kept sweep), and when a selection needs
#' class traces that a [corvath_run()] result did not keep.
#'
#' @seealso [modal_class()], [co_assignment()], [plot_class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' freq <- class_frequencies(fit)
#' head(round(freq, 2))
#' @md
#' @export
class_frequencies <- function(fit, burnin = 0, thin = 1) {
  view <- run_view(fit, burnin, thin)
  frequency_matrix(view)
}

frequency_matrix <- function(view) {
  counts <- Reduce(`+`, view_counts(view))
  n_kept <- sum(vapply(view$chains, function(ch) length(ch$sweeps), 0))
  freq <- counts / n_kept
  dimnames(freq) <- list(item = view$item_labels, class = view$class_labels)
  freq
}

# The modal class of each row of a frequency (or count) matrix; a tie goes to
# the lowest class number.
modal_of <- function(freq) max.col(freq, ties.method = "first")

#' Modal class of every item
#'
#' The class that each item held most often over the kept sweeps, with the
#' share of kept sweeps in which it held it.
#'
#' @inheritParams class_frequencies
#'
#' @return A data frame with one row per item and the columns `item` (integer,
#'   the item number from 1), `class` (integer, the modal class number from 1;
#'   a tie goes to the lowest class number) and `frequency` (double, the share
#'   of kept sweeps in which the item held that class). For a [corvath_run()]
#'   result with item or class names, the columns `item_name` and
#'   `class_name` follow `item` and `class`.
#'
#' @inheritSection class_frequencies Errors
#' @seealso [class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' mc <- modal_class(fit)
#' head(mc)
#' # Items whose modal class is their planted class:
#' sum(mc$class == ex$planted)
#' @md
#' @export
modal_class <- function(fit, burnin = 0, thin = 1) {
  view <- run_view(fit, burnin, thin)
  modal_table(view, frequency_matrix(view))
}

modal_table <- function(view, freq) {
  cls <- as.integer(modal_of(freq))
  out <- data.frame(item = seq_len(nrow(freq)))
  if (!is.null(view$item_names)) out$item_name <- view$item_names
  out$class <- cls
  if (!is.null(view$class_names)) out$class_name <- view$class_names[cls]
  out$frequency <- freq[cbind(seq_len(nrow(freq)), cls)]
  out
}

#' Co-assignment matrix
#'
#' For every pair of items, the share of the kept sweeps in which both held
#' the same class.
#'
#' The matrix is built class by class: with `A` the I x S 0/1 matrix that
#' marks which item held class `j` in which of the S kept sweeps,
#' `tcrossprod(A)` counts, for every pair, the kept sweeps in which both held
#' class `j`. Summing over the J classes (and the chains of a
#' [corvath_run()] result) and dividing by S gives the result.
#'
#' The result needs 8 I^2 bytes, and about three times that while it is
#' built. A request that would not fit in the memory this session can use is
#' refused before anything is allocated, with a suggestion of how many items
#' would fit: ask for those through `items`. The limit is the memory the
#' system reports available (on Linux: `MemAvailable` and any cgroup limit),
#' or 16 GiB where it reports none; set `options(corvath.memory_limit =
#' bytes)` to choose another.
#'
#' The shares do not depend on how the classes are numbered, so the matrix
#' can be compared between runs even when classes swap labels.
#'
#' @inheritParams class_frequencies
#' @param items Integer vector of item numbers (from 1) to include; `NULL`
#'   (the default) includes all items.
#'
#' @return A symmetric matrix of doubles, one row and one column per chosen
#'   item, named by item name or number. Entry `[i, k]` is the share of kept
#'   sweeps in which items `i` and `k` held the same class; the diagonal is 1.
#'
#' @inheritSection class_frequencies Errors
#' @seealso [plot_co_assignment()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' co <- co_assignment(fit)
#' round(co[1:5, 1:5], 2)
#' co_assignment(fit, items = c(1, 21, 41))
#' @md
#' @export
co_assignment <- function(fit, burnin = 0, thin = 1, items = NULL) {
  view <- run_view(fit, burnin, thin)
  items <- check_items(items, view$n_items)
  traces <- view_classes(view)
  check_co_assignment_size(length(items),
                           max(vapply(traces, ncol, integer(1))))
  co <- matrix(0, length(items), length(items))
  n_kept <- 0
  for (tr in traces) {
    tr <- tr[items, , drop = FALSE]
    # One indicator matrix per class that occurs: classes no item ever holds
    # add nothing, so large class counts cost no more than the classes used.
    for (j in sort(unique(as.vector(tr)))) {
      held <- tr == j
      storage.mode(held) <- "double"
      co <- co + tcrossprod(held)
    }
    n_kept <- n_kept + ncol(tr)
  }
  co <- co / n_kept
  dimnames(co) <- list(view$item_labels[items], view$item_labels[items])
  co
}

# Refuses a co-assignment matrix that would not fit, before allocating it.
check_co_assignment_size <- function(n_items, n_kept) {
  # The result, the product being added and the sum, plus one indicator.
  need <- 3 * 8 * as.double(n_items)^2 + 8 * as.double(n_items) * n_kept
  limit <- memory_limit()
  if (need <= limit) return(invisible(need))
  fits <- floor((sqrt((8 * n_kept)^2 + 4 * 24 * limit) - 8 * n_kept) / 48)
  stop(structure(
    class = c("corvath_memory_error", "error", "condition"),
    list(message = sprintf(paste0(
      "The co-assignment matrix of %s items would need %s (an %s x %s matrix ",
      "of doubles, about three copies while it is built), more than the %s ",
      "this session can use. Ask for a subset of at most %s items, e.g. ",
      "`co_assignment(fit, items = 1:%s)`, or set ",
      "options(corvath.memory_limit = <bytes>)."),
      format(n_items, big.mark = ","), format_bytes(need),
      format(n_items, big.mark = ","), format(n_items, big.mark = ","),
      format_bytes(limit), format(fits, big.mark = ","),
      sprintf("%.0f", max(fits, 1))),
      call = NULL, bytes = need, limit = limit)
  ))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  sprintf("%.1f %s", bytes / 1000^power, units[power + 1])
}

# The bytes this session may use for one large result: the option
# corvath.memory_limit when set, otherwise what the system reports available
# (the smaller of MemAvailable and any cgroup limit left), otherwise 16 GiB.
memory_limit <- function() {
  opt <- getOption("corvath.memory_limit")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
      stop("The option corvath.memory_limit must be a number of bytes.",
           call. = FALSE)
    }
    return(as.double(opt))
  }
  known <- c(meminfo_available(), cgroup_headroom())
  if (length(known) == 0L) 16 * 1024^3 else min(known)
}

read_number <- function(path) {
  if (!file.exists(path)) return(NULL)
  text <- tryCatch(readLines(path, n = 1L, warn = FALSE),
                   error = function(e) character(0))
  value <- suppressWarnings(as.double(text))
  if (length(value) == 1L && is.finite(value)) value
}

meminfo_available <- function() {
  if (!file.exists("/proc/meminfo")) return(NULL)
  lines <- tryCatch(readLines("/proc/meminfo", warn = FALSE),
                    error = function(e) character(0))
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1L) return(NULL)
  kb <- suppressWarnings(as.double(gsub("[^0-9]", "", line)))
  if (is.finite(kb)) kb * 1024
}

cgroup_headroom <- function() {
  v2 <- read_number("/sys/fs/cgroup/memory.max")
  if (!is.null(v2)) {
    return(v2 - (read_number("/sys/fs/cgroup/memory.current") %||% 0))
  }
  v1 <- read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes")
  if (!is.null(v1) && v1 < 2^60) {
    return(v1 - (read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes") %||% 0))
  }
  NULL
}

#' Convert traces to coda's mcmc objects
#'
#' Turns the class and weight traces of one run into a [coda::mcmc()] object,
#' or those of several runs (chains) into a [coda::mcmc.list()], so that coda's
#' diagnostics such as `effectiveSize()`, `gelman.diag()` or `traceplot()` can
#' be used.
#'
#' Each variable is one item's trace: `class[i]` is the class number of item
#' `i` (from 1) and `prob[i]` the weight of the class drawn for it, sweep by
#' sweep. For a result of [corvath_run()] the columns are named
#' `class[<item>]` and `weight[<item>]` by item name (or number), as coda and
#' JAGS name indexed nodes, and one object per chain is made; `as_mcmc(fit)`
#' is then the same as `coda::as.mcmc()` (one chain) or
#' `coda::as.mcmc.list()` (several). The class numbers are labels: a run may settle on any permutation of
#' them, so diagnostics that compare chains are more meaningful on the weights
#' or on summaries that do not depend on labels, such as [co_assignment()].
#'
#' @param fit A result of [corvath_run()], the list returned by [corvath()],
#'   or an unnamed list of such lists (one per chain) with the same number of
#'   items and sweeps.
#' @param which Which traces to include: `"class"` (from `class_table`, or the
#'   class traces of a [corvath_run()] result), `"prob"` (from `prob_table`,
#'   or the weight traces) or both.
#' @param items Integer vector of item numbers (from 1) to include; `NULL`
#'   (the default) includes all items.
#' @inheritParams class_frequencies
#'
#' @return For a single result, a `coda::mcmc` object with one row per kept
#'   sweep and one column per item and trace, whose `start` is `burnin + 1`
#'   and whose `thin` is `thin`. For a list of results, a `coda::mcmc.list`
#'   with one such object per chain.
#'
#' @section Errors:
#' Besides the errors of [class_frequencies()], an error is raised when the
#' coda package is not installed, when `items` holds numbers outside 1 to I,
#' and when the chains of a list differ in their number of items or sweeps.
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   m <- as_mcmc(fit, which = "prob", items = 1:3, burnin = 50)
#'   summary(m)
#'   coda::effectiveSize(m)
#' }
#' @md
#' @export
as_mcmc <- function(fit, which = c("class", "prob"), items = NULL,
                    burnin = 0, thin = 1) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop("as_mcmc() needs the coda package: install.packages(\"coda\").",
         call. = FALSE)
  }
  which <- match.arg(which, several.ok = TRUE)
  if (inherits(fit, "corvath_fit")) {
    chains <- fit_mcmc_chains(fit, which, items, burnin, thin)
    return(if (length(chains) == 1L) chains[[1L]] else coda::mcmc.list(chains))
  }
  if (is_chain_list(fit)) {
    chains <- lapply(fit, mcmc_one, which = which, items = items,
                     burnin = burnin, thin = thin)
    sizes <- vapply(chains, function(m) paste(dim(m), collapse = "x"), "")
    if (length(unique(sizes)) > 1L) {
      stop("All runs in `fit` must have the same number of items and sweeps.",
           call. = FALSE)
    }
    return(coda::mcmc.list(chains))
  }
  mcmc_one(fit, which = which, items = items, burnin = burnin, thin = thin)
}

# A list of results (one per chain), as opposed to a single result.
is_chain_list <- function(x) {
  is.list(x) && length(x) > 0L && !"class_table" %in% names(x) &&
    all(vapply(x, function(el) is.list(el) && "class_table" %in% names(el),
               logical(1)))
}

mcmc_one <- function(fit, which, items, burnin, thin) {
  info <- check_fit(fit, prob = "prob" %in% which)
  items <- check_items(items, info$n_items)
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  parts <- lapply(which, function(w) {
    tab <- if (w == "class") fit$class_table else fit$prob_table
    out <- t(tab[items, keep, drop = FALSE])
    colnames(out) <- sprintf("%s[%d]", w, items)
    out
  })
  coda::mcmc(do.call(cbind, parts), start = burnin + 1, thin = thin)
}

# Item numbers from 1 to n_items; NULL means all of them.
check_items <- function(items, n_items) {
  if (is.null(items)) {
    return(seq_len(n_items))
  }
  if (!is.numeric(items) || length(items) == 0L || anyNA(items) ||
      any(items != round(items)) || any(items < 1 | items > n_items)) {
    stop(sprintf("`items` must be item numbers from 1 to %d.", n_items),
         call. = FALSE)
  }
  as.integer(items)
}
