# Checkpoint files: everything needed to continue a run, written so that the
# last good file is never lost, read so that no file can run code, and used
# by one process at a time; corvath_resume() continues from one.
#
# A file is the XDR serialization of plain data (lists and vectors, no
# classes, calls as text), followed by a trailer with the format version and
# the XXH3 hash of what precedes it (src/core/checkpoint_file.h). The native
# reader refuses anything but plain data before it is built; then every field
# is checked (R/checkpoint-fields.R).

#' Continue a run from its checkpoint
#'
#' Finishes a run of [corvath_run()] that saved its progress with
#' `checkpoint =` and was stopped (killed, crashed, interrupted with Ctrl-C,
#' or with a chain that failed) and returns its result: the same
#' `"corvath_fit"` the uninterrupted run would have returned, `identical()`
#' apart from the timings. Chains that were finished are not run again;
#' chains that failed are run again from their last completed round. The
#' chains go to the current [future::plan()], which need not be the plan
#' of the first attempt.
#'
#' @param file (string) The checkpoint file.
#' @param checkpoint (string or `NULL`) Where the continued run saves its
#'   progress; by default the same file.
#' @param checkpoint_every (positive number) Seconds between checkpoints.
#' @param progress (`TRUE`, `FALSE` or `NA`) Whether to show progress; see
#'   [corvath_chains].
#'
#' @return A `"corvath_fit"`; see [corvath_run()]. Its `call` is rebuilt
#'   from the text the checkpoint keeps, so a call made with [do.call()] on
#'   values (a function or matrices in the call itself) comes back as the
#'   call that its text parses to, and one whose text does not parse as
#'   `NULL`.
#'
#' @section Errors:
#' A file that is missing, truncated, damaged (its hash does not match), not
#' a checkpoint, written by an unknown version of the format, or holding
#' anything a run cannot have written (an object other than plain data, or
#' a field of the wrong type, length or range) raises an error of class
#' `"corvath_checkpoint_error"` that names what is wrong; such a file is
#' never used, and reading it runs no code from it. So does a path that
#' another run or resume is using (see "Checkpoints" in [corvath_chains]).
#'
#' @seealso [corvath_chains] for how checkpoints are written.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' file <- tempfile(fileext = ".rds")
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, chains = 2,
#'                    seed = 1, checkpoint = file)
#' # A finished run resumes to its own result:
#' again <- corvath_resume(file)
#' fit$seconds <- again$seconds <- NULL
#' identical(fit, again)
#' unlink(file)
#' @md
#' @export
corvath_resume <- function(file, checkpoint = file,
                           checkpoint_every = getOption("corvath.checkpoint_every", 30),
                           progress = getOption("corvath.progress", NA)) {
  if (missing(file)) input_error("file", "must be given: the name of a checkpoint file.")
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    input_error("file", "must be the name of a checkpoint file.")
  }
  file <- path.expand(file)
  # No lock file is made beside what cannot be a checkpoint.
  if (!file.exists(file)) checkpoint_error(file, "does not exist.")
  if (dir.exists(file)) checkpoint_error(file, "is a directory, not a file.")
  # Held from before the file is read until the resumed run has written its
  # last checkpoint.
  lock <- checkpoint_lock(file)
  on.exit(checkpoint_unlock(lock))
  saved <- read_checkpoint(file)
  records <- lapply(saved$chains, function(chain) {
    rec <- list2env(chain, envir = new.env(parent = emptyenv()))
    rec$error <- NULL  # a failed chain is tried again from its last round
    rec$empty_rounds <- 0L
    rec
  })
  # The file's hash of the inputs was checked against the inputs it holds; it
  # is taken as inputs_hash() gives it, without attributes of the file's own.
  hash <- as.character(saved$inputs)
  names(hash) <- c("dimensions", "links", "priors")
  run <- list(job = saved$job, chains = records, hash = hash)
  held <- if (!is.null(checkpoint) && same_path(checkpoint, file)) lock
  chains <- drive_chains(run, checkpoint, checkpoint_every, progress, lock = held)
  record_facts(new_corvath_fit(saved$job, chains, hash), saved$job)
}

same_path <- function(a, b) {
  where <- function(f) {
    f <- path.expand(f)
    file.path(normalizePath(dirname(f), mustWork = FALSE), basename(f))
  }
  identical(where(a), where(b))
}

