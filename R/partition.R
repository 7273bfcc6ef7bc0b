# Labels and partitions: which classes the inputs cannot tell apart, and a
# check that the chains agree on the partition whatever its classes are
# called.

# Groups of classes that are exchangeable in the inputs: swapping two of
# them changes neither the priors (every item gives both the same weight)
# nor the links the model uses (links with column 1 set to zero, as the
# model never reads it). Classes joined through such swaps form one group,
# all of whose classes can be permuted. Returns a list of integer vectors,
# each of two or more classes, in increasing order; empty when every class
# is told apart.
exchangeable_classes <- function(links, priors) {
  J <- nrow(priors)
  if (J < 2L) return(list())
  used <- links
  used[, 1L] <- 0
  # Candidates are classes whose prior rows agree at one random-free
  # projection; each candidate swap is then checked exactly.
  weights <- seq(1, 2, length.out = ncol(priors))
  key <- as.vector(priors %*% weights)
  group <- seq_len(J)
  find <- function(a) {
    while (group[a] != a) a <- group[a]
    a
  }
  for (a in seq_len(J - 1L)) {
    for (b in which(key == key[a] & seq_len(J) > a)) {
      if (find(a) == find(b) || !identical(priors[a, ], priors[b, ])) next
      p <- seq_len(J)
      p[c(a, b)] <- c(b, a)
      if (all(used[p, p] == used)) group[find(b)] <- find(a)
    }
  }
  roots <- vapply(seq_len(J), find, integer(1))
  out <- unname(split(seq_len(J), roots))
  out[lengths(out) > 1L]
}

# The input message about exchangeable classes, said through `tell` (see
# input_messages()); `label` names classes.
tell_exchangeable <- function(links, priors, label, tell) {
  groups <- exchangeable_classes(links, priors)
  if (!length(groups)) return(invisible())
  text <- vapply(groups, function(g) label(g), character(1))
  tell("exchangeable_classes", unlist(groups), "priors", sprintf(paste0(
    "Classes %s are exchangeable in the inputs: swapping them changes neither ",
    "`priors` nor the links the model uses (columns 2 to J of `links`), so ",
    "their labels are not identified and chains may name the same partition's ",
    "classes differently. summary() checks that the chains agree on the ",
    "partition."), paste(text, collapse = "; classes ")))
}

# The item pairs the partition check follows: up to `most` anchors spread
# evenly over the items, each paired with the next item (cyclically) that
# chain 1 puts into the same modal class and with the next one it puts into
# another, so that the pairs hold both together and apart. The choice uses
# no random numbers.
partition_pairs <- function(modes, most = 200L) {
  n <- length(modes)
  if (n < 2L) return(matrix(integer(0), 0L, 2L))
  anchors <- unique(as.integer(round(seq(1, n, length.out = min(n, most)))))
  # The next item after `a` (cyclically) among the sorted items `among`,
  # NA when `a` is the only one.
  next_of <- function(a, among) {
    if (!length(among) || (length(among) == 1L && among == a)) return(NA_integer_)
    k <- findInterval(a, among) + 1L
    if (k > length(among)) among[1L] else among[k]
  }
  by_class <- split(seq_len(n), modes)
  pairs <- lapply(anchors, function(a) {
    same <- next_of(a, by_class[[as.character(modes[a])]])
    # The next item of another class: the first after `a` whose class
    # differs, found among the next item of each other class.
    others <- vapply(by_class[names(by_class) != as.character(modes[a])], next_of,
                     integer(1), a = a)
    other <- if (length(others)) others[which.min((others - a - 1L) %% n)] else NA
    rbind(if (!is.na(same)) c(a, same), if (!is.na(other)) c(a, other))
  })
  pairs <- do.call(rbind, pairs)
  if (is.null(pairs)) return(matrix(integer(0), 0L, 2L))
  pairs <- cbind(pmin(pairs[, 1L], pairs[, 2L]), pmax(pairs[, 1L], pairs[, 2L]))
  pairs[!duplicated(pairs), , drop = FALSE]
}

# The label-free check: for each pair, the 0/1 trace of "both items in one
# class" in every chain, measured as the items' indicators are. Chains that
# name the classes differently but agree on the partition give the same
# traces. Returns a data frame of the pairs: the items, the share of kept
# sweeps (chains pooled) in which they share a class, that share by chain,
# R-hat and bulk ESS, and whether the pair passes `limit`.
partition_check <- function(traces, chain_modes, labels, limit) {
  pairs <- partition_pairs(chain_modes[, 1L])
  together <- lapply(traces, function(tr) {
    same <- tr[pairs[, 1L], , drop = FALSE] == tr[pairs[, 2L], , drop = FALSE]
    storage.mode(same) <- "integer"
    same
  })
  share <- vapply(together, rowMeans, numeric(nrow(pairs)))
  share <- matrix(share, nrow = nrow(pairs))
  m <- trace_measures(together, tail = FALSE)
  rhat <- verdict_rhat(m)
  constant <- apply(share, 1L, function(s) all(s == 0) || all(s == 1))
  data.frame(
    item = labels[pairs[, 1L]], partner = labels[pairs[, 2L]],
    together = rowMeans(share),
    by_chain = apply(round(share, 3), 1L, paste, collapse = ", "),
    rhat = rhat, ess_bulk = m[, "ess_bulk"],
    converged = constant | (!is.na(rhat) & rhat < limit),
    stringsAsFactors = FALSE
  )
}

# The reason against convergence the partition check gives, if any.
partition_reason <- function(partition, limit) {
  bad <- which(!partition$converged)
  if (!length(bad)) return(character(0))
  bad <- bad[order(-replace(partition$rhat[bad], is.na(partition$rhat[bad]), Inf))]
  shown <- sprintf("items %s and %s (together in a share %s of the kept sweeps by chain)",
                   partition$item[bad], partition$partner[bad], partition$by_chain[bad])
  c(partition = sprintf(paste0(
    "the chains disagree on the partition, whatever their classes are called: ",
    "%d of %d item pairs checked have a co-assignment R-hat at or above %s or ",
    "cannot be measured: %s. Run more chains from other starts, or a longer ",
    "burn-in."), length(bad), nrow(partition), format(limit),
    name_some(shown, 3L)))
}
