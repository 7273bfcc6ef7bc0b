# Summaries of a run: per-item class frequencies, modal classes and the
# co-assignment matrix (summary() of a "corvath_fit" is in convergence.R).
# All of them read the run through its view (fit-view.R).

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
#' @param items Integer vector of item numbers (from 1) to include; `NULL`
#'   (the default) includes all items.
#' @param chains For a result of [corvath_run()], the chain numbers to pool;
#'   `NULL` (the default) pools every chain that did not fail. A result of
#'   [corvath()] is one chain.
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
#' @seealso [corvath_modal_class()], [corvath_co_assignment()], [corvath_plot_class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' freq <- corvath_class_frequencies(fit)
#' head(round(freq, 2))
#' @md
#' @export
corvath_class_frequencies <- function(fit, burnin = 0, thin = 1, items = NULL,
                                      chains = NULL) {
  frequency_matrix(run_view(fit, burnin, thin, items, chains))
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
#' @inheritParams corvath_class_frequencies
#'
#' @return A data frame with one row per item and the columns `item` (integer,
#'   the item number from 1), `class` (integer, the modal class number from 1;
#'   a tie goes to the lowest class number) and `frequency` (double, the share
#'   of kept sweeps in which the item held that class). For a [corvath_run()]
#'   result with item or class names, the columns `item_name` and
#'   `class_name` follow `item` and `class`.
#'
#' @inheritSection corvath_class_frequencies Errors
#' @seealso [corvath_class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' mc <- corvath_modal_class(fit)
#' head(mc)
#' # Items whose modal class is their planted class:
#' sum(mc$class == ex$planted)
#' @md
#' @export
corvath_modal_class <- function(fit, burnin = 0, thin = 1, items = NULL,
                                chains = NULL) {
  view <- run_view(fit, burnin, thin, items, chains)
  modal_table(view, frequency_matrix(view))
}

modal_table <- function(view, freq) {
  cls <- as.integer(modal_of(freq))
  out <- data.frame(item = view$items)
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
#' @inheritParams corvath_class_frequencies
#' @return A symmetric matrix of doubles, one row and one column per chosen
#'   item, named by item name or number. Entry `[i, k]` is the share of kept
#'   sweeps in which items `i` and `k` held the same class; the diagonal is 1.
#'
#' @inheritSection corvath_class_frequencies Errors
#' @seealso [corvath_plot_co_assignment()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, burnin = 50, seed = 1)
#' co <- corvath_co_assignment(fit)
#' round(co[1:5, 1:5], 2)
#' corvath_co_assignment(fit, items = c(1, 21, 41))
#' @md
#' @export
corvath_co_assignment <- function(fit, burnin = 0, thin = 1, items = NULL,
                                  chains = NULL) {
  view <- run_view(fit, burnin, thin, items, chains)
  traces <- view_classes(view)
  check_co_assignment_size(view$n_items,
                           max(vapply(traces, ncol, integer(1))))
  co <- matrix(0, view$n_items, view$n_items)
  n_kept <- 0
  for (tr in traces) {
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
  dimnames(co) <- list(view$item_labels, view$item_labels)
  co
}

# Refuses a co-assignment matrix that would not fit, before allocating it.
check_co_assignment_size <- function(n_items, n_kept) {
  # The result, the product being added and the sum, plus one indicator.
  need <- 3 * 8 * as.double(n_items)^2 + 8 * as.double(n_items) * n_kept
  limit <- memory_limit()
  if (need <= limit) return(invisible(need))
  fits <- floor((sqrt((8 * n_kept)^2 + 4 * 24 * limit) - 8 * n_kept) / 48)
  raise_error("corvath_memory_error", sprintf(paste0(
      "The co-assignment matrix of %s items would need %s (a %s x %s matrix ",
      "of doubles, about three copies while it is built), more than the %s ",
      "this session can use. Ask for a subset of at most %s items, e.g. ",
      "`corvath_co_assignment(fit, items = 1:%s)`, or set ",
      "options(corvath.memory_limit = <bytes>)."),
      format(n_items, big.mark = ","), format_bytes(need),
      format(n_items, big.mark = ","), format(n_items, big.mark = ","),
      format_bytes(limit), format(fits, big.mark = ","),
      sprintf("%.0f", max(fits, 1))),
    bytes = need, limit = limit)
}
