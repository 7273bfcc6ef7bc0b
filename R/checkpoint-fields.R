# What a checkpoint holds, field by field: the check of every field read
# from a file, the inputs' identity, and calls and conditions as text.
#
# The native reader accepts only lists, NULL and plain vectors with names,
# dim and dimnames, so a file cannot hold anything that runs code when read
# or used (an environment, a promise, a function, a call). Calls are kept as
# text and rebuilt with str2lang(), which evaluates nothing.

# ---- Calls and conditions as text ----------------------------------------

call_as_text <- function(call) {
  if (is.null(call)) return(NULL)
  text <- paste(deparse(call, width.cutoff = 500L,
                        control = c("keepNA", "keepInteger", "niceNames",
                                    "showAttributes", "digits17")),
                collapse = "\n")
  # A call whose text does not parse back (one holding a function, say) is
  # not kept.
  if (is.null(tryCatch(str2lang(text), error = function(e) NULL))) return(NULL)
  text
}

call_from_text <- function(text) {
  if (is.null(text)) NULL else str2lang(text)
}

# A condition as plain data: its class, message and call as text, and, for a
# chain's error, its chain number and the condition that caused it.
condition_as_text <- function(e) {
  if (is.null(e)) return(NULL)
  out <- list(class = as.character(class(e)), message = conditionMessage(e),
              call = call_as_text(conditionCall(e)))
  if (is_whole(e[["chain"]], 1)) out$chain <- as.integer(e[["chain"]])
  if (inherits(e[["parent"]], "condition")) out$parent <- condition_as_text(e[["parent"]])
  out
}

condition_from_text <- function(x) {
  if (is.null(x)) return(NULL)
  e <- list(message = x$message, call = call_from_text(x$call))
  if (!is.null(x$chain)) e$chain <- x$chain
  if (!is.null(x$parent)) e$parent <- condition_from_text(x$parent)
  structure(class = x$class, e)
}

# Whether `x` is a condition as condition_as_text() keeps it, causes at most
# `depth` deep.
is_condition_text <- function(x, depth = 3L) {
  is.list(x) && !is.null(names(x)) && !anyDuplicated(names(x)) &&
    all(c("class", "message") %in% names(x)) &&
    all(names(x) %in% c("class", "message", "call", "chain", "parent")) &&
    is.character(x$class) && length(x$class) >= 1L && !anyNA(x$class) &&
    is_string(x$message) &&
    (is.null(x$call) || (is_string(x$call) && parses(x$call))) &&
    (is.null(x$chain) || is_whole(x$chain, 1, setting_ranges$chains[[2L]])) &&
    (is.null(x$parent) || (depth > 0L && is_condition_text(x$parent, depth - 1L)))
}

# ---- The check of every field ------------------------------------------

# The fields a checkpoint holds are those of its codec (checkpoint-codec.R).

is_whole <- function(x, min = 0, max = 2^53) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= max
}
is_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

is_double_matrix <- function(x, rows, cols) {
  is.double(x) && is.matrix(x) && nrow(x) == rows && ncol(x) == cols
}

# Names as corvath_run() takes them: one each, none empty, NA or repeated.
is_names <- function(x, n) {
  is.null(x) || (is.character(x) && is.null(attributes(x)) && length(x) == n &&
                   !anyNA(x) && all(nzchar(x)) && !anyDuplicated(x))
}

# Refuses the checkpoint, naming the field.
refuse_field <- function(file, field, what) {
  checkpoint_error(file, sprintf("has a bad field `%s`: %s", field, what))
}

check_names_exactly <- function(x, fields, required, file, where) {
  if (!is.list(x) || is.null(names(x)) || anyNA(names(x)) || anyDuplicated(names(x))) {
    refuse_field(file, where, "must be a list with a name for each element.")
  }
  extra <- setdiff(names(x), fields)
  if (length(extra)) {
    refuse_field(file, paste0(where, "$", extra[1L]), "is not a field of a checkpoint.")
  }
  missing <- setdiff(required, names(x))
  if (length(missing)) {
    refuse_field(file, paste0(where, "$", missing[1L]), "is missing.")
  }
}

