# What corvath_run() refuses, and how it says so: every wrong input raises a
# "corvath_input_error" whose message names the argument, before any sampling.

run_inputs <- function(...) {
  args <- list(links = matrix(c(0, 0, 0, 1, 2, 0, 2, 0, 1), 3),
               priors = matrix(c(1, 2, 3, 3, 2, 1, 1, 1, 1, 2, 0, 5), 3),
               nsweeps = 5)
  utils::modifyList(args, list(...), keep.null = TRUE)
}

test_that("wrong inputs are refused with the argument named", {
  good <- run_inputs()
  negative_prior <- good$priors
  negative_prior[2, 3] <- -0.1
  zero_columns <- good$priors
  zero_columns[, c(2, 4)] <- 0
  named_zero <- zero_columns
  colnames(named_zero) <- c("a", "b", "c", "d")
  na_link <- good$links
  na_link[2, 2] <- NA
  square_priors <- matrix(1, 3, 3, dimnames = list(NULL, c("x", "y", "z")))
  named_links <- good$links
  rownames(named_links) <- c("x", "y", "z")
  cases <- list(
    list(args = list(links = "a"), arg = "links", text = "numeric matrix"),
    list(args = list(links = 1:3), arg = "links", text = "numeric matrix"),
    list(args = list(links = matrix(TRUE, 3, 3)), arg = "links", text = "numeric matrix"),
    list(args = list(links = matrix(1, 4, 5)), arg = "links", text = "square"),
    list(args = list(links = matrix(0, 0, 0)), arg = "links", text = "at least one row"),
    list(args = list(links = na_link), arg = "links", text = "first at [2, 2]"),
    list(args = list(links = good$links * Inf), arg = "links", text = "finite"),
    list(args = list(links = -good$links), arg = "links", text = "negative"),
    list(args = list(links = good$links * 1e307), arg = "links", text = "too large"),
    list(args = list(links = data.frame(a = 1:3, b = letters[1:3], c = 1)),
         arg = "links", text = "'b' are not numeric"),
    list(args = list(priors = negative_prior), arg = "priors",
         text = "first at [2, 3] (-0.1)"),
    list(args = list(priors = t(good$priors)), arg = "priors", text = "looks transposed"),
    list(args = list(priors = good$priors[1:2, ]), arg = "priors",
         text = "one row per class (J = 3"),
    list(args = list(priors = zero_columns), arg = "priors", text = "items 2, 4 sum to zero"),
    list(args = list(priors = named_zero), arg = "priors", text = "items 'b', 'd' sum to zero"),
    list(args = list(priors = matrix(0, 3, 7)), arg = "priors",
         text = "items 1, 2, 3, 4, 5 (and 2 more)"),
    list(args = list(priors = good$priors * 2e307), arg = "priors", text = "too large"),
    list(args = list(priors = list(1, 2, 3)), arg = "priors", text = "numeric matrix"),
    list(args = list(links = named_links, priors = square_priors), arg = "priors",
         text = "looks transposed"),
    list(args = list(nsweeps = 0.5), arg = "nsweeps", text = "whole number"),
    list(args = list(nsweeps = 0), arg = "nsweeps", text = "from 1"),
    list(args = list(nsweeps = NA), arg = "nsweeps", text = "whole number"),
    list(args = list(nsweeps = c(5, 6)), arg = "nsweeps", text = "length 2"),
    list(args = list(nsweeps = "5"), arg = "nsweeps", text = "whole number"),
    list(args = list(nsweeps = 3e9), arg = "nsweeps", text = "2,147,483,647"),
    list(args = list(burnin = -1), arg = "burnin", text = "whole number"),
    list(args = list(thin = 0), arg = "thin", text = "from 1"),
    list(args = list(thin = 2.5), arg = "thin", text = "whole number"),
    list(args = list(chains = 0), arg = "chains", text = "from 1"),
    list(args = list(seed = "x"), arg = "seed", text = "whole number"),
    list(args = list(seed = 1.5), arg = "seed", text = "whole number"),
    list(args = list(seed = 2^33), arg = "seed", text = "at most"),
    list(args = list(init = c(1, 2, 3)), arg = "init", text = "each of the 4 items"),
    list(args = list(init = c(1, 2, 3, 4)), arg = "init", text = "from 1 to 3"),
    list(args = list(init = list(1:3), chains = 2), arg = "init", text = "one vector of initial classes per chain"),
    list(args = list(init = list(c(1, 1, 1, 9)), chains = 1), arg = "init[[1]]",
         text = "from 1 to 3"),
    list(args = list(keep = "trace"), arg = "keep", text = "\"classes\", \"weights\""),
    list(args = list(keep = character(0)), arg = "keep", text = "one or more"),
    list(args = list(checkpoint = 3), arg = "checkpoint", text = "file name")
  )
  for (cs in cases) {
    args <- do.call(run_inputs, cs$args)
    label <- paste(cs$arg, "/", cs$text)
    err <- tryCatch(suppressMessages(do.call(corvath_run, args)),
                    error = function(e) e)
    expect_s3_class(err, "corvath_input_error")
    expect_identical(err$argument, cs$arg, label = label)
    expect_true(startsWith(conditionMessage(err), paste0("`", cs$arg, "`")),
                label = label)
    expect_match(conditionMessage(err), cs$text, fixed = TRUE, label = label)
  }
})

