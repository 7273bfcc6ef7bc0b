# The benchmark's shapes, inputs and seeds, shared by bench/run.R and its
# child processes.
shapes <- list(
  S1 = list(I = 20000L, J = 8L, nsweeps = 100L),
  S2 = list(I = 2000L, J = 256L, nsweeps = 50L),
  S3 = list(I = 100000L, J = 4L, nsweeps = 20L),
  S4 = list(I = 20000L, J = 1000L, nsweeps = 0L),
  S5 = list(I = 20000L, J = 1000L, nsweeps = 10L)
)

# Shapes far beyond the caches, timed by bench/large.R only (bench/run.R
# verifies every shape in `shapes` against the baseline and the floor).
large_shapes <- list(
  S6 = list(I = 4000000L, J = 8L, nsweeps = 8L),
  S7 = list(I = 10000000L, J = 4L, nsweeps = 4L)
)

# Random finite link weights and positive priors.
make_inputs <- function(shape, seed = 5) {
  set.seed(seed)
  I <- shape$I
  J <- shape$J
  list(items = as.double(seq_len(I)), classes = as.double(seq_len(J)),
       nsweeps = shape$nsweeps,
       links = matrix(runif(J * J), J, J),
       priors = matrix(runif(J * I, 0.1, 1), J, I))
}

# Every call starts from these: rand() through the floor's helper, R's
# generator through set.seed().
rand_seed <- 20240601L
r_seed <- 1L