# Decides when to write: at most every `every` seconds, and less often when a
# write takes more than 2% of the time between writes. Takes the lock of the
# path for the run (unless the caller holds it: `lock`), so that no other
# run or resume can use it; release() gives it back.
# A write that fails (a full disk, say) is a warning: the run goes on and the
# next write tries again.
checkpoint_saver <- function(file, every, lock = NULL) {
  if (is.null(file)) {
    return(list(save = function(run, force = FALSE) invisible(FALSE),
                release = function() invisible()))
  }
  file <- path.expand(file)
  if (!dir.exists(dirname(file)) || file.access(dirname(file), 2L) != 0L) {
    input_error("checkpoint", sprintf(
      "must be a file in a directory that exists and can be written to; %s is not.",
      dirname(file)))
  }
  if (dir.exists(file)) {
    input_error("checkpoint", sprintf("must be a file; %s is a directory.", file))
  }
  own_lock <- is.null(lock)
  if (own_lock) lock <- checkpoint_lock(file)
  due <- elapsed_now() + every
  # The job does not change during a run: its call's text and the inputs'
  # hash are made once.
  fixed <- NULL
  list(
    save = function(run, force = FALSE) {
      if (!force && elapsed_now() < due) return(invisible(FALSE))
      began <- elapsed_now()
      written <- tryCatch({
        if (is.null(fixed)) fixed <<- checkpoint_fixed_parts(run$job, run$hash)
        write_checkpoint(run, file, fixed)
        TRUE
      }, error = function(e) {
        raise_warning("corvath_checkpoint_warning",
                      paste("the checkpoint could not be written:", conditionMessage(e)),
                      file = file)
        FALSE
      })
      took <- elapsed_now() - began
      due <<- elapsed_now() + max(every, 50 * took)
      invisible(written)
    },
    release = function() {
      if (own_lock) checkpoint_unlock(lock)
      lock <<- NULL
      invisible()
    }
  )
}

# What a checkpoint of `job` holds at every write: the call as text and the
# hash of the inputs (`hash`, or made here when NULL).
checkpoint_fixed_parts <- function(job, hash = NULL) {
  list(call = call_as_text(job$call), inputs = hash %||% inputs_hash(job$links, job$priors))
}

# The one constructor of what a checkpoint file holds: plain data only. The
# run's call and the chains' errors are kept as text, the inputs by their
# hash as well.
new_corvath_checkpoint <- function(run, fixed = checkpoint_fixed_parts(run$job)) {
  job <- run$job
  job["call"] <- list(fixed$call)
  list(
    format = "corvath checkpoint",
    version = format_version,
    generator = stream_generator,
    package_version = as.character(utils::packageVersion("corvath")),
    inputs = fixed$inputs,
    job = job,
    chains = lapply(run$chains, function(rec) {
      chain <- as.list(rec, all.names = TRUE)
      # Traces that no round has brought yet are saved whole: NA where no
      # sweep has come back, counts of zero.
      for (what in intersect(c("classes", "weights", "sizes", "counts"), names(chain))) {
        chain[what] <- list(whole_trace(chain[[what]]))
      }
      chain["error"] <- list(condition_as_text(rec$error))
      chain[order(names(chain))]
    })
  )
}

# Writes the checkpoint of `run` to `file` through a temporary file of its
# own, read back and checked before it replaces the old file; a failure is
# an error that leaves the old file as it was.
write_checkpoint <- function(run, file, fixed = checkpoint_fixed_parts(run$job)) {
  tryCatch(
    native_checkpoint_write(new_corvath_checkpoint(run, fixed), file, format_version),
    corvath_checkpoint_error = function(e) {
      checkpoint_error(file, "could not be written: ", conditionMessage(e))
    }
  )
  invisible(file)
}

checkpoint_error <- function(file, ...) {
  raise_error("corvath_checkpoint_error", paste0("checkpoint file ", file, " ", ...),
              file = file)
}

# Reads checkpoint `file` where it lies, checks every field and rebuilds the
# calls and the stored errors.
read_checkpoint <- function(file) {
  saved <- tryCatch(
    native_checkpoint_read(path.expand(file), format_version),
    corvath_checkpoint_error = function(e) {
      if (inherits(e, "corvath_error")) stop(e)
      checkpoint_error(file, conditionMessage(e), ".")
    }
  )
  validate_corvath_checkpoint(saved, file)
  saved$job$call <- call_from_text(saved$job$call)
  saved$chains <- lapply(saved$chains, function(chain) {
    chain["error"] <- list(condition_from_text(chain$error))
    chain
  })
  saved
}

# Takes the lock of checkpoint path `file` for this process: an flock() on
# `file`.lock, which the system releases when the process ends. Refuses a
# path that another run or resume holds, naming it.
checkpoint_lock <- function(file) {
  tryCatch(
    native_checkpoint_lock(checkpoint_lock_file(file)),
    corvath_checkpoint_lock_held = function(e) {
      owner <- conditionMessage(e)
      checkpoint_error(file, "is in use by another run or resume",
                       if (nzchar(owner)) sprintf(" (%s)", owner),
                       "; wait for it to end, or use another file.")
    },
    corvath_checkpoint_error = function(e) {
      if (inherits(e, "corvath_error")) stop(e)
      checkpoint_error(file, "cannot be locked: ", conditionMessage(e))
    }
  )
}

checkpoint_lock_file <- function(file) paste0(file, ".lock")

checkpoint_unlock <- function(lock) {
  if (!is.null(lock)) native_checkpoint_unlock(lock)
  invisible()
}