test_that("facts about the inputs that change the model are said on every call", {
  messages_of <- function(links, priors) {
    found <- list()
    withCallingHandlers(
      corvath_run(links, priors, nsweeps = 1, seed = 1, keep = "counts"),
      message = function(m) {
        found[[length(found) + 1L]] <<- m
        invokeRestart("muffleMessage")
      })
    found
  }
  cases <- list(
    list(links = diag(0.1, 4), priors = matrix(1, 4, 30),
         facts = c("links_column_one", "links_zero_row", "exchangeable_classes"),
         classes = list(1L, 1L, 2:4),
         text = c("Column 1 of `links` (class 1)", "Row 1 of `links`",
                  "Classes 2, 3, 4 are exchangeable")),
    list(links = matrix(c(0, 0, 0, 1, 0, 0, 1, 0, 0), 3),
         priors = matrix(1, 3, 5), facts = c("links_zero_row", "exchangeable_classes"),
         classes = list(2:3, 2:3),
         text = c("Rows 2, 3 of `links` are zero", "Classes 2, 3 are exchangeable")),
    list(links = matrix(c(0, 0, 0, 1, 1, 1, 0, 0, 0), 3),
         priors = rbind(1, 1, 0, deparse.level = 0)[, rep(1, 4)],
         facts = c("priors_zero_class", "links_zero_column"), classes = list(3L, 3L),
         text = c("class 3 any prior weight", "Column 3 of `links`")),
    list(links = matrix(c(0, 0, 1, 1), 2, dimnames = list(c("a", "b"), NULL)),
         priors = matrix(1, 2, 3), facts = character(0), classes = list(), text = character(0))
  )
  for (cs in cases) {
    for (call in 1:2) {  # the second call in the session says it again
      found <- messages_of(cs$links, cs$priors)
      expect_identical(vapply(found, function(m) m$fact, ""), cs$facts)
      for (k in seq_along(found)) {
        expect_s3_class(found[[k]], c("corvath_input_message", "corvath_message"))
        expect_identical(found[[k]]$classes, cs$classes[[k]])
        expect_match(conditionMessage(found[[k]]), cs$text[k], fixed = TRUE)
      }
    }
  }
  named <- matrix(c(0.5, 0, 0, 1), 2, dimnames = list(c("a", "b"), c("a", "b")))
  expect_message(corvath_run(named, matrix(1, 2, 3), nsweeps = 1),
                 "Column 1 of `links` (class 1 ('a'))", fixed = TRUE)
  expect_silent(suppressMessages(corvath_run(diag(0.1, 4), matrix(1, 4, 30), nsweeps = 5)))
})

test_that("the shape of both inputs is checked before any value is scanned", {
  # Values that would fail their own check come second to a wrong shape.
  bad_values <- matrix(NA_real_, 3, 3)
  cases <- list(
    list(links = cbind(bad_values, NA), priors = matrix(1, 3, 4), text = "square"),
    list(links = bad_values, priors = matrix(-1, 2, 4), text = "one row per class"),
    list(links = matrix(1, 3, 3), priors = matrix(-1, 2, 4), text = "one row per class"),
    list(links = bad_values, priors = "x", text = "numeric matrix")
  )
  for (cs in cases) {
    e <- tryCatch(corvath_run(cs$links, cs$priors, nsweeps = 1), error = identity)
    expect_s3_class(e, "corvath_input_error")
    expect_match(conditionMessage(e), cs$text, fixed = TRUE)
  }
})
