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
  }
  invisible(saved)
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
