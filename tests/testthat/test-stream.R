# The chains' random stream, xoshiro256++: its raw outputs and its jump
# against published outputs (see tests/core/test_xoshiro256.cpp), and its
# integers, doubles and chain seeds against values worked out here in plain R
# from the raw outputs, with exact arithmetic only (every intermediate below
# 2^53).

stream_draws <- function(rng, kind, n) {
  .Call("corvath_stream_draws", rng, kind, n, PACKAGE = "corvath")
}

# A state of four 64-bit words from 16-digit hex strings, as the package holds
# it: eight integers, each word's low half first.
state_of_hex <- function(words) {
  halves <- unlist(lapply(words, function(w) {
    c(substr(w, 9, 16), substr(w, 1, 8))
  }))
  as.integer(vapply(halves, function(h) {
    v <- as.numeric(paste0("0x", h))
    if (v >= 2^31) v - 2^32 else v
  }, numeric(1)))
}

# Outputs as a 2 x n matrix of their high and low 32-bit halves.
halves_of_hex <- function(words) {
  rbind(high = as.numeric(paste0("0x", substr(words, 1, 8))),
        low = as.numeric(paste0("0x", substr(words, 9, 16))))
}

test_that("the raw outputs and the jump are the published ones", {
  # The state {1, 2, 3, 4}.
  out <- stream_draws(c(1L, 0L, 2L, 0L, 3L, 0L, 4L, 0L), "bits", 10L)
  expect_identical(unname(out$values), unname(halves_of_hex(c(
    "0000000002800001", "0000000003800067", "000cc00003800067", "000cc201994400b2",
    "8012a2019ac433cd", "8a69978acdee33ba", "c271134733154abd", "ac2ba09179169e97",
    "dbf3190a8f073fd8", "9105f14ab2229220"))))

  # The state {0, 0, 0, 1} after one jump, and the outputs from there.
  zero <- "0000000000000000"
  jumped <- stream_draws(state_of_hex(c(zero, zero, zero, "0000000000000001")),
                         "jump", 1L)$rng
  expect_identical(jumped, state_of_hex(c("934d05e8b2076310", "eabdd0bf76a1be51",
                                          "75dd6a992accb1e8", "c660c602a7330187")))
  expect_identical(unname(stream_draws(jumped, "bits", 3L)$values),
                   unname(halves_of_hex(c("88f9a31afdb439f5", "38134a20dfa1a232",
                                          "21d6a25a297797c7"))))
})

# x * n for a 32-bit x and n < 2^31, as its high and low 32-bit halves, with
# every product and sum exact in doubles.
mul_halves <- function(x, n) {
  a <- floor(x / 65536)
  b <- x - a * 65536
  p1 <- a * n                  # < 2^47
  p0 <- b * n                  # < 2^47
  q <- floor(p1 / 65536)
  r <- p1 - q * 65536
  s <- r * 65536 + p0          # < 2^48
  c(high = q + floor(s / 2^32), low = s %% 2^32)
}

# Lemire's bounded integers from the high halves of raw outputs: the high
# half of (top 32 bits) x n, skipping outputs whose low half is below
# 2^32 mod n. Returns the integers and the number of outputs used.
expected_indices <- function(high, bounds) {
  used <- 0L
  values <- vapply(bounds, function(n) {
    repeat {
      used <<- used + 1L
      m <- mul_halves(high[used], n)
      if (m[["low"]] >= 2^32 %% n) return(as.integer(m[["high"]]))
    }
  }, integer(1))
  list(values = values, used = used)
}

test_that("bounded integers and doubles agree with plain R on the raw outputs", {
  start <- corvath:::chain_streams(20261222L, 1L)[[1L]]
  raw <- stream_draws(start, "bits", 4000L)$values
  high <- raw[1L, ]
  low <- raw[2L, ]

  # Bounds near 2^32 / 3 and 2^32 / 4 reject about a third and a quarter of
  # the outputs; the others hardly ever.
  set.seed(4)
  bounds <- c(1L, 2L, 3L, 7L, 1000L, 20000L, 100000L, 2147483647L, 2147483646L,
              1431655766L, 1073741825L,
              sample(c(1431655766L, 1073741825L, 1789569707L), 300L, replace = TRUE),
              sample.int(.Machine$integer.max, 300L))
  drawn <- stream_draws(start, "index", bounds)
  expected <- expected_indices(high, bounds)
  expect_identical(drawn$values, expected$values)
  expect_true(all(drawn$values >= 0L & drawn$values < bounds))
  # The state afterwards is that of as many outputs as the plain R draws used,
  # some of them rejected.
  expect_gt(expected$used, length(bounds) + 50L)
  expect_identical(drawn$rng, stream_draws(start, "bits", expected$used)$rng)

  # Doubles: the top 53 bits times 2^-53.
  uniforms <- stream_draws(start, "uniform", 4000L)
  expect_identical(uniforms$values,
                   (high * 2^21 + floor(low / 2^11)) / 2^53)
  expect_identical(uniforms$rng, stream_draws(start, "bits", 4000L)$rng)
})

