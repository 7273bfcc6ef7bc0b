# The list a successful call returns: twelve elements, in order, with the
# storage types and dimensions callers index by.

result_names <- c("beta", "l2", "z", "oldval", "pos", "limite", "n", "betaM", "betaP",
                  "Prob", "prob_table", "class_table")

expect_list_shape <- function(result, I, J, nsweeps, n_length) {
  expect_identical(names(attributes(result)), "names")
  expect_identical(names(result), result_names)
  for (name in c("beta", "z")) {
    expect_identical(typeof(result[[name]]), "double")
    expect_identical(attributes(result[[name]]), list(dim = c(J, I)), label = name)
  }
  for (name in c("betaM", "betaP", "Prob")) {
    expect_identical(typeof(result[[name]]), "double")
    expect_identical(attributes(result[[name]]), list(dim = c(J, 1L)), label = name)
  }
  for (name in c("l2", "oldval", "pos")) {
    expect_identical(typeof(result[[name]]), "integer", label = name)
    expect_null(attributes(result[[name]]))
    expect_length(result[[name]], 1)
  }
  for (name in c("limite", "n")) {
    expect_identical(typeof(result[[name]]), "double")
    expect_null(attributes(result[[name]]))
  }
  expect_length(result$limite, I)
  expect_length(result$n, n_length)
  for (name in c("prob_table", "class_table")) {
    expect_identical(typeof(result[[name]]), "double")
    expect_identical(attributes(result[[name]]), list(dim = c(I, nsweeps)), label = name)
  }
}

test_that("with no sweep the list holds the initialised state", {
  for (J in c(1L, 3L)) {
    classes <- c(0.25, -2, 7)[seq_len(J)]
    links <- matrix(seq_len(J * J) + 0, J)
    result <- corvath(1:4, classes, 0, links, matrix(1, J, 4))
    expect_list_shape(result, I = 4L, J = J, nsweeps = 0L, n_length = J)
    expect_identical(result$l2, NA_integer_)
    expect_identical(result$oldval, NA_integer_)
    expect_identical(result$pos, NA_integer_)
    expect_identical(result$limite, c(0, 1, 2, 3))
    expect_identical(result$n, rep(0, J))
    for (name in c("betaM", "betaP", "Prob")) {
      expect_identical(result[[name]], matrix(classes, J, 1), label = name)
    }
    # z has one 1 per column; beta is the link column of that class, with the
    # caller's column 1 zeroed.
    expect_identical(colSums(result$z), rep(1, 4))
    expect_true(all(result$z %in% c(0, 1)))
    zeroed <- links
    zeroed[, 1] <- 0
    cls <- apply(result$z, 2, which.max)
    expect_identical(result$beta, zeroed[, cls, drop = FALSE])
  }
})

test_that("after sweeps the scalars are integers with their own bases", {
  priors <- matrix(c(1, 2, 3, 4), 4, 6)  # one row more than classes
  result <- corvath(1:6, 1:3, 3, matrix(c(0, 1, 2, 1, 0, 1, 2, 1, 0), 3), priors)
  expect_list_shape(result, I = 6L, J = 3L, nsweeps = 3L, n_length = 4L)
  expect_identical(result$n, c(1, 2, 3, 4) / 10)
  # pos counts from 1 and is the last cell recorded; l2 and oldval count from 0.
  expect_identical(as.double(result$pos), result$class_table[result$l2 + 1, 3])
  expect_identical(result$l2, as.integer(result$limite[6]))
  expect_true(result$oldval %in% 0:2)
  expect_identical(sort(result$limite), as.double(0:5))
})

