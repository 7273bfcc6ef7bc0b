# What a run records of each chain: one entry per output. The chain record
# and a round's result (records.R, scheduler.R, worker-round.R), the checkpoint
# (checkpoint-codec.R, checkpoint-fields.R), corvath_bind() (continuation.R),
# the validator of a fit (fit-class.R), the view (fit-view.R), the draws
# (draws.R, coda.R) and the accessors (accessors.R) all read them from here;
# the native side has its own copy in src/core/sampler/kept_sweeps.h.
#
#   output   kept when         type     rows     per        fill  draws
#   classes  keep "classes"    integer  items    kept sweep NA    class[i], 1st
#   weights  keep "weights"    double   items    kept sweep NA    weight[i], 3rd
#   sizes    always            integer  classes  kept sweep NA    size[c], 2nd
#   counts   keep "counts"     integer  classes  the run    0     (none)
#
# A per-kept-sweep output is a rows x (kept sweeps) matrix; counts are a
# classes x items matrix added to over the kept sweeps. `fill` is what an
# unfilled column (or count) holds, `check` whether the sweeps done hold
# values a run can make (see check_chain_record()), `shape` how a fit's
# validator describes the matrix. The entries' order is that of a fit's chain
# (and of `keep`); `draws_at` places the draws' families (class, size,
# weight).
run_outputs <- list(
  classes = list(
    keep = "classes", type = "integer", rows = "items", per = "sweep",
    fill = NA_integer_, draws = "class", draws_at = 1L,
    shape = "must be a matrix of %s rows (items) and one column per kept sweep.",
    check = function(x, at) at$within(x, 1L, at$n_classes)
  ),
  weights = list(
    keep = "weights", type = "double", rows = "items", per = "sweep",
    fill = NA_real_, draws = "weight", draws_at = 3L,
    shape = "must be a matrix of %s rows (items) and one column per kept sweep.",
    check = function(x, at) at$within(x, 0, 1)
  ),
  sizes = list(
    keep = NA_character_, type = "integer", rows = "classes", per = "sweep",
    fill = NA_integer_, draws = "size", draws_at = 2L,
    shape = "must be a matrix of one row per class and one column per kept sweep.",
    check = function(x, at) {
      at$within(x, 0L, at$n_items) &&
        all(colSums(x[, at$done, drop = FALSE]) == at$n_items)
    }
  ),
  counts = list(
    keep = "counts", type = "integer", rows = "classes", per = "run",
    fill = 0L, draws = NA_character_, draws_at = NA_integer_,
    shape = "must be a classes x items matrix.",
    # No count is larger than the kept sweeps done: every item's counts add
    # up to them, so that the next sweeps cannot overflow an integer.
    check = function(x, at) {
      r <- range(x)
      !anyNA(r) && r[1L] >= 0L && all(colSums(x) == at$filled)
    }
  )
)

# One column of the table, named by output.
output_column <- function(column) {
  vapply(run_outputs, function(o) o[[column]], run_outputs[[1L]][[column]])
}

# The `keep` choices, in their order.
keep_choices <- function() {
  keep <- output_column("keep")
  unname(keep[!is.na(keep)])
}

# The outputs a run with `keep` records, in the table's order.
recorded_outputs <- function(keep) {
  kept <- output_column("keep")
  names(kept)[is.na(kept) | kept %in% keep]
}

# Of `outputs`, those recorded per kept sweep.
per_sweep <- function(outputs) {
  outputs[output_column("per")[outputs] == "sweep"]
}

# The rows of output `what` for a run of n_items items and n_classes classes.
output_rows <- function(what, n_items, n_classes) {
  if (run_outputs[[what]]$rows == "items") n_items else n_classes
}

# The families of the draws, in their order: class, size, weight.
draws_families <- function() {
  d <- output_column("draws")
  at <- output_column("draws_at")
  unname(d[!is.na(d)][order(at[!is.na(d)])])
}

# The output whose draws are the family `family`.
family_output <- function(family) {
  d <- output_column("draws")
  names(d)[!is.na(d) & d == family]
}