# The one check of what a checkpoint file held: every field, by name.
validate_corvath_checkpoint <- function(saved, file) {
  check_names_exactly(saved, checkpoint_fields, checkpoint_fields, file, "checkpoint")
  if (!identical(saved$format, "corvath checkpoint")) {
    refuse_field(file, "format", "must be \"corvath checkpoint\".")
  }
  if (!identical(saved$version, format_version)) {
    refuse_field(file, "version", sprintf("must be %d.", format_version))
  }
  if (!identical(saved$generator, stream_generator)) {
    # The chains' states hold their streams, which only their own generator
    # can go on drawing from.
    found <- if (is_string(saved$generator)) sprintf("\"%s\"", saved$generator) else "missing"
    refuse_field(file, "generator", sprintf(paste0(
      "is %s, but this version of corvath continues chains of \"%s\" streams ",
      "only. Run it again, or resume it with the version of corvath that wrote it."),
      found, stream_generator))
  }
  if (!is_string(saved$package_version)) {
    refuse_field(file, "package_version", "must be a string.")
  }
  job <- saved$job
  check_job(job, file)
  differ <- inputs_differences(saved$inputs, inputs_hash(job$links, job$priors))
  if (length(differ)) {
    refuse_field(file, "inputs", sprintf(
      "does not match the %s that the checkpoint holds.", paste(differ, collapse = " and ")))
  }
  if (!is.list(saved$chains) || !is.null(attributes(saved$chains)) ||
      length(saved$chains) != job$chains) {
    refuse_field(file, "chains", sprintf("must be a list of %s chain records.",
                                         format(job$chains)))
  }
  model <- tryCatch(native_model(job$links, job$priors), error = function(e) {
    refuse_field(file, "job", paste("its links and priors cannot be used:",
                                    conditionMessage(e)))
  })
  for (k in seq_along(saved$chains)) {
    check_chain_record(saved$chains[[k]], k, job, model, file)
  }
  check_checkpoint_consistency(saved, file)
  # The model the states were checked against is the one the resumed run's
  # rounds in this session take, rather than one prepared again.
  keep_model(model, saved$inputs)
  invisible(saved)
}

# `job` here, and in check_chain_record(), is the job as the file holds it
# (see job_fields): its `nsweeps` is the sweeps of the call.
check_job <- function(job, file) {
  check_names_exactly(job, job_fields, job_fields, file, "job")
  links <- job$links
  priors <- job$priors
  J <- if (is.matrix(links)) nrow(links) else 0L
  if (!is_double_matrix(links, J, J) || J < 1L || !is.null(dimnames(links)) ||
      anyNA(links) || any(!is.finite(links)) || any(links < 0)) {
    refuse_field(file, "job$links", "must be a square double matrix of finite, not negative numbers.")
  }
  I <- if (is.matrix(priors)) ncol(priors) else 0L
  if (!is_double_matrix(priors, J, I) || I < 1L || !is.null(dimnames(priors)) ||
      anyNA(priors) || any(!is.finite(priors)) || any(priors < 0) ||
      any(!(colSums(priors) > 0))) {
    refuse_field(file, "job$priors", sprintf(
      "must be a %d x I double matrix of finite, not negative numbers, every column with a positive sum.", J))
  }
  if (!is_names(job$item_names, I)) refuse_field(file, "job$item_names", sprintf(
    "must be NULL or %d names.", I))
  if (!is_names(job$class_names, J)) refuse_field(file, "job$class_names", sprintf(
    "must be NULL or %d names.", J))
  # The same ranges as corvath_run() accepts.
  for (what in names(setting_ranges)) {
    range <- setting_ranges[[what]]
    if (!is_whole(job[[what]], range[[1L]], range[[2L]])) {
      refuse_field(file, paste0("job$", what), sprintf(
        "must be a whole number from %s to %s.", format(range[[1L]]), format(range[[2L]])))
    }
  }
  keep <- job$keep
  if (!is.character(keep) || !length(keep) || anyNA(keep) ||
      !identical(keep, keep_choices()[keep_choices() %in% keep])) {
    refuse_field(file, "job$keep", "must name some of \"classes\", \"weights\" and \"counts\", in that order.")
  }
  if (!is.integer(job$seed) || length(job$seed) != 1L || is.na(job$seed)) {
    refuse_field(file, "job$seed", "must be one integer.")
  }
  if (!is.null(job$call) && !(is_string(job$call) && parses(job$call))) {
    refuse_field(file, "job$call", "must be NULL or the text of a call.")
  }
  for (what in c("starts", "init", "rng")) {
    if (!is.list(job[[what]]) || length(job[[what]]) != job$chains ||
        !is.null(names(job[[what]]))) {
      refuse_field(file, paste0("job$", what), sprintf("must be a list of %s elements.",
                                                      format(job$chains)))
    }
  }
  for (k in seq_len(job$chains)) {
    start <- job$starts[[k]]
    if (!is.null(start) && !(is.list(start) && is_whole(start$sweeps, 0, 2^52))) {
      refuse_field(file, sprintf("job$starts[[%d]]", k), "must be NULL or a chain state.")
    }
  }
  invisible(job)
}

parses <- function(text) {
  !is.null(tryCatch(str2lang(text), error = function(e) NULL))
}

# Kept sweeps among the first n of a chain.
kept_among <- function(n, burnin, thin) {
  if (n <= burnin) 0 else floor((n - burnin - 1) / thin) + 1
}

