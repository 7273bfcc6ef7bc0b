# The prepared model, kept once per worker (or session) and run: the session
# makes the run's key, a worker prepares the model for the first round of
# that key it gets and keeps it for the run's further rounds.

model_cache <- new.env(parent = emptyenv())

new_run_key <- function() {
  model_cache$runs <- (if (is.null(model_cache$runs)) 0 else model_cache$runs) + 1
  paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), model_cache$runs)
}

cached_model <- function(key, links, priors) {
  if (!identical(model_cache$key, key)) {
    model_cache$model <- NULL
    model_cache$model <- native_model(links, priors)
    model_cache$key <- key
  }
  model_cache$model
}

forget_model <- function(key) {
  if (identical(model_cache$key, key)) {
    model_cache$model <- NULL
    model_cache$key <- NULL
  }
}
