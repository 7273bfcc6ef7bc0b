# corvath_run(): the checked, reproducible front door to the sampler.

# Per-session flags.
the <- new.env(parent = emptyenv())

#' Run the sampler: checked input, seeds that repeat, a result object
#'
#' Runs one or more chains of the class-assignment Gibbs sampler on `links`
#' and `priors` and returns a `"corvath_fit"` object. The number of items I
#' is `ncol(priors)` and the number of classes J is `nrow(links)`. Unlike
#' [corvath()], every input is checked first, the run is fully determined by
#' `seed`, burn-in and thinning are applied while sampling (only kept sweeps
#' are stored), and a run can be continued.
#'
#' @section The model:
#' Each sweep visits every item once, in a freshly shuffled order. At a visit
#' of item i, class c gets the weight
#' `(1 + sum over the other items t of links[c, class of t])`, divided by its
#' sum over the classes, times `priors[c, i] / sum(priors[, i])`; the weights
#' are scaled to sum to one and the item's new class is drawn from them.
#' **Column 1 of `links` is ignored** (the model sets it to zero, so items of
#' class 1 pull towards no class). Put the link structure in columns 2 to J.
#'
#' Some valid inputs make the model do what may not be meant, and every call
#' says so in a message of class `"corvath_input_message"` (under
#' `"corvath_message"`) that names the classes: column 1 of `links` is not
#' zero; a class has no prior weight from any item (no item is ever drawn
#' into it); a row of `links` is zero in columns 2 to J (nothing pulls items
#' towards that class); a column from 2 to J is zero (its items pull no
#' item). The message's `fact` and `classes` elements say which. Silence one
#' with [suppressMessages()], or mend the input.
#'
#' The shape, type and dimensions of both `links` and `priors` are checked
#' before any of their values is read, so a wrongly shaped input is refused
#' at once, however large.
#'
#' @section Randomness and reproducibility:
#' `seed` determines everything: the initial classes, every visiting order
#' and every draw, in every chain. Without `seed`, one integer is drawn from
#' the session's generator (so [set.seed()] before the call makes the run
#' repeatable) and recorded in the result as `seed`. The session's generator
#' is otherwise left as it was: the chains never draw from it.
#'
#' Chain k draws from its own xoshiro256++ stream (Blackman and Vigna's
#' generator, 256 bits of state): the state made of four splitmix64 outputs
#' from `seed` (taken as a 64-bit two's-complement integer), moved on by k
#' jumps of 2^128 draws, so that no two chains' streams overlap. Visiting
#' orders use integers drawn by Lemire's multiply-shift method with its
#' rejection step (exactly uniform), and each draw of a class a uniform with
#' 53 random bits. The native code makes them with integer arithmetic only, so
#' chain k's result depends on `seed` and k alone: the same in a fresh R
#' session, on another platform, on every [future::plan()] backend, and
#' however the chains are scheduled.
#'
#' Fits and checkpoints record the stream's generator in their format
#' (`fit$format`). Those of earlier corvath versions, whose chains drew from
#' L'Ecuyer-CMRG streams (generator `"MRG32k3a"`), cannot be continued by this
#' version: `init = fit` and [corvath_resume()] refuse them with an error
#' that names both generators.
#'
#' The result differs between two runs with the same seed only in its
#' `seconds` element (the time taken):
#' `fit1$seconds <- fit2$seconds <- NULL; identical(fit1, fit2)` is `TRUE`.
#'
#' @section Continuing a run:
#' With `init = fit` (a result of n sweeps), the chains start from `fit`'s
#' final states and random streams, and the result holds the `nsweeps` new
#' sweeps: exactly the last `nsweeps` sweeps of one run of n + `nsweeps`
#' sweeps with the same seed. Sweeps are counted over the whole chain, so
#' `burnin` and `thin` keep their meaning; by default they, `chains`, `keep`
#' and `seed` are taken from `fit`. `links` and `priors` must be exactly those
#' of `fit`: the fit holds a hash (XXH3) of their dimensions and of the bytes
#' of their values, and any changed cell, reordered item or changed dimension
#' is refused with a `"corvath_input_error"` that says whether the
#' dimensions, the links or the priors differ. Names play no part: the same
#' values with other item or class names are the same inputs.
#' [update()][update.corvath_fit] continues a fit without restating its
#' inputs, and [corvath_bind()] joins a fit and its continuations.
#'
#' @section Memory:
#' Class traces are stored as integers, I x (kept sweeps) per chain, and
#' weight traces as doubles. `keep = "counts"` stores no trace at all, only
#' the J x I count of each item's classes over the kept sweeps, from which
#' [corvath_class_frequencies()] and [corvath_modal_class()] are computed.
#'
#' @param links A J x J numeric matrix (or data frame of numbers) of
#'   class-to-class link weights: finite and not negative. `links[c, d]` is
#'   how strongly an item of class d pulls the others towards class c. Its
#'   column 1 is ignored. Its row names, if any, name the classes.
#' @param priors A J x I numeric matrix (or data frame of numbers) of prior
#'   weights, one row per class and one column per item: finite, not negative,
#'   every column with a positive sum. Only the ratios within a column matter.
#'   Its column names, if any, name the items.
#' @param nsweeps (positive integer) Sweeps to run in each chain.
#' @param burnin (non-negative integer) Sweeps at the start of each chain that
#'   are run but not kept. Sweeps are counted from the start of the chain,
#'   across continuations, so a run with `burnin >= nsweeps` keeps nothing
#'   (you are told so) and can be continued.
#' @param thin (positive integer) Keep every `thin`-th sweep after the burn-in,
#'   starting with the first: sweep k is kept when k > `burnin` and
#'   `(k - burnin - 1) %% thin == 0`.
#' @param chains (positive integer) Number of chains.
#' @param seed (integer or `NULL`) The seed of the run; see "Randomness and
#'   reproducibility".
#' @param init `NULL` (initial classes drawn at random), a vector of I class
#'   numbers from 1 to J (used by every chain), a list of such vectors (one per
#'   chain), or a `"corvath_fit"` to continue.
#' @param keep (character) Which of `"classes"` (class traces), `"weights"`
#'   (traces of the weight of each drawn class) and `"counts"` (per-item class
#'   counts) to store.
#' @param checkpoint (string or `NULL`) A file that the run saves its progress
#'   to, so that it can be resumed with [corvath_resume()] after a crash; see
#'   [corvath_chains] for how and when it is written.
#' @param checkpoint_every (positive number) Seconds between checkpoints.
#' @param progress (`NA`, `TRUE` or `FALSE`) Whether to report progress through
#'   progressr: `NA` (the default) for the user's own handlers and in
#'   interactive sessions; see [corvath_chains].
#'
#' @return An object of class `"corvath_fit"`: a list with
#' \describe{
#'   \item{`chains`}{one list per chain with `classes` (I x kept integer
#'     matrix or `NULL`), `weights` (I x kept double matrix or `NULL`),
#'     `sizes` (J x kept integer matrix: the number of items in each class at
#'     each kept sweep, recorded whatever `keep` says),
#'     `counts` (J x I integer matrix or `NULL`), `kept` (the sweep numbers
#'     kept), `state` (the final sampler state, for continuing) and `error`
#'     (`NULL`, or a `"corvath_chain_error"` whose `parent` is the condition
#'     that stopped the chain).}
#'   \item{`n_items`, `n_classes`, `item_names`, `class_names`}{the shape and
#'     the names (`NULL` when none were given).}
#'   \item{`nsweeps`, `burnin`, `thin`, `keep`, `seed`}{the settings; `nsweeps`
#'     counts the sweeps run in each chain so far, continuations included;
#'     in a fit with a failed chain, those of the chains that did not fail (a
#'     failed chain holds fewer: its `kept` says which).}
#'   \item{`format`}{the version of the fit's format and the generator of
#'     its streams; a fit of another format cannot be continued.}
#'   \item{`inputs`}{the identity of `links` and `priors`: XXH3 hashes of
#'     their dimensions, of the bytes of the values of `links` and of those of
#'     `priors` (`c(dimensions =, links =, priors =)`, 16 hex digits each),
#'     checked by every continuation.}
#'   \item{`continues`}{for a continuation, one hash per chain of the state
#'     it started from (so that [corvath_bind()] can tell what it continues);
#'     `NULL` for a run from the start.}
#'   \item{`call`}{the call. A value that stands in it in place of an
#'     expression (a matrix or a fit passed through [do.call()]) is kept as a
#'     short placeholder naming its type and dimensions, such as
#'     `<double 8 x 200,000 matrix>`, never deparsed whole.}
#'   \item{`seconds`}{the time each chain took, with the run's own wall time
#'     as its attribute `"elapsed"` (the chains may run side by side): the
#'     only element that differs between reruns.}
#' }
#' Use [print()][print.corvath_fit], [summary()][summary.corvath_fit],
#' [update()][update.corvath_fit], [c()][corvath_bind],
#' [as.data.frame()][as.data.frame.corvath_fit], posterior's
#' [accessors][corvath_fit_accessors],
#' [plot()][plot.corvath_fit], `coda::as.mcmc()` and `coda::as.mcmc.list()`,
#' and the helpers [corvath_class_frequencies()], [corvath_modal_class()], [corvath_co_assignment()].
#'
#' @section Errors:
#' A wrong input raises an error of class `"corvath_input_error"` whose
#' message names the argument and says what it must be. A visit whose weights
#' cannot be used stops its chain with a `"corvath_sampling_error"`, recorded
#' as the `parent` of the `"corvath_chain_error"` in the chain's `error`. See
#' [corvath_conditions] for every class.
#'
#' @seealso [corvath()] for the raw routine.
#' @examples
#' # Three reading groups ("none", "crime", "history") and 30 customers whose
#' # survey answers lean towards one of them (see vignette("getting-started")).
#' groups <- c("none", "crime", "history")
#' leaning <- rep(groups[c(2, 3, 1)], c(12, 12, 6))
#' priors <- sapply(leaning, function(g) ifelse(groups == g, 0.6, 0.2))
#' dimnames(priors) <- list(groups, sprintf("cust%02d", 1:30))
#' # links[c, d]: how strongly a member of group d pulls others towards c.
#' # Column 1 is ignored by the model; keep it zero.
#' links <- matrix(c(0, 0, 0, 0.02, 0.1, 0, 0.02, 0, 0.1), 3,
#'                 dimnames = list(groups, groups))
#' fit <- corvath_run(links, priors, nsweeps = 300, burnin = 100,
#'                    chains = 2, seed = 1)
#' fit
#' summary(fit)
#' table(leaning, found = as.data.frame(fit)$class_name)
#' plot(fit, items = c(1, 13, 25))
#'
#' # 200 more sweeps, appended: the same as one run of 500.
#' longer <- update(fit, 200, append = TRUE)
#'
#' # Save progress to a checkpoint file, to resume after a crash.
#' file <- tempfile(fileext = ".rds")
#' fit <- corvath_run(links, priors, nsweeps = 200, seed = 1, checkpoint = file)
#' identical(corvath_resume(file)$chains, fit$chains)
#' unlink(c(file, paste0(file, ".lock")))
#' @md
#' @export
corvath_run <- function(links, priors, nsweeps, burnin = 0, thin = 1,
                        chains = 1, seed = NULL, init = NULL,
                        keep = c("classes", "weights", "counts"),
                        checkpoint = NULL,
                        checkpoint_every = getOption("corvath.checkpoint_every", 30),
                        progress = getOption("corvath.progress", NA)) {
  began <- elapsed_now()
  call <- compact_call(recorded_call(match.call()))
  if (missing(links)) {
    input_error("links", "must be given: the J x J class-to-class link weights.")
  }
  if (missing(priors)) {
    input_error("priors", "must be given: the J x I prior weights, one column per item.")
  }
  if (missing(nsweeps)) {
    input_error("nsweeps", "must be given: the number of sweeps to run in each chain.")
  }
  p <- check_links_and_priors(links, priors)
  l <- list(links = p$links)
  n_classes <- nrow(p$priors)
  n_items <- ncol(p$priors)
  nsweeps <- check_setting(nsweeps, "nsweeps")

  # The identity of the inputs, made once: a continuation checks it, the rounds
  # name the inputs by it, and the fit and any checkpoint hold it.
  hash <- inputs_hash(l$links, p$priors)
  previous <- if (inherits(init, "corvath_fit")) init
  if (!is.null(previous)) {
    check_continuation(previous, hash)
    if (missing(burnin)) burnin <- previous$burnin
    if (missing(thin)) thin <- previous$thin
    if (missing(chains)) chains <- length(previous$chains)
    if (missing(keep)) keep <- previous$keep
    if (!missing(seed) && !identical(check_seed(seed), previous$seed)) {
      input_error("seed", "must be left out when continuing: the chains go on ",
                  "with the random streams of `init`.")
    }
    seed <- previous$seed
  }
  burnin <- check_setting(burnin, "burnin")
  thin <- check_setting(thin, "thin")
  chains <- check_setting(chains, "chains")
  keep <- check_keep(keep)
  seed <- check_seed(seed)
  if (!is.null(checkpoint) &&
      (!is.character(checkpoint) || length(checkpoint) != 1L ||
       is.na(checkpoint) || !nzchar(checkpoint))) {
    input_error("checkpoint", "must be NULL or a single file name.")
  }

  done <- if (is.null(previous)) 0 else previous$nsweeps
  if (burnin >= done + nsweeps) {
    raise_message("corvath_input_message", sprintf(paste0(
      "No sweep is kept: `burnin` (%d) is not smaller than the sweeps run in ",
      "each chain (%s). Continue with corvath_run(..., init = fit) to keep sweeps."),
      burnin, format(done + nsweeps)), argument = "burnin")
  }

  if (is.null(previous)) {
    if (is.null(seed)) seed <- seed_from_session()
    starts <- vector("list", chains)
    inits <- init_per_chain(init, chains, n_items, n_classes)
    rng <- chain_streams(seed, chains)
  } else {
    if (chains != length(previous$chains)) {
      input_error("chains", sprintf(
        "must be the number of chains of `init` (%d) when continuing a run.",
        length(previous$chains)))
    }
    starts <- lapply(previous$chains, function(ch) ch$state)
    inits <- vector("list", chains)
    rng <- lapply(starts, function(s) s$rng)
  }

  job <- new_job(
    links = l$links, priors = p$priors,
    item_names = p$item_names, class_names = p$class_names,
    sweeps_to_run = nsweeps, burnin = burnin, thin = thin, keep = keep,
    chains = chains, starts = starts, init = inits, rng = rng,
    seed = seed, call = call, hash = hash
  )
  fit <- record_facts(new_corvath_fit(job, run_chains(job, checkpoint, checkpoint_every,
                                                       progress)), job)
  # The run's wall time, beside the chains' own (which may overlap).
  attr(fit$seconds, "elapsed") <- elapsed_now() - began
  fit
}

