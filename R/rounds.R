# How long a chain's rounds are, how long a worker is given to answer, and how
# often the session looks at its rounds.

# The share of a round, or of a segment, that its own fixed cost may take.
overhead_share <- function() getOption("corvath.overhead_share", 0.02)

# The length of rounds and the time a worker is given to answer. A round of
# `every` seconds at first. The backend's cost of a round (the time from
# sending it to its end, less the round's own time) is its fixed cost
# (start-up, submission, polling) plus the transfer of the traces, which grows
# with the round; only the fixed part, the intercept of the cost against the
# round's time over the last rounds, is worth longer rounds: they are made at
# least that / getOption("corvath.overhead_share", 0.02) long, and at most
# `cap` seconds. A chain's first round is not counted: it also
# pays for starting the worker's corvath and carries the inputs; nor is a
# round that did no work or failed. Where no cost can be estimated rounds are
# `every` long. When the rounds get longer than `every`, a message says so
# once per run (unless `told`). The timeout, for workers that give no sign of
# life while they run, is getOption("corvath.worker_timeout"), by default ten
# rounds and the cost of one, at least five minutes.
round_sizer <- function(every, backend, told = FALSE, cap = Inf) {
  share <- overhead_share()
  costs <- worked <- numeric()
  seconds <- every
  fixed <- 0
  list(
    seconds = function() seconds,
    fixed_cost = function() fixed,
    # The shortest round whose fixed cost is within the share: while no cost
    # is measured, the backend's is taken as the most measured for its kind.
    least = function() {
      if (!backend$parallel) return(0)
      (if (length(costs)) fixed else unmeasured_round_cost(backend)) / share
    },
    timeout = function() {
      limit <- getOption("corvath.worker_timeout")
      if (!is.null(limit)) return(limit)
      max(300, 10 * (seconds + if (length(costs)) max(costs) else 0))
    },
    measured = function(took, round_seconds, first = FALSE) {
      if (!backend$parallel || first || !isTRUE(is.finite(took)) ||
          !isTRUE(is.finite(round_seconds)) || round_seconds <= 0) return()
      costs <<- utils::tail(c(costs, max(0, took - round_seconds)), 9L)
      worked <<- utils::tail(c(worked, round_seconds), 9L)
      fixed <<- fixed_round_cost(costs, worked)
      seconds <<- if (fixed > 0) min(cap, max(every, fixed / share)) else every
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

# What a round is taken to cost on `backend` before any is measured: the
# most measured for its kind (bench/results.md), a job of a scheduler, a
# process per round (future.callr, batchtools_local) or a worker that lasts.
unmeasured_round_cost <- function(backend) {
  if (isTRUE(backend$scheduler)) 3.5 else if (identical(backend$transport, "file")) 0.5 else 0.07
}

# The bound on the traces a round brings back (see traces_full()):
# getOption("corvath.round_trace_bytes"), 256 MiB by default, once a round is
# as long as the backend's fixed cost allows.
round_trace_bound <- function(rounds) {
  c(bytes = getOption("corvath.round_trace_bytes", 256 * 2^20), seconds = rounds$least())
}

# Rounds of a run that writes a checkpoint are at most this many times
# checkpoint_every long.
round_cap <- 4

# The intercept of a least-squares line of `cost` against `worked`, within
# 0 and the smallest cost; the median cost while the rounds' times do not
# differ enough to tell. 0 (no cost known) where nothing finite was measured.
fixed_round_cost <- function(cost, worked) {
  ok <- is.finite(cost) & is.finite(worked) & worked > 0
  cost <- pmax(0, cost[ok])
  worked <- worked[ok]
  if (!length(cost)) return(0)
  spread <- sum((worked - mean(worked))^2)
  if (length(cost) < 2L || diff(range(worked)) < 0.25 * max(worked) ||
      !(spread > 0)) {
    return(stats::median(cost))
  }
  slope <- sum((worked - mean(worked)) * (cost - mean(cost))) / spread
  fixed <- min(min(cost), max(0, mean(cost) - slope * mean(worked)))
  if (is.finite(fixed)) fixed else stats::median(cost)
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
      grown <- min(delay * 1.5, max(first, min(most, 0.02 * round_seconds())))
      delay <<- if (is.finite(grown)) grown else first
    },
    reset = function() {
      delay <<- first
      last <<- 0
    },
    # The last wait, and what it may have added to a round's time, on average.
    last = function() last,
    slack = function() last / 2
  )
}
