# Conditions of the run path and the helpers: the one constructor and the
# raisers of every error, warning and message the package signals beside
# corvath() (whose own condition classes are fixed and left alone), and
# their help page.

#' Conditions signalled by corvath
#'
#' Every error that [corvath_run()], [corvath_resume()], the summaries, the
#' plots and the conversions raise has the class `"corvath_error"` and one
#' subclass before it, so that a caller can tell the kinds apart with
#' [tryCatch()] or [withCallingHandlers()]:
#'
#' \describe{
#'   \item{`corvath_input_error`}{An argument is not what the function takes.
#'     Its message begins with the argument's name; its `argument` element
#'     names it.}
#'   \item{`corvath_chain_error`}{A chain failed. Its `chain` element is the
#'     chain's number and `parent` the condition that stopped it (a
#'     `"corvath_sampling_error"`, the error of a worker that died, ...). It
#'     is what `fit$chains[[k]]$error` holds; a run whose every chain failed
#'     ends with one, whose `errors` lists every chain's.}
#'   \item{`corvath_memory_error`}{A result would not fit in the memory the
#'     session can use. Its `bytes` element is the size asked for, `limit`
#'     the size allowed.}
#'   \item{`corvath_checkpoint_error`}{A checkpoint file cannot be read,
#'     written or trusted (missing, truncated, damaged, of another format).}
#'   \item{`corvath_worker_error`}{A worker or backend cannot run the package
#'     or its round: corvath is not installed there or is another version
#'     (`versions` holds both), the worker died or did not answer in time,
#'     the plan has no workers, or the work it returned does not fit the
#'     run. Its `parent`, when there is one, is the backend's own error.}
#' }
#'
#' Warnings have the class `"corvath_warning"` and one subclass:
#' `corvath_chain_failure` (a chain failed, the others are kept),
#' `corvath_checkpoint_warning` (a checkpoint could not be written; the run
#' goes on), `corvath_chains_left_out` (chains that failed or kept fewer
#' sweeps are left out of a conversion to draws; its `chains` element names
#' them) and `corvath_deprecated_warning` (an old name was used; given once
#' per session). Messages have the class `"corvath_message"` and one subclass:
#' `corvath_input_message` (an input that is used, but perhaps not as meant),
#' `corvath_checkpoint_message` (where an interrupted run was saved),
#' `corvath_round_message` (the backend's cost makes rounds, and so
#' checkpoints, less frequent than `checkpoint_every`),
#' `corvath_backend_message` (the plan runs the chains one after another;
#' given once per session and plan) and `corvath_queue_message` (rounds wait
#' in a scheduler's queue; given once per run).
#'
#' The raw routine [corvath()] keeps classes of its own
#' (`"corvath_invalid_input"`, `"corvath_sampling_error"`, ...), which do not
#' inherit from these.
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' tryCatch(corvath_run(ex$links, ex$priors, nsweeps = -1),
#'          corvath_input_error = function(e) e$argument)
#' @name corvath_conditions
#' @aliases corvath_error corvath_warning corvath_message corvath_input_error corvath_chain_error corvath_memory_error corvath_checkpoint_error corvath_worker_error corvath_chain_failure corvath_checkpoint_warning corvath_chains_left_out corvath_deprecated_warning corvath_input_message corvath_checkpoint_message corvath_round_message corvath_backend_message corvath_queue_message
#' @md
NULL

# A condition of class c(subclass, "corvath_<type>", type, "condition") with
# the given message and further fields.
corvath_condition <- function(subclass, message, ...,
                              type = c("error", "warning", "message")) {
  type <- match.arg(type)
  structure(
    class = c(subclass, paste0("corvath_", type), type, "condition"),
    list(message = message, call = NULL, ...)
  )
}

raise_error <- function(subclass, message, ...) {
  stop(corvath_condition(subclass, message, ..., type = "error"))
}

raise_warning <- function(subclass, message, ...) {
  warning(corvath_condition(subclass, message, ..., type = "warning"))
}

# message() prints a condition's message as it is, so the line end is added
# here.
raise_message <- function(subclass, message, ...) {
  message(corvath_condition(subclass, paste0(message, "\n"), ..., type = "message"))
}

# A bad argument: the message begins with the argument as written (`init`,
# `init[[2]]`), and `argument` holds it.
input_error <- function(arg, ...) {
  raise_error("corvath_input_error", paste0("`", arg, "` ", ...), argument = arg)
}

# The error that chain `chain` failed with: `parent` is what stopped it.
chain_error <- function(chain, parent, message = conditionMessage(parent)) {
  corvath_condition("corvath_chain_error", sprintf("chain %d: %s", chain, message),
                    chain = chain, parent = parent)
}

# The condition a chain error stands for: its parent, when it has one.
chain_cause <- function(e) {
  if (inherits(e, "corvath_chain_error") && !is.null(e$parent)) e$parent else e
}

# A condition with the original's class, message and call and nothing else,
# so that it can be stored without the objects it may point to.
plain_condition <- function(e) {
  structure(class = class(e),
            list(message = conditionMessage(e), call = conditionCall(e)))
}

# A bad argument whose message is given whole (it need not begin with the
# argument's name).
refuse_input <- function(arg, ...) {
  raise_error("corvath_input_error", paste0(...), argument = arg)
}
