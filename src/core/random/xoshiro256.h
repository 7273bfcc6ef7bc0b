// The random stream of a corvath_run() chain: xoshiro256++ (Blackman and
// Vigna), 256 bits of state, seeded through splitmix64 and split into
// independent streams by its jump of 2^128 outputs. Bounded integers come from
// the top 32 bits of an output by Lemire's multiply-shift with its rejection
// step; doubles from its top 53 bits. Integer arithmetic only, so every
// platform draws the same numbers from the same state.
#ifndef CORVATH_CORE_XOSHIRO256_H
#define CORVATH_CORE_XOSHIRO256_H

#include <cstdint>

namespace corvathlib {
namespace core {

// splitmix64: turns one 64-bit seed into a sequence of well-mixed words.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : x_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (x_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t x_;
};

// The top 53 bits of a 64-bit output times 2^-53: a double in [0, 1), exact.
inline double unit_double(std::uint64_t x) {
  return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

// An integer from 0 to n - 1 (1 <= n < 2^32) by Lemire's multiply-shift: the
// high half of (top 32 bits of an output) x n, with outputs rejected while the
// low half is below 2^32 mod n, so that every result has the same number of
// accepted outputs. `next` gives the outputs.
template <typename Next>
inline std::uint32_t bounded_index(Next&& next, std::uint32_t n) {
  std::uint64_t m = (next() >> 32) * n;
  std::uint32_t low = static_cast<std::uint32_t>(m);
  if (low < n) {
    const std::uint32_t threshold = (0u - n) % n;
    while (low < threshold) {
      m = (next() >> 32) * n;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

class Xoshiro256 {
 public:
  // The state as 32-bit integers: word w's low half, then its high half.
  static constexpr int kStateInts = 8;

  explicit Xoshiro256(const std::uint64_t* state) {
    for (int i = 0; i < 4; ++i) s_[i] = state[i];
  }

  // The state of four splitmix64 outputs from `seed`.
  static Xoshiro256 from_seed(std::uint64_t seed) {
    SplitMix64 mix(seed);
    std::uint64_t state[4];
    for (auto& word : state) word = mix.next();
    return Xoshiro256(state);
  }

  static Xoshiro256 from_ints(const std::int32_t* ints) {
    std::uint64_t state[4];
    for (int i = 0; i < 4; ++i) {
      state[i] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ints[2 * i])) |
                 static_cast<std::uint64_t>(static_cast<std::uint32_t>(ints[2 * i + 1]))
                     << 32;
    }
    return Xoshiro256(state);
  }

  void to_ints(std::int32_t* ints) const {
    for (int i = 0; i < 4; ++i) {
      ints[2 * i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(s_[i]));
      ints[2 * i + 1] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(s_[i] >> 32));
    }
  }

  void save(std::uint64_t* state) const {
    for (int i = 0; i < 4; ++i) state[i] = s_[i];
  }

  // The next 64-bit output.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Moves the stream on by 2^128 outputs, so that streams a jump apart never
  // overlap in any run that can be made.
  void jump() {
    constexpr std::uint64_t kJump[4] = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL,
                                        0xa9582618e03fc9aaULL, 0x39abdc4529b1661cULL};
    std::uint64_t t[4] = {0, 0, 0, 0};
    for (const std::uint64_t word : kJump) {
      for (int b = 0; b < 64; ++b) {
        if (word & (std::uint64_t{1} << b)) {
          for (int i = 0; i < 4; ++i) t[i] ^= s_[i];
        }
        next();
      }
    }
    for (int i = 0; i < 4; ++i) s_[i] = t[i];
  }

  // A double in [0, 1) from the next output; see unit_double().
  double uniform() { return unit_double(next()); }

  // An integer from 0 to n - 1 (1 <= n <= INT_MAX); see bounded_index().
  int index(int n) {
    return static_cast<int>(
        bounded_index([this] { return next(); }, static_cast<std::uint32_t>(n)));
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t s_[4];
};

}  // namespace core
}  // namespace corvathlib

#endif
