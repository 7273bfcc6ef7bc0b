# How long a chain's rounds are, how long a worker is given to answer, and how
# often the session looks at its rounds.

# The length of rounds and the time a worker is given to answer. A round of
# `every` seconds at first. The backend's cost of a round (the time from
# sending it to taking it back, less the round's own time) is its fixed cost
# (start-up, submission, polling) plus the transfer of the traces, which grows
# with the round; only the fixed part, the intercept of the cost against the
# round's time over the last rounds, is worth longer rounds: they are made at
# least that / getOption("corvath.overhead_share", 0.02) long. A chain's
# first round is not counted: it also pays for starting the worker's corvath
# and carries the inputs. When the rounds get longer than `every`, a message
# says so once per run (unless `told`). The timeout is
# getOption("corvath.worker_timeout"), by default ten rounds and the cost of
# one, at least five minutes.
round_sizer <- function(every, backend, told = FALSE) {
  share <- getOption("corvath.overhead_share", 0.02)
  costs <- worked <- numeric()
  seconds <- every
  fixed <- 0
  list(
    seconds = function() seconds,
    fixed_cost = function() fixed,
    timeout = function() {
      limit <- getOption("corvath.worker_timeout")
      if (!is.null(limit)) return(limit)
      max(300, 10 * (seconds + if (length(costs)) max(costs) else 0))
    },
    measured = function(took, round_seconds, first = FALSE) {
      if (!backend$parallel || first || !is.finite(took) ||
          !is.finite(round_seconds)) return()
      costs <<- utils::tail(c(costs, max(0, took - round_seconds)), 9L)
      worked <<- utils::tail(c(worked, round_seconds), 9L)
      fixed <<- fixed_round_cost(costs, worked)
      seconds <<- max(every, fixed / share)
      if (!told && seconds > 1.5 * every) {
        told <<- TRUE
        raise_message("corvath_round_message", sprintf(paste(
          "Each round costs about %s on this backend, so rounds (and",
          "checkpoints) come every %s rather than every %s."),
          format_seconds(fixed), format_seconds(seconds),
          format_seconds(every)), seconds = seconds)
      }
    }
  )
}

# The intercept of a least-squares line of `cost` against `worked`, within
# 0 and the smallest cost; the median cost while the rounds' times do not
# differ enough to tell.
fixed_round_cost <- function(cost, worked) {
  if (length(cost) < 2L || diff(range(worked)) < 0.25 * max(worked)) {
    return(stats::median(cost))
  }
  slope <- sum((worked - mean(worked)) * (cost - mean(cost))) /
    sum((worked - mean(worked))^2)
  min(min(cost), max(0, mean(cost) - slope * mean(worked)))
}

# The session's wait between looks at its rounds: 20 ms, growing by half at
# every look that finds nothing up to 1 s (and to no more than 2% of a round,
# so that the wait adds little to a round's time), back to 20 ms once a round
# is taken.
backoff <- function(round_seconds, first = 0.02, most = 1) {
  delay <- first
  last <- 0
  list(
    wait = function() {
      last <<- delay
      Sys.sleep(delay)
      delay <<- min(delay * 1.5, max(first, min(most, 0.02 * round_seconds())))
    },
    reset = function() {
      delay <<- first
      last <<- 0
    },
    # What the last wait may have added to a round's time, on average.
    slack = function() last / 2
  )
}
