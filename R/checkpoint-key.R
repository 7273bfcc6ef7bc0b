# Keyed checkpoints: with a key set by the user, every checkpoint carries the
# HMAC-SHA-256 of its stream's SHA-256, and a resume refuses a file whose keyed hash
# does not verify or that has none. The key is never written anywhere; the
# keyed hash is computed by the digest package.
#
# The trailer's XXH3 hash only tells a damaged file from a whole one: anyone
# who can write the file can recompute it. A keyed hash can only be made by
# whoever holds the key, so in a directory that others can write to (a
# shared scratch space, say) it tells a checkpoint written by one's own runs
# from a file someone else put or changed there.

#' Keyed checkpoints
#'
#' With a key set, every checkpoint a run or resume writes carries a keyed
#' hash of its contents (HMAC-SHA-256 of their SHA-256), and [corvath_resume()] refuses, with
#' a `"corvath_checkpoint_error"`, a file whose keyed hash does not match or
#' that has none.
#'
#' Without a key, a checkpoint's hash (XXH3) tells a damaged or truncated
#' file from a whole one, and the reader refuses anything a run cannot have
#' written; but anyone who can write the file can also write a different,
#' well-formed one (other links, other states) and recompute the hash. Set a
#' key when checkpoints lie where others can write: a shared directory, a
#' scratch space of a cluster, a file sent from elsewhere. Then only someone
#' who holds the key can make a file that resumes.
#'
#' The key is `getOption("corvath.checkpoint_key")`, or else the environment
#' variable `CORVATH_CHECKPOINT_KEY`: a non-empty string, kept secret (an
#' environment variable is often easier to keep out of scripts and logs).
#' It is never written to a file. The keyed hash is computed by the
#' \pkg{digest} package; a key set without \pkg{digest} installed is an
#' error, never a silent skip. Files written without a key keep their format,
#' and a resume without a key reads a keyed file without checking its keyed
#' hash. The workers of a run do not need the key: only the session that
#' writes and reads the checkpoint.
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' if (requireNamespace("digest", quietly = TRUE)) {
#'   file <- tempfile(fileext = ".rds")
#'   old <- options(corvath.checkpoint_key = "a secret of my own")
#'   fit <- corvath_run(ex$links, ex$priors, nsweeps = 50, seed = 1, checkpoint = file)
#'   again <- corvath_resume(file)
#'   options(corvath.checkpoint_key = "another key")
#'   try(corvath_resume(file))  # refused: the keyed hash does not match
#'   options(old)
#'   unlink(file)
#' }
#' @name corvath_checkpoint_key
#' @md
NULL

# The key set by the user, or NULL; an error when it is set but unusable.
checkpoint_key <- function() {
  key <- getOption("corvath.checkpoint_key")
  from <- "options(corvath.checkpoint_key)"
  if (is.null(key)) {
    key <- Sys.getenv("CORVATH_CHECKPOINT_KEY", "")
    from <- "the environment variable CORVATH_CHECKPOINT_KEY"
    if (!nzchar(key)) return(NULL)
  }
  if (!is.character(key) || length(key) != 1L || is.na(key) || !nzchar(key)) {
    raise_error("corvath_input_error", sprintf(
      "The checkpoint key, %s, must be a non-empty string.", from),
      argument = "corvath.checkpoint_key")
  }
  if (!has_digest()) {
    raise_error("corvath_checkpoint_error", sprintf(paste0(
      "A checkpoint key is set (%s), but the package digest, which computes ",
      "the keyed hash of checkpoints, is not installed: install it, or unset the key."),
      from))
  }
  key
}

has_digest <- function() requireNamespace("digest", quietly = TRUE)

# The keyed hash of the first `n` of `bytes`: HMAC-SHA-256 of their SHA-256,
# so that a large stream is hashed where it lies, never copied (a keyed hash
# of the stream itself would need it whole again beside its inner pad). It
# is as hard to forge as the HMAC of the stream, since SHA-256 has no known
# collisions.
checkpoint_mac <- function(key, bytes, n = length(bytes)) {
  inner <- digest::digest(bytes, algo = "sha256", serialize = FALSE, length = n, raw = TRUE)
  digest::hmac(key, inner, algo = "sha256", serialize = FALSE)
}

# Writes the plain-data checkpoint `payload` as `file`, with the keyed hash
# when a key is set.
write_checkpoint_payload <- function(payload, file, version) {
  key <- checkpoint_key()
  if (is.null(key)) return(native_checkpoint_write(payload, file, version))
  # As the native writer serializes: XDR, version 2 (every vector in full).
  body <- serialize(payload, NULL, xdr = TRUE, version = 2L)
  .Call("corvath_checkpoint_write_bytes", body, checkpoint_mac(key, body), file, version,
        PACKAGE = "corvath")
}

# The checked contents of checkpoint `file`; with a key set, read whole and
# refused unless its keyed hash matches before anything is built from it.
read_checkpoint_payload <- function(file, version) {
  key <- checkpoint_key()
  if (is.null(key)) return(native_checkpoint_read(file, version))
  bytes <- .Call("corvath_checkpoint_file_bytes", file, PACKAGE = "corvath")
  stream <- .Call("corvath_checkpoint_stream_of", bytes, version, PACKAGE = "corvath")
  if (!nzchar(stream[[2L]])) {
    checkpoint_error(file, "has no keyed hash, but a checkpoint key is set: it was ",
                     "written without the key, or by someone else. ",
                     "Resume it without the key only if you trust it.")
  }
  if (!identical(checkpoint_mac(key, bytes, stream[[1L]]), stream[[2L]])) {
    checkpoint_error(file, "has a keyed hash that does not match: it was written ",
                     "with another key, or changed since it was written.")
  }
  .Call("corvath_checkpoint_read_bytes", bytes, version, PACKAGE = "corvath")
}
