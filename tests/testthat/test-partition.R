# Classes the inputs cannot tell apart, and the check that the chains agree
# on the partition whatever they call its classes.

exchangeable_classes <- get("exchangeable_classes", envir = asNamespace("corvath"))

test_that("exchangeable classes are found on the links the model uses", {
  diagonal <- function(...) {
    l <- matrix(0, 3, 3)
    diag(l)[2:3] <- c(...)
    l
  }
  flat <- matrix(1, 3, 5)
  crossed <- diagonal(1, 1)
  crossed[2, 3] <- 1
  crossed[3, 2] <- 2
  symmetric <- diagonal(1, 1)
  symmetric[2, 3] <- symmetric[3, 2] <- 4
  column_one <- diagonal(1, 1)
  column_one[, 1] <- c(5, 6, 7)
  cases <- list(
    "nothing tells the classes apart" = list(matrix(0, 3, 3), flat, list(1:3)),
    "classes 2 and 3 alike" = list(diagonal(1, 1), flat, list(2:3)),
    "column 1 is not read" = list(column_one, flat, list(2:3)),
    "links tell them apart" = list(diagonal(1, 2), flat, list()),
    "crossed links tell them apart" = list(crossed, flat, list()),
    "symmetric crossed links" = list(symmetric, flat, list(2:3)),
    "one item's prior tells them apart" =
      list(diagonal(1, 1), replace(flat, cbind(3, 5), 2), list()),
    "one class" = list(matrix(0, 1, 1), matrix(1, 1, 4), list())
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(exchangeable_classes(case[[1]], case[[2]]), case[[3]], label = name)
  }
  # Four classes in two pairs, each pair swappable.
  links <- matrix(0, 4, 4)
  links[cbind(3:4, 3:4)] <- 3
  priors <- rbind(c(1, 2), c(1, 2), c(5, 1), c(5, 1))
  expect_identical(exchangeable_classes(links, priors), list(1:2, 3:4))
})

test_that("corvath_run() names exchangeable classes in an input message", {
  links <- matrix(0, 3, 3)
  links[2, 2] <- links[3, 3] <- 1
  got <- list()
  withCallingHandlers(
    corvath_run(links, matrix(1, 3, 6), nsweeps = 2, seed = 1),
    corvath_input_message = function(m) {
      got[[length(got) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
  facts <- vapply(got, function(m) m$fact, "")
  expect_true("exchangeable_classes" %in% facts)
  m <- got[[which(facts == "exchangeable_classes")]]
  expect_identical(m$classes, 2:3)
  expect_match(conditionMessage(m), "^Classes 2, 3 are exchangeable in the inputs")
  # Inputs that tell every class apart say nothing of it.
  links[3, 3] <- 2
  expect_no_message(corvath_run(links, matrix(1, 3, 6), nsweeps = 2, seed = 1),
                    message = "exchangeable")
})

test_that("chains that name one partition differently pass; other partitions do not", {
  links <- matrix(0, 3, 3)
  links[2, 2] <- links[3, 3] <- 1e5
  priors <- matrix(1, 3, 40)
  run <- function(starts) {
    suppressMessages(corvath_run(links, priors, nsweeps = 100, chains = length(starts),
                                 seed = 1, init = starts))
  }
  # Every item in one class, called 2 in two chains and 3 in the others.
  swapped <- run(list(rep(2L, 40), rep(3L, 40), rep(2L, 40), rep(3L, 40)))
  expect_identical(attr(swapped, "exchangeable"), list(2:3))
  s <- summary(swapped)
  expect_true(s$converged)
  expect_true(all(s$partition$converged))
  expect_true(all(s$items$rhat == Inf))
  printed <- capture.output(print(s))
  expect_match(printed, "^Partition check .* agree between chains", all = FALSE)
  expect_match(printed, "^Classes 2, 3 are exchangeable", all = FALSE)

  # One chain holds every item in one class, the other splits them: the
  # partitions differ and the labels cannot excuse it.
  apart <- run(list(rep(2L, 40), rep(2:3, 20)))
  s <- summary(apart)
  expect_false(s$converged)
  expect_true("partition" %in% names(s$reasons))
  expect_match(s$reasons[["partition"]], "disagree on the partition, whatever")
  expect_error(summary(apart, partition_limit = 0.9), class = "corvath_input_error")

  # Inputs that tell the classes apart: a difference of labels is a
  # difference, even where the partitions agree.
  links[3, 3] <- 2e5
  s <- summary(suppressMessages(corvath_run(links, priors, nsweeps = 100, chains = 2,
                                            seed = 1, init = list(rep(2L, 40), rep(3L, 40)))))
  expect_null(s$exchangeable)
  expect_false(s$converged)
  expect_true(all(s$partition$converged))
  expect_true(all(c("item_disagree", "class_disagree") %in% names(s$reasons)))
})

test_that("the pairs checked hold items together and apart, chosen without random numbers", {
  partition_pairs <- get("partition_pairs", envir = asNamespace("corvath"))
  seed <- if (exists(".Random.seed", globalenv())) .Random.seed
  got <- partition_pairs(c(1L, 1L, 2L, 2L, 1L))
  expect_identical(got, rbind(c(1L, 2L), c(1L, 3L), c(2L, 5L), c(2L, 3L), c(3L, 4L),
                              c(3L, 5L), c(4L, 5L), c(1L, 5L)))
  expect_identical(if (exists(".Random.seed", globalenv())) .Random.seed, seed)
  # One class: pairs together only; one item: none.
  expect_identical(partition_pairs(rep(3L, 3)), rbind(c(1L, 2L), c(2L, 3L), c(1L, 3L)))
  expect_identical(dim(partition_pairs(1L)), c(0L, 2L))
  # At most 200 anchors, two pairs each.
  expect_lte(nrow(partition_pairs(rep(1:4, 5000))), 400)
})
