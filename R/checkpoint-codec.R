# A checkpoint's fields and the records in memory they come from and go back
# to: the one place that says what a file holds of the job and of each chain
# record. A record in memory can gain bookkeeping of its own without any
# change to the files, which hold the fields listed here and no other.
# The check of every field read back is checkpoint-fields.R.

# The fields of a checkpoint, of its job and of its chain records. A field
# that is missing, or one not listed here, is refused by name; so is any value
# that a run cannot have written. `sizes` (class sizes per kept sweep) is the
# one field a record may lack.
checkpoint_fields <- c("format", "version", "generator", "package_version",
                       "inputs", "job", "chains")
job_fields <- c("links", "priors", "item_names", "class_names", "nsweeps",
                "burnin", "thin", "keep", "chains", "starts", "init", "rng",
                "seed", "call")
chain_fields <- c("chain", "state", "rng", "init", "kept", "filled", "classes",
                  "weights", "counts", "sizes", "done", "seconds", "rate",
                  "error", "empty_rounds")
chain_fields_required <- setdiff(chain_fields, "sizes")

# The job's fields whose name in memory differs from the file's.
job_names_in_memory <- c(nsweeps = "sweeps_to_run")

job_name_in_memory <- function(field) {
  if (field %in% names(job_names_in_memory)) job_names_in_memory[[field]] else field
}

# What a checkpoint of `job` holds at every write: the call as text and the
# hash of the inputs.
checkpoint_fixed_parts <- function(job) {
  list(call = call_as_text(job$call), inputs = job$hash)
}

# The one constructor of what a checkpoint file holds: plain data only. The
# run's call and the chains' errors are kept as text, the inputs by their
# hash as well.
new_corvath_checkpoint <- function(run, fixed = checkpoint_fixed_parts(run$job)) {
  list(
    format = "corvath checkpoint",
    version = format_version,
    generator = stream_generator,
    package_version = as.character(utils::packageVersion("corvath")),
    inputs = fixed$inputs,
    job = job_as_fields(run$job, fixed$call),
    chains = lapply(run$chains, chain_as_fields)
  )
}

# The job's fields in a file, in their order; the call as `call_text`.
job_as_fields <- function(job, call_text) {
  fields <- lapply(job_fields, function(field) job[[job_name_in_memory(field)]])
  names(fields) <- job_fields
  fields["call"] <- list(call_text)
  fields
}

# The fields of a chain record in a file, by name. Traces that no round has
# brought yet are saved whole: NA where no sweep has come back, counts of
# zero. A record resumed from a file without sizes saves none.
chain_as_fields <- function(rec) {
  chain <- mget(intersect(chain_fields, names(rec)), envir = rec)
  for (what in intersect(names(run_outputs), names(chain))) {
    chain[what] <- list(whole_trace(chain[[what]]))
  }
  chain["error"] <- list(condition_as_text(rec$error))
  chain[order(names(chain))]
}

# The job of a checkpoint read back (read_checkpoint()), with the hash of its
# inputs, which the file's own fields were checked against.
job_from_checkpoint <- function(saved) {
  fields <- saved$job
  hash <- as.character(saved$inputs)
  names(hash) <- c("dimensions", "links", "priors")
  new_job(links = fields$links, priors = fields$priors,
          item_names = fields$item_names, class_names = fields$class_names,
          sweeps_to_run = fields$nsweeps, burnin = fields$burnin,
          thin = fields$thin, keep = fields$keep, chains = fields$chains,
          starts = fields$starts, init = fields$init, rng = fields$rng,
          seed = fields$seed, call = fields$call, hash = hash)
}

# The chain records of a checkpoint read back.
records_from_checkpoint <- function(saved) {
  lapply(saved$chains, chain_record)
}
