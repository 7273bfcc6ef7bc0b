# Checkpoint files: everything needed to continue a run, written so that the
# last good file is never lost, read so that no file can run code, and used
# by one process at a time; corvath_resume() continues from one.
#
# A file is the XDR serialization of plain data (lists and vectors, no
# classes, calls as text), followed by a trailer with the format version and
# the XXH3 hash of what precedes it (src/core/files/checkpoint_file.h). The native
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
#'   progress; by default the same file. Only this path is locked: `file`
#'   itself is only read, so a checkpoint that cannot be written (in a
#'   read-only directory, say) resumes to another path.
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
#' With a key set (see [corvath_checkpoint_key]), a file whose keyed hash
#' does not match, or that has none, is refused the same way.
#'
#' @seealso [corvath_chains] for how checkpoints are written,
#'   [corvath_checkpoint_key] for checkpoints in directories others can write.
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
  if (is_symlink(file)) checkpoint_error(file, "is a symbolic link; give the file it points to.")
  # The path the run goes on writing is locked from before the file is read
  # until its last checkpoint; the file read is only read, so a checkpoint
  # that cannot be written resumes to another path.
  lock <- NULL
  if (!is.null(checkpoint)) {
    checkpoint <- check_checkpoint_path(checkpoint)
    lock <- checkpoint_lock(checkpoint)
  }
  on.exit(checkpoint_unlock(lock))
  saved <- read_checkpoint(file)
  # The file's hash of the inputs was checked against the inputs it holds; the
  # job takes it as inputs_hash() gives it, without attributes of the file's own.
  job <- job_from_checkpoint(saved)
  records <- lapply(records_from_checkpoint(saved), function(rec) {
    rec$error <- NULL  # a failed chain is tried again from its last round
    rec$empty_rounds <- 0L
    rec
  })
  run <- list(job = job, chains = records)
  chains <- drive_chains(run, checkpoint, checkpoint_every, progress, lock = lock)
  record_facts(new_corvath_fit(job, chains), job)
}

is_symlink <- function(file) {
  link <- Sys.readlink(file)
  !is.na(link) && nzchar(link)
}

# The checkpoint path a run or resume writes, checked before it is locked:
# a file (or none yet) in a directory that can be written to. A symbolic
# link is refused, as the reader refuses it: the writer would replace the
# link, not the file it points to.
check_checkpoint_path <- function(file) {
  file <- path.expand(file)
  if (!dir.exists(dirname(file)) || file.access(dirname(file), 2L) != 0L) {
    input_error("checkpoint", sprintf(
      "must be a file in a directory that exists and can be written to; %s is not.",
      dirname(file)))
  }
  if (dir.exists(file)) {
    input_error("checkpoint", sprintf("must be a file; %s is a directory.", file))
  }
  if (is_symlink(file)) {
    checkpoint_error(file, "is a symbolic link; give the file it points to.")
  }
  file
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
  file <- check_checkpoint_path(file)
  # A key that cannot be used stops the run before its first sweep.
  checkpoint_key()
  own_lock <- is.null(lock)
  if (own_lock) lock <- checkpoint_lock(file)
  due <- elapsed_now() + every
  # The job does not change during a run: its call's text and the inputs'
  # hash are made once.
  fixed <- NULL
  lost <- FALSE
  list(
    save = function(run, force = FALSE) {
      if (lost) return(invisible(FALSE))
      if (!force && elapsed_now() < due) return(invisible(FALSE))
      # A lock file removed or replaced may now be another process's lock:
      # this run stops writing rather than write beside it.
      if (!native_checkpoint_lock_holds(lock)) {
        lost <<- TRUE
        raise_warning("corvath_checkpoint_warning", sprintf(paste0(
          "the checkpoint is no longer written: its lock file %s was removed or ",
          "replaced, so another run or resume may be using the path."),
          checkpoint_lock_file(file)), file = file)
        return(invisible(FALSE))
      }
      began <- elapsed_now()
      written <- tryCatch({
        if (is.null(fixed)) fixed <<- checkpoint_fixed_parts(run$job)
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

# Writes the checkpoint of `run` to `file` through a temporary file of its
# own, read back and checked before it replaces the old file; a failure is
# an error that leaves the old file as it was.
write_checkpoint <- function(run, file, fixed = checkpoint_fixed_parts(run$job)) {
  payload <- new_corvath_checkpoint(run, fixed)
  # The payload reads the traces still being filled where they lie; they are
  # let go of once written.
  on.exit(native_release_trace_views(payload))
  tryCatch(
    write_checkpoint_payload(payload, file, format_version),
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
    read_checkpoint_payload(path.expand(file), format_version),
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
# `file`.lock, which the system releases when the process ends, and which is
# removed when the lock is given back (a lock file left behind is from a
# process that was killed; it holds nothing). Refuses a path that another
# run or resume holds, naming it, and a lock path that is not a regular file
# with one link, owned by this user.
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