# ---- Chain k's stream: splitmix64 of the seed, then k jumps ------------------

# 64-bit words as 64 bits, lowest first, with the operations splitmix64 needs.
bits_of_seed <- function(seed) {
  low <- as.integer(intToBits(seed))
  c(low, rep(low[32], 32))  # sign-extended to 64 bits
}
bits_of_hex <- function(h) {
  digits <- strtoi(strsplit(h, "")[[1]], 16L)
  as.vector(vapply(rev(digits), function(d) as.integer(intToBits(d))[1:4], integer(4)))
}
bits_add <- function(a, b) {
  out <- integer(64)
  carry <- 0L
  for (i in 1:64) {
    s <- a[i] + b[i] + carry
    out[i] <- s %% 2L
    carry <- s %/% 2L
  }
  out
}
bits_mul <- function(a, b) {
  out <- integer(64)
  for (i in which(b == 1L)) out <- bits_add(out, c(integer(i - 1L), a)[1:64])
  out
}
bits_xor_shift <- function(z, k) bitwXor(z, c(z[-(1:k)], integer(k)))
bits_to_ints <- function(z) {
  half <- function(b) {
    v <- sum(b * 2^(0:31))
    as.integer(if (v >= 2^31) v - 2^32 else v)
  }
  c(half(z[1:32]), half(z[33:64]))
}

# The four splitmix64 outputs from the 64-bit seed `x` (bits).
splitmix64_state <- function(x) {
  words <- lapply(1:4, function(i) {
    x <<- bits_add(x, bits_of_hex("9e3779b97f4a7c15"))
    z <- bits_mul(bits_xor_shift(x, 30), bits_of_hex("bf58476d1ce4e5b9"))
    z <- bits_mul(bits_xor_shift(z, 27), bits_of_hex("94d049bb133111eb"))
    bits_xor_shift(z, 31)
  })
  unlist(lapply(words, bits_to_ints))
}

test_that("chain k draws from the splitmix64 state of the seed, jumped k times", {
  for (seed in c(1L, 0L, -7L, .Machine$integer.max)) {
    streams <- corvath:::chain_streams(seed, 3L)
    state <- splitmix64_state(bits_of_seed(seed))
    for (k in 1:3) {
      state <- stream_draws(state, "jump", 1L)$rng
      expect_identical(streams[[k]], state, label = sprintf("seed %d, chain %d", seed, k))
    }
  }
  # The plain R splitmix64 gives the published outputs of the reference code.
  expect_identical(splitmix64_state(bits_of_hex("14821d7fa0a048bd")),
                   state_of_hex(c("1b8cfae92bc829e2", "295883a20d7e72f3",
                                  "bb823b1f6575a666", "75cca1d6ff12fb6b")))
})

test_that("the stream entries refuse what is not a stream or a count", {
  ok <- corvath:::chain_streams(1L, 1L)[[1L]]
  bad <- list(
    quote(stream_draws(integer(8), "bits", 1L)),
    quote(stream_draws(ok[-1], "bits", 1L)),
    quote(stream_draws(as.double(ok), "bits", 1L)),
    quote(stream_draws(ok, "next", 1L)),
    quote(stream_draws(ok, "index", c(3L, 0L))),
    quote(stream_draws(ok, "bits", -1L)),
    quote(.Call("corvath_chain_streams", NA_integer_, 1L, PACKAGE = "corvath")),
    quote(.Call("corvath_chain_streams", 1, 1L, PACKAGE = "corvath")),
    quote(.Call("corvath_chain_streams", 1L, -1L, PACKAGE = "corvath"))
  )
  for (call in bad) {
    expect_error(eval(call), class = "corvath_invalid_input", info = deparse(call))
  }
  expect_identical(stream_draws(ok, "uniform", 0L)$values, numeric(0))
  expect_identical(stream_draws(ok, "uniform", 0L)$rng, ok)
})