check_chain_record <- function(rec, k, job, model, file) {
  at <- function(field) sprintf("chains[[%d]]$%s", k, field)
  check_names_exactly(rec, chain_fields, chain_fields_required, file,
                      sprintf("chains[[%d]]", k))
  I <- ncol(job$priors)
  J <- nrow(job$priors)
  if (!is_whole(rec$chain, k, k)) {
    refuse_field(file, at("chain"), sprintf("must be %d.", k))
  }
  from <- sweeps_before(job, k)
  if (!is_whole(rec$done, 0, job$nsweeps)) {
    refuse_field(file, at("done"), sprintf("must be a whole number from 0 to %s (the sweeps of the run).",
                                           format(job$nsweeps)))
  }
  # The kept sweeps are known from the settings: their number first, so that
  # no crafted setting makes the check allocate.
  n_kept <- kept_among(from + job$nsweeps, job$burnin, job$thin) -
    kept_among(from, job$burnin, job$thin)
  if (!is.double(rec$kept) || !is.null(attributes(rec$kept)) || length(rec$kept) != n_kept ||
      !identical(rec$kept, kept_sweep_numbers(from, job$nsweeps, job$burnin, job$thin))) {
    refuse_field(file, at("kept"), "must be the numbers of the sweeps the settings keep.")
  }
  # The native code checks a state and a stream against the model, as it
  # does before every sweep.
  native_check <- function(field, code) {
    tryCatch(code, error = function(e) refuse_field(file, at(field), conditionMessage(e)))
  }
  native_check("rng", native_chain_start(model, rec$rng, NULL))
  if (!is.null(rec$init)) native_check("init", native_chain_start(model, rec$rng, rec$init))
  if (!is.null(job$starts[[k]])) {
    native_check("state", native_chain_sweeps(model, job$starts[[k]], 0, job$burnin,
                                              job$thin, FALSE, FALSE, NULL))
  }
  if (!identical(rec$rng, job$rng[[k]]) || !identical(rec$init, job$init[[k]])) {
    refuse_field(file, at("rng"), "must be the stream and initial classes of the job.")
  }
  state <- rec$state
  if (is.null(state)) {
    if (rec$done != 0 || !is.null(job$starts[[k]])) {
      refuse_field(file, at("state"), "is missing for a chain that has run.")
    }
    swept <- 0
  } else {
    native_check("state", native_chain_sweeps(model, state, 0, job$burnin, job$thin,
                                              FALSE, FALSE, NULL))
    if (!isTRUE(state$sweeps == from + rec$done)) {
      refuse_field(file, at("state"), sprintf(
        "has run %s sweeps where the record says %s.", format(state$sweeps),
        format(from + rec$done)))
    }
    swept <- state$sweeps
  }
  filled <- sum(rec$kept <= swept)
  if (!is_whole(rec$filled, 0, n_kept) || rec$filled != filled) {
    refuse_field(file, at("filled"), sprintf("must be %d, the kept sweeps done.", filled))
  }
  done <- seq_len(n_kept) <= filled
  # A trace holds the kept sweeps done (in files of older versions, and NA in
  # the columns still to come). Traces can be large: they are scanned by
  # range(), copied only when a chain has not finished.
  within <- function(x, low, high) {
    done <- seq_len(ncol(x)) <= filled
    if (!all(done)) {
      if (!all(is.na(x[, !done]))) return(FALSE)
      x <- x[, done, drop = FALSE]
    }
    if (!length(x)) return(TRUE)
    r <- range(x)
    !anyNA(r) && all(is.finite(r)) && r[1L] >= low && r[2L] <= high
  }
  check_trace <- function(field, kept, rows, cols, type, valid) {
    x <- rec[[field]]
    if (!kept) {
      if (!is.null(x)) refuse_field(file, at(field), "must be NULL: it is not kept.")
      return()
    }
    if (!identical(typeof(x), type) || !is.matrix(x) || nrow(x) != rows ||
        !ncol(x) %in% cols || !is.null(dimnames(x))) {
      refuse_field(file, at(field), sprintf("must be a %d x %d %s matrix.", rows,
                                            max(cols), type))
    }
    if (!valid(x)) refuse_field(file, at(field), "holds values that no run can make.")
  }
  # The outputs `keep` names first, then those recorded whatever it says,
  # which a record of an older version may lack.
  at_check <- list(within = within, n_items = I, n_classes = J, filled = filled,
                   done = done)
  keep_of <- output_column("keep")
  for (what in names(keep_of)[order(is.na(keep_of))]) {
    output <- run_outputs[[what]]
    kept <- if (is.na(output$keep)) !is.null(rec[[what]]) else output$keep %in% job$keep
    check_trace(what, kept, output_rows(what, I, J),
                if (output$per == "sweep") c(filled, n_kept) else I, output$type,
                function(x) output$check(x, at_check))
  }
  if (!is.double(rec$seconds) || length(rec$seconds) != 1L || !is.finite(rec$seconds) ||
      rec$seconds < 0) {
    refuse_field(file, at("seconds"), "must be a number of seconds.")
  }
  if (!is.double(rec$rate) || length(rec$rate) != 1L ||
      !(is.na(rec$rate) || (is.finite(rec$rate) && rec$rate > 0))) {
    refuse_field(file, at("rate"), "must be NA or a positive number.")
  }
  if (!is_whole(rec$empty_rounds, 0, max_empty_rounds)) {
    refuse_field(file, at("empty_rounds"), sprintf("must be a whole number from 0 to %d.",
                                                   max_empty_rounds))
  }
  if (!is.null(rec$error) && !is_condition_text(rec$error)) {
    refuse_field(file, at("error"), "must be NULL or the class, message and call of a condition.")
  }
  invisible(rec)
}
