# The checks of a checkpoint that look at several fields together, run once
# every field has been checked alone (R/checkpoint-fields.R): names that
# print, chain states holding their fields and nothing else, states that are
# what the model makes them, and traces, counts, sizes and states that agree
# with each other. A crafted file whose hashes were recomputed still has to
# pass them. Each costs time linear in the size of the file.

# The fields of a chain state, as the sampler writes them.
state_fields <- c("class", "moved", "support", "order", "rng", "sweeps")

# `saved` is the checkpoint read from `file`, its fields checked alone.
check_checkpoint_consistency <- function(saved, file) {
  job <- saved$job
  for (what in c("item_names", "class_names")) {
    x <- job[[what]]
    if (!is.null(x) && (!all(validUTF8(x)) || any(Encoding(x) == "bytes"))) {
      refuse_field(file, paste0("job$", what), "must be text in UTF-8 (or ASCII).")
    }
  }
  for (k in seq_along(saved$chains)) {
    check_state_fields(job$starts[[k]], sprintf("job$starts[[%d]]", k), file)
    check_state_fields(saved$chains[[k]]$state, sprintf("chains[[%d]]$state", k), file)
    check_support(job$links, job$starts[[k]], sprintf("job$starts[[%d]]$support", k), file)
    check_support(job$links, saved$chains[[k]]$state,
                  sprintf("chains[[%d]]$state$support", k), file)
    check_chain_traces(saved$chains[[k]], k, job, file)
  }
  # Chains on one stream would draw the same numbers and fake agreement.
  check_distinct(job$rng, "job$rng[[%d]]", file)
  check_distinct(lapply(saved$chains, function(rec) rec$state$rng),
                 "chains[[%d]]$state$rng", file)
  invisible(saved)
}

check_distinct <- function(streams, where, file) {
  given <- !vapply(streams, is.null, logical(1))
  twin <- anyDuplicated(streams[given])
  if (twin) {
    k <- which(given)[twin]
    first <- which(given)[match(streams[k], streams[given])]
    refuse_field(file, sprintf(where, k), sprintf(
      "is the stream of chain %d: no two chains share a stream.", first))
  }
}

# A state's support recomputed from its classes and the model's link columns
# (see check_support() in src/core/files/chain_consistency.h for the bound).
check_support <- function(links, state, where, file) {
  if (is.null(state)) return(invisible())
  m <- .Call("corvath_support_check", links, state$class, state$support, state$sweeps,
             PACKAGE = "corvath")
  if (m[1L] > 0) {
    refuse_field(file, where, sprintf(paste0(
      "is not the link sums of the state's classes: row %d is %s where the classes ",
      "give %s, more than the %s that the rounding of %s sweeps can explain."),
      m[1L], format(m[2L], digits = 17L), format(m[3L], digits = 17L),
      format(m[4L], digits = 3L), format(state$sweeps)))
  }
  invisible()
}

# The record's traces, counts, sizes and state agree with each other.
check_chain_traces <- function(rec, k, job, file) {
  at <- function(field) sprintf("chains[[%d]]$%s", k, field)
  if (is.null(rec$sizes)) {
    refuse_field(file, at("sizes"), paste0(
      "is missing: every chain record of this format holds the class sizes of its ",
      "kept sweeps."))
  }
  classes <- if ("classes" %in% job$keep) rec$classes
  counts <- if ("counts" %in% job$keep) rec$counts
  # A file holds the kept sweeps done: with none, there is nothing to compare
  # (the counts were checked to be zeros).
  found <- if (ncol(rec$sizes) > 0L) {
    .Call("corvath_trace_check", classes, counts, rec$sizes, rec$filled,
          PACKAGE = "corvath")
  } else c(0L, 0L)
  switch(found[1L] + 1L,
    NULL,
    refuse_field(file, at("counts"), sprintf(
      "does not tabulate the class trace `classes` (item %d).", found[2L])),
    refuse_field(file, at("sizes"), sprintf(
      "is not the class sizes of the class trace `classes` (kept sweep %d).", found[2L])),
    refuse_field(file, at("counts"), sprintf(
      "adds up to other totals than the sizes of the kept sweeps (class %d).", found[2L]))
  )
  # The state after the last kept sweep is that sweep's classes.
  state <- rec$state
  if (!is.null(classes) && rec$filled > 0 && !is.null(state) &&
      rec$kept[rec$filled] == state$sweeps &&
      !identical(state$class, classes[, rec$filled])) {
    refuse_field(file, at("state$class"), sprintf(
      "is not the classes of the last kept sweep (%s) in `classes`.", format(state$sweeps)))
  }
  invisible()
}

check_state_fields <- function(state, where, file) {
  if (is.null(state)) return(invisible())
  fields <- names(state)
  if (is.null(fields) || anyNA(fields) || anyDuplicated(fields)) {
    refuse_field(file, where, "must be a list with a name for each element.")
  }
  extra <- setdiff(fields, state_fields)
  if (length(extra)) {
    refuse_field(file, paste0(where, "$", extra[1L]), "is not a field of a chain state.")
  }
  missing <- setdiff(state_fields, fields)
  if (length(missing)) refuse_field(file, paste0(where, "$", missing[1L]), "is missing.")
  invisible()
}
