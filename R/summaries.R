# Summaries of a run: per-item class frequencies, modal classes, the
# co-assignment matrix, and summary() of a "corvath_fit" with its print
# method. All of them read the run through its view (fit-view.R).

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
      "The co-assignment matrix of %s items would need %s (an %s x %s matrix ",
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

#' @rdname corvath_fit
#' @export
summary.corvath_fit <- function(object, firm = 0.9, rhat_limit = 1.01,
                                ess_min = NULL, ...) {
  if (!is.numeric(firm) || length(firm) != 1L || is.na(firm) ||
      firm <= 0 || firm > 1) {
    input_error("firm", "must be a single number above 0 and at most 1.")
  }
  view <- run_view(object)
  freq <- frequency_matrix(view)
  items <- modal_table(view, freq)
  per_chain <- lapply(view_counts(view), modal_of)
  chain_modes <- matrix(unlist(per_chain), nrow = view$n_items)
  chain_share <- mapply(function(cnt, ch) {
    cnt[cbind(seq_len(view$n_items), items$class)] / length(ch$sweeps)
  }, view_counts(view), view$chains)
  chain_share <- matrix(chain_share, nrow = view$n_items)
  agree <- apply(chain_modes == items$class, 1L, all)
  items$firm <- apply(chain_share >= firm, 1L, all)
  items$chains_agree <- agree
  dimnames(chain_modes) <- list(item = view$item_labels,
                                chain = view$chain_ids)

  traces <- diagnostic_traces(view, items$class)
  if (is.null(ess_min)) ess_min <- 100 * length(view$chains)
  d <- if (!is.null(traces$traces)) split_rhat_ess(traces$traces) else
    list(rhat = rep(NA_real_, view$n_items), ess = rep(NA_real_, view$n_items))
  items$rhat <- d$rhat
  items$ess <- d$ess
  rownames(items) <- NULL
  judged <- !is.na(d$rhat)
  converged <- if (is.null(traces$traces)) NA else
    all(d$rhat[judged] < rhat_limit) && all(d$ess[judged] >= ess_min)
  new_corvath_summary(
    items = items, chains = chain_modes, converged = converged,
    on = traces$on, firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    n_items = view$n_items, n_classes = view$n_classes,
    n_chains = length(view$chains), n_failed = length(failed_chains(object)),
    n_kept = length(view$chains[[1L]]$sweeps)
  )
}

# The one constructor of the "summary.corvath_fit" class.
new_corvath_summary <- function(items, chains, converged, on, firm, rhat_limit,
                                ess_min, n_items, n_classes, n_chains, n_failed,
                                n_kept) {
  structure(list(
    items = items, chains = chains, converged = converged, on = on,
    firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    n_items = n_items, n_classes = n_classes, n_chains = n_chains,
    n_failed = n_failed, n_kept = n_kept
  ), class = "summary.corvath_fit")
}

# The label-invariant traces the diagnostics use: the weights when kept,
# otherwise whether each item holds its modal class.
diagnostic_traces <- function(view, modal) {
  if (!is.null(view$chains[[1L]]$weights)) {
    return(list(traces = lapply(view$chains, function(ch) ch$weights),
                on = "the weight of each item's drawn class"))
  }
  if (!is.null(view$chains[[1L]]$classes)) {
    return(list(traces = lapply(view$chains, function(ch) {
      held <- ch$classes == modal
      storage.mode(held) <- "double"
      held
    }), on = "whether each item holds its modal class"))
  }
  list(traces = NULL, on = NULL)
}

#' @rdname corvath_fit
#' @export
print.summary.corvath_fit <- function(x, ...) {
  it <- x$items
  label <- if (is.null(it$item_name)) as.character(it$item) else it$item_name
  cat(sprintf("corvath_run() summary: %s items, %d classes, %d chain%s, %s kept sweeps per chain\n",
              format(x$n_items, big.mark = ","), x$n_classes, x$n_chains,
              if (x$n_chains == 1L) "" else "s", format(x$n_kept, big.mark = ",")))
  if (x$n_failed > 0L) {
    cat(sprintf("(%d failed chain%s left out)\n", x$n_failed,
                if (x$n_failed == 1L) "" else "s"))
  }
  cat(sprintf("Firm items (modal class in >= %s%% of kept sweeps in every chain): %s of %s\n",
              format(100 * x$firm), format(sum(it$firm), big.mark = ","),
              format(x$n_items, big.mark = ",")))
  if (any(!it$firm) && any(it$firm)) {
    cat(sprintf("  not firm: %s\n", name_some(label[!it$firm], 8L)))
  }
  if (x$n_chains > 1L) {
    if (all(it$chains_agree)) {
      cat("Chains agree on the modal class of every item.\n")
    } else {
      cat(sprintf("Chains disagree on the modal class of %s item%s: %s\n",
                  format(sum(!it$chains_agree), big.mark = ","),
                  if (sum(!it$chains_agree) == 1L) "" else "s",
                  name_some(label[!it$chains_agree], 8L)))
    }
  }
  if (is.na(x$converged)) {
    cat("Convergence: not assessed (no traces kept; keep \"weights\" or \"classes\").\n")
  } else {
    judged <- !is.na(it$rhat)
    cat(sprintf("Convergence on %s (split R-hat, ESS):\n", x$on))
    if (any(judged)) {
      worst <- which.max(replace(it$rhat, !judged, -Inf))
      least <- which.min(replace(it$ess, !judged, Inf))
      cat(sprintf("  R-hat: max %.3f (item %s); items at or above %s: %s\n",
                  it$rhat[worst], label[worst], format(x$rhat_limit),
                  format(sum(it$rhat[judged] >= x$rhat_limit), big.mark = ",")))
      cat(sprintf("  ESS: min %.0f (item %s), median %.0f; items below %s: %s\n",
                  it$ess[least], label[least], stats::median(it$ess[judged]),
                  format(x$ess_min),
                  format(sum(it$ess[judged] < x$ess_min), big.mark = ",")))
    }
    if (any(!judged)) {
      cat(sprintf("  %s item%s with a constant trace (not assessed)\n",
                  format(sum(!judged), big.mark = ","),
                  if (sum(!judged) == 1L) "" else "s"))
    }
    cat(if (x$converged) "  Overall: converged by these measures.\n" else
      "  Overall: NOT converged; run longer or check the flagged items.\n")
  }
  # The least settled items: chains disagreeing first, then least frequent.
  order_by <- order(it$chains_agree, it$frequency, -replace(it$rhat, is.na(it$rhat), 0))
  shown <- utils::head(order_by, 10L)
  if (length(shown) > 0L) {
    cat("Least firm items:\n")
    tab <- data.frame(item = label[shown],
                      class = if (is.null(it$class_name)) it$class[shown] else
                        it$class_name[shown],
                      frequency = round(it$frequency[shown], 3),
                      agree = it$chains_agree[shown],
                      rhat = round(it$rhat[shown], 3),
                      ess = round(it$ess[shown]))
    print(tab, row.names = FALSE)
  }
  invisible(x)
}