# One integer from the session's generator, so that set.seed() before the call
# fixes the run.
seed_from_session <- function() {
  sample.int(.Machine$integer.max, 1L)
}

# The random stream of each chain, as the native code takes it: chain k's is
# the xoshiro256++ state of four splitmix64 outputs from `seed`, moved on by k
# jumps of 2^128 outputs.
chain_streams <- function(seed, chains) {
  .Call("corvath_chain_streams", as.integer(seed), as.integer(chains),
        PACKAGE = "corvath")
}

init_per_chain <- function(init, chains, n_items, n_classes) {
  if (is.null(init)) return(vector("list", chains))
  if (is.list(init)) {
    if (length(init) != chains) {
      input_error("init", sprintf(
        "as a list must hold one vector of initial classes per chain (%d); it has %d.",
        chains, length(init)))
    }
    return(lapply(seq_len(chains), function(k) {
      check_init_classes(init[[k]], n_items, n_classes,
                         arg = sprintf("init[[%d]]", k))
    }))
  }
  rep(list(check_init_classes(init, n_items, n_classes)), chains)
}

# A continuation must be given exactly the inputs its fit was made from: the
# hash of their dimensions and of the bytes of their values (names do not
# count; see inputs_hash()) is compared part by part.
check_continuation <- function(fit, hash) {
  check_fit_format(fit, "init")
  check_no_failed_chains(fit, "init")
  check_same_inputs(fit, hash, "init")
  if (any(vapply(fit$chains, function(ch) is.null(ch$state), logical(1)))) {
    input_error("init", "holds a chain without a final state; it cannot be continued.")
  }
  invisible(fit)
}

