# The names of 0.1.0 still work for one release, give what the new names
# give, and warn once per session with a classed warning.

# Until the calling test ends, the session has given no deprecation warning yet.
local_fresh_deprecations <- function(env = parent.frame()) {
  the <- get("the", envir = asNamespace("corvath"))
  restore <- bquote(assign("deprecated", .(the$deprecated), envir = .(the)))
  do.call(on.exit, list(restore, add = TRUE), envir = env)
  the$deprecated <- NULL
}

test_that("each old name gives the new name's result and warns once", {
  local_fresh_deprecations()
  inputs <- chain_inputs(I = 6L, J = 3L)
  raw <- corvath(1:6, 1:3, 8, inputs$links, inputs$priors)
  local_png()
  cases <- list(
    list(quote(class_frequencies(raw, 2, 2)),
         quote(corvath_class_frequencies(raw, burnin = 2, thin = 2))),
    list(quote(modal_class(raw, 1)), quote(corvath_modal_class(raw, burnin = 1))),
    list(quote(co_assignment(raw, 1, 1, c(2, 4))),
         quote(corvath_co_assignment(raw, burnin = 1, items = c(2, 4)))),
    list(quote(plot_traces(raw, c(1, 2), "class", 3)),
         quote(corvath_plot_traces(raw, burnin = 3, items = c(1, 2), which = "class"))),
    list(quote(plot_class_frequencies(raw, 1)),
         quote(corvath_plot_class_frequencies(raw, burnin = 1))),
    list(quote(plot_co_assignment(raw, 1, 1, 1:3)),
         quote(corvath_plot_co_assignment(raw, burnin = 1, items = 1:3)))
  )
  if (requireNamespace("coda", quietly = TRUE)) {
    cases <- c(cases, list(list(quote(as_mcmc(raw, "class", 2:3, 1)),
                                quote(corvath_mcmc(raw, burnin = 1, items = 2:3,
                                                   which = "class")))))
  }
  for (case in cases) {
    label <- deparse(case[[1]])
    w <- NULL
    got <- withCallingHandlers(eval(case[[1]]), warning = function(cond) {
      w <<- cond
      invokeRestart("muffleWarning")
    })
    expect_identical(class(w), c("corvath_deprecated_warning", "corvath_warning",
                                 "warning", "condition"), label = label)
    expect_match(conditionMessage(w), sub("\\(.*", "", deparse(case[[2]])),
                 fixed = TRUE, label = label)
    expect_identical(got, eval(case[[2]]), label = label)
    # Once per session: the second call is silent.
    expect_silent(eval(case[[1]]))
  }
})

test_that("which = \"prob\" is taken for \"weight\" with a warning, once", {
  skip_if_not_installed("coda")
  local_fresh_deprecations()
  inputs <- chain_inputs(I = 4L, J = 3L)
  raw <- corvath(1:4, 1:3, 6, inputs$links, inputs$priors)
  expect_warning(m <- corvath_mcmc(raw, which = "prob"), class = "corvath_deprecated_warning")
  expect_identical(m, corvath_mcmc(raw, which = "weight"))
  expect_identical(colnames(m), sprintf("weight[%d]", 1:4))
  expect_silent(corvath_mcmc(raw, which = "prob"))
})
