# Checkpoint files: everything needed to continue a run, written atomically
# and checked before use; corvath_resume() continues from one.
#
# A file is the uncompressed serialization of the checkpoint list, followed by
# a fixed-length trailer with the format version and the MD5 checksum of what
# precedes it. A truncated file has no trailer and a damaged one fails the
# checksum, so neither is ever read as a checkpoint.


checkpoint_trailer <- function(version, md5) {
  sprintf("\ncorvath checkpoint %03d md5 %s\n", version, md5)
}
checkpoint_trailer_length <- nchar(checkpoint_trailer(1L, strrep("0", 32)))
checkpoint_trailer_pattern <- "^\ncorvath checkpoint ([0-9]{3}) md5 ([0-9a-f]{32})\n$"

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
#' @return A `"corvath_fit"`; see [corvath_run()].
#'
#' @section Errors:
#' A file that is missing, truncated, damaged (its checksum does not match),
#' not a checkpoint, or written by an unknown version of the format raises
#' an error of class `"corvath_checkpoint_error"` that says which; such a
#' file is never used.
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
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    input_error("file", "must be the name of a checkpoint file.")
  }
  saved <- read_checkpoint(file)
  remove_stale_temporaries(file)
  records <- lapply(saved$chains, function(chain) {
    rec <- list2env(chain, envir = new.env(parent = emptyenv()))
    rec$error <- NULL  # a failed chain is tried again from its last round
    rec$empty_rounds <- 0L
    rec
  })
  run <- list(job = saved$job, chains = records)
  chains <- drive_chains(run, checkpoint, checkpoint_every, progress)
  new_corvath_fit(saved$job, chains)
}

# Decides when to write: at most every `every` seconds, and less often when a
# write takes more than 2% of the time between writes.
# A write that fails (a full disk, say) is a warning: the run goes on and the
# next write tries again.
checkpoint_saver <- function(file, every) {
  if (is.null(file)) return(list(save = function(run, force = FALSE) invisible(FALSE)))
  file <- path.expand(file)
  if (!dir.exists(dirname(file)) || file.access(dirname(file), 2L) != 0L) {
    input_error("checkpoint", sprintf(
      "must be a file in a directory that exists and can be written to; %s is not.",
      dirname(file)))
  }
  due <- elapsed_now() + every
  list(save = function(run, force = FALSE) {
    if (!force && elapsed_now() < due) return(invisible(FALSE))
    began <- elapsed_now()
    written <- tryCatch({
      write_checkpoint(run, file)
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
  })
}

# The one constructor of the "corvath_checkpoint" class: what a checkpoint
# file holds.
new_corvath_checkpoint <- function(run) {
  structure(class = "corvath_checkpoint", list(
    format = "corvath checkpoint",
    version = format_version,
    generator = stream_generator,
    package_version = as.character(utils::packageVersion("corvath")),
    job = run$job,
    chains = lapply(run$chains, function(rec) as.list(rec, all.names = TRUE))
  ))
}

# Writes under a temporary name in the target's directory, then renames it
# over the target: the target is always either the old or the new checkpoint.
write_checkpoint <- function(run, file) {
  temporary <- file.path(dirname(file), sprintf(".%s.%d.tmp", basename(file),
                                                Sys.getpid()))
  on.exit(unlink(temporary))
  saveRDS(new_corvath_checkpoint(run), temporary, compress = FALSE)
  md5 <- unname(tools::md5sum(temporary))
  con <- file(temporary, open = "ab")
  writeChar(checkpoint_trailer(format_version, md5), con, eos = NULL,
            useBytes = TRUE)
  close(con)
  if (!file.rename(temporary, file)) {
    raise_error("corvath_checkpoint_error",
                sprintf("cannot write the checkpoint file %s", file), file = file)
  }
  invisible(file)
}

checkpoint_error <- function(file, ...) {
  raise_error("corvath_checkpoint_error", paste0("checkpoint file ", file, " ", ...),
              file = file)
}

# Reads and checks a checkpoint: the trailer, the checksum, then the contents.
read_checkpoint <- function(file) {
  if (!file.exists(file)) checkpoint_error(file, "does not exist.")
  size <- file.size(file)
  if (is.na(size) || size <= checkpoint_trailer_length) {
    checkpoint_error(file, "is too short to be a checkpoint: it is truncated or ",
                     "not a checkpoint.")
  }
  con <- file(file, open = "rb")
  on.exit(close(con))
  seek(con, size - checkpoint_trailer_length)
  trailer <- readBin(con, "raw", checkpoint_trailer_length)
  parts <- if (!any(trailer == as.raw(0L))) {
    trailer <- rawToChar(trailer)
    regmatches(trailer, regexec(checkpoint_trailer_pattern, trailer))[[1L]]
  }
  if (!length(parts)) {
    checkpoint_error(file, "does not end in a checkpoint trailer: it is truncated ",
                     "or not a checkpoint.")
  }
  version <- as.integer(parts[2L])
  if (version != format_version) {
    checkpoint_error(file, sprintf(
      "has format version %d; this version of corvath reads version %d.",
      version, format_version))
  }
  # The contents go to a temporary copy, which is checked and then read.
  body <- tempfile(fileext = ".rds")
  on.exit(unlink(body), add = TRUE)
  seek(con, 0)
  copy_bytes(con, body, size - checkpoint_trailer_length)
  if (!identical(unname(tools::md5sum(body)), parts[3L])) {
    checkpoint_error(file, "is damaged: its checksum does not match its contents.")
  }
  saved <- tryCatch(readRDS(body), error = function(e) {
    checkpoint_error(file, "cannot be read: ", conditionMessage(e))
  })
  validate_corvath_checkpoint(saved, file)
}

# The one check of what a checkpoint file held, once its checksum matched.
validate_corvath_checkpoint <- function(saved, file) {
  fields <- c("format", "version", "job", "chains")
  if (!is.list(saved) || !all(fields %in% names(saved)) ||
      !identical(saved$format, "corvath checkpoint") ||
      length(saved$chains) != saved$job$chains) {
    checkpoint_error(file, "does not hold a corvath checkpoint.")
  }
  # The chains' states hold their streams, which only their own generator can
  # go on drawing from.
  generator <- if (is.character(saved$generator)) saved$generator else "MRG32k3a"
  if (!identical(generator, stream_generator)) {
    checkpoint_error(file, sprintf(paste0(
      "holds chains drawing from %s streams; this version of corvath continues ",
      "%s streams only. Run it again, or resume it with the version of corvath ",
      "that wrote it."), generator, stream_generator))
  }
  saved
}

copy_bytes <- function(con, to, n) {
  out <- file(to, open = "wb")
  on.exit(close(out))
  chunk <- 16 * 2^20
  while (n > 0) {
    bytes <- readBin(con, "raw", min(chunk, n))
    if (!length(bytes)) break
    writeBin(bytes, out)
    n <- n - length(bytes)
  }
}

# Temporary files left by a writer that was killed mid-write.
remove_stale_temporaries <- function(file) {
  pattern <- sprintf("^\\.%s\\.[0-9]+\\.tmp$", gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1",
                                                    basename(file)))
  stale <- list.files(dirname(file), pattern = pattern, all.files = TRUE,
                      full.names = TRUE)
  unlink(stale)
}
