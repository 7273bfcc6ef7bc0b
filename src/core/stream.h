// A random stream for the chains of corvath_run(): L'Ecuyer's MRG32k3a,
// drawing exactly what R's own generator draws under
// RNGkind("L'Ecuyer-CMRG", sample.kind = "Rejection") from the same six seed
// integers (.Random.seed[2:7]): uniform() is runif(1) and index(n) is
// sample.int(n, 1) - 1. Being plain C++, a stream belongs to one chain, never
// touches the session's generator, and gives the same draws on every
// platform: only integer arithmetic and exact double operations are used.
#ifndef CORVATH_CORE_STREAM_H
#define CORVATH_CORE_STREAM_H

#include <cmath>
#include <cstdint>

namespace corvathlib {
namespace core {

class RngStream {
 public:
  // The six integers of the state, as R stores them.
  explicit RngStream(const std::int32_t* seed) {
    for (int i = 0; i < 6; ++i) state_[i] = seed[i];
  }
  void save(std::int32_t* seed) const {
    for (int i = 0; i < 6; ++i) seed[i] = state_[i];
  }

  // A uniform deviate strictly between 0 and 1.
  double uniform() {
    constexpr std::int64_t m1 = 4294967087LL, m2 = 4294944443LL;
    constexpr double norm = 2.328306549295727688e-10;
    std::int64_t p1 = 1403580LL * static_cast<std::uint32_t>(state_[1]) -
                      810728LL * static_cast<std::uint32_t>(state_[0]);
    p1 %= m1;
    if (p1 < 0) p1 += m1;
    state_[0] = state_[1];
    state_[1] = state_[2];
    state_[2] = static_cast<std::int32_t>(p1);
    std::int64_t p2 = 527612LL * static_cast<std::uint32_t>(state_[5]) -
                      1370589LL * static_cast<std::uint32_t>(state_[3]);
    p2 %= m2;
    if (p2 < 0) p2 += m2;
    state_[3] = state_[4];
    state_[4] = state_[5];
    state_[5] = static_cast<std::int32_t>(p2);
    return static_cast<double>(p1 > p2 ? p1 - p2 : p1 - p2 + m1) * norm;
  }

  // An integer from 0 to n - 1, uniformly, by rejection from the integers
  // below the next power of two, built 16 bits per uniform.
  int index(int n) {
    if (n <= 0) return 0;
    // The bits of n - 1: the smallest power of two at or above n.
    const int bits =
        n == 1 ? 0 : 64 - __builtin_clzll(static_cast<unsigned long long>(n - 1));
    const std::int64_t mask = (std::int64_t{1} << bits) - 1;
    for (;;) {
      std::int64_t v = 0;
      for (int b = 0; b <= bits; b += 16) {
        v = 65536 * v + static_cast<std::int64_t>(std::floor(uniform() * 65536));
      }
      v &= mask;
      if (v < n) return static_cast<int>(v);
    }
  }

 private:
  std::int32_t state_[6];
};

}  // namespace core
}  // namespace corvathlib

#endif
