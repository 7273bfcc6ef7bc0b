# How a backend's rounds carry the run's inputs, and the model a worker
# prepares from them. The session names the
# inputs by their hash and, for backends whose workers do not last beyond a
# round, writes them once to a file; a worker keeps the model of the last
# inputs it was sent and finds it again by the hash.

model_cache <- new.env(parent = emptyenv())

# What a run's rounds carry of its inputs: their hash always; the matrices
# themselves for the first round of each chain ("inline") or never, with the
# path of a file that holds them ("file"); or always, where a round costs no
# transfer (the session itself, forked workers). `hash` is inputs_hash() of
# links and priors (the job's own). `checkpoint` (or NULL) tags the file's
# name, see inputs_prefix().
inputs_transport <- function(links, priors, mode = c("always", "inline", "file"),
                             dir = tempdir(), hash, checkpoint = NULL) {
  mode <- match.arg(mode)
  hash <- paste(hash, collapse = "-")
  path <- NULL
  # What a killed run of the same checkpoint left in `dir` goes first,
  # whichever backend this run has.
  prefix <- inputs_prefix(checkpoint)
  if (!is.null(checkpoint)) unlink(Sys.glob(file.path(dir, paste0(prefix, "*"))))
  if (mode == "file") {
    # Each run has a file of its own, removed when the run ends.
    path <- tempfile(prefix, tmpdir = dir, fileext = ".rds")
    written <- tryCatch({
      saveRDS(list(links = links, priors = priors), path, compress = FALSE)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!written) {
      unlink(path)
      raise_error("corvath_worker_error", sprintf(
        "the run's inputs cannot be written to %s, where its workers read them", dir))
    }
    path <- normalizePath(path)
  }
  list(mode = mode, hash = hash, path = path, links = links, priors = priors)
}

# The start of the names of a run's inputs file and of its chains' state
# and heartbeat files (inputs file name, less ".rds", then "-state-k.rds" or
# "-beat-k.txt"). A run with a checkpoint adds a hash of the checkpoint's
# path: the run holds the
# checkpoint's lock, so files of that name are a killed run's, which the next
# run or resume of the checkpoint removes.
inputs_prefix <- function(checkpoint) {
  if (is.null(checkpoint)) return("corvath-inputs-")
  path <- file.path(normalizePath(dirname(path.expand(checkpoint)), mustWork = FALSE),
                    basename(checkpoint))
  tag <- inputs_hash(matrix(as.double(utf8ToInt(enc2utf8(path))), ncol = 1L),
                     matrix(0, 0L, 0L))[["links"]]
  paste0("corvath-inputs-", substr(tag, 1L, 12L), "-")
}

# The part of `transport` that a round carries.
round_transport <- function(transport, first_round) {
  send <- transport$mode == "always" || transport$mode == "inline" && first_round
  list(hash = transport$hash, path = transport$path,
       links = if (send) transport$links, priors = if (send) transport$priors)
}

# The model of a round's inputs: the cached one when the hash matches, else
# prepared from the matrices the round carries or from the file it names.
# NULL when the round carries neither and the worker has lost the model.
cached_model <- function(transport) {
  if (identical(model_cache$hash, transport$hash)) return(model_cache$model)
  links <- transport$links
  priors <- transport$priors
  if (is.null(links) && !is.null(transport$path)) {
    saved <- if (file.exists(transport$path)) {
      tryCatch(readRDS(transport$path), error = function(e) NULL)
    }
    if (!is.list(saved) ||
        !identical(paste(inputs_hash(saved$links, saved$priors), collapse = "-"),
                   transport$hash)) {
      raise_error("corvath_worker_error", sprintf(
        "the run's inputs are not where the session wrote them (%s) or were changed; the workers must see the session's disk there",
        transport$path))
    }
    links <- saved$links
    priors <- saved$priors
  }
  if (is.null(links)) return(NULL)
  model_cache$model <- NULL
  model_cache$hash <- NULL
  model_cache$model <- native_model(links, priors)
  model_cache$hash <- transport$hash
  model_cache$model
}

# Keeps `model`, prepared from the inputs whose hash is `hash`, as the model
# a round in this session finds by that hash.
keep_model <- function(model, hash) {
  model_cache$model <- NULL
  model_cache$hash <- NULL
  model_cache$model <- model
  model_cache$hash <- paste(hash, collapse = "-")
  invisible(model)
}

forget_model <- function(transport) {
  if (identical(model_cache$hash, transport$hash)) {
    model_cache$model <- NULL
    model_cache$hash <- NULL
  }
  if (!is.null(transport$path)) unlink(transport$path)
}
