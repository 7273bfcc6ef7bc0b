# Conditions of the run path and the helpers: the one constructor and
# raisers of every error, warning and message the package signals beside
# corvath() (whose own condition classes are fixed and left alone).

input_error <- function(arg, ...) {
  message <- paste0("`", arg, "` ", ...)
  stop(structure(
    class = c("corvath_input_error", "error", "condition"),
    list(message = message, call = NULL, argument = arg)
  ))
}

# A condition with the original's class, message and call and nothing else,
# so that it can be stored without the objects it may point to.
plain_condition <- function(e) {
  structure(class = class(e),
            list(message = conditionMessage(e), call = conditionCall(e)))
}