# Refuses inputs whose hash differs from the one `fit` holds, saying which
# parts differ.
check_same_inputs <- function(fit, hash, arg) {
  differ <- inputs_differences(fit$inputs, hash)
  if (!length(differ)) return(invisible(fit))
  if (!is.character(fit$inputs)) {
    input_error(arg, "was made by an earlier version of corvath, which kept no ",
                "exact identity of its inputs; run it again to continue it.")
  }
  what <- c(dimensions = "the dimensions of `links` or `priors`",
            links = "the values of `links`", priors = "the values of `priors`")
  # The values are compared by their bytes, so -0 and 0 differ too; values of
  # other dimensions differ anyway.
  signed <- !"dimensions" %in% differ
  raise_error("corvath_input_error", paste0(
    "`", arg, "` was made from other inputs; these differ: ",
    paste(what[differ], collapse = " and "), ". Continue a run with exactly ",
    "its own `links` and `priors` (names may differ, values may not",
    if (signed) "; values are compared bit for bit, so a -0 where the run had 0 differs",
    ")."),
    argument = arg, differ = differ)
}

# The sweep numbers kept among sweeps from + 1 ... from + nsweeps.
kept_sweep_numbers <- function(from, nsweeps, burnin, thin) {
  first <- max(from + 1, burnin + 1)
  last <- from + nsweeps
  if (first > last) return(numeric(0))
  # The first kept sweep at or after `first`.
  offset <- (first - burnin - 1) %% thin
  if (offset > 0) first <- first + thin - offset
  if (first > last) return(numeric(0))
  seq(first, last, by = thin)
}
