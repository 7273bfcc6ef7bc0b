// The chains' random stream against published outputs of the generators'
// reference code, and its integers and doubles on hand-worked outputs.
//   g++ -std=gnu++17 -I src tests/core/test-xoshiro256.cpp && ./a.out
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/xoshiro256.h"

using corvathlib::core::bounded_index;
using corvathlib::core::SplitMix64;
using corvathlib::core::unit_double;
using corvathlib::core::Xoshiro256;

namespace {

int failures = 0;

void check(bool ok, const char* what, long long at) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s (at %lld)\n", what, at);
  }
}

void check_outputs(Xoshiro256 g, const std::vector<std::uint64_t>& expected,
                   const char* what) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    check(g.next() == expected[i], what, static_cast<long long>(i));
  }
}

// A source that replays given outputs, for the integers and doubles.
struct Replay {
  std::vector<std::uint64_t> outputs;
  std::size_t used = 0;
  std::uint64_t operator()() { return outputs.at(used++); }
};

void test_reference_outputs() {
  // From the state {1, 2, 3, 4}, as the authors' xoshiro256plusplus.c gives.
  const std::uint64_t s1234[4] = {1, 2, 3, 4};
  check_outputs(Xoshiro256(s1234),
                {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL,
                 9228616714210784205ULL, 9973669472204895162ULL,
                 14011001112246962877ULL, 12406186145184390807ULL,
                 15849039046786891736ULL, 10450023813501588000ULL},
                "xoshiro256++ from {1, 2, 3, 4}");

  // From {0, 0, 0, 1}: outputs, the state after jump() and the outputs after it.
  const std::uint64_t s0001[4] = {0, 0, 0, 1};
  check_outputs(Xoshiro256(s0001),
                {0x0000000000800000ULL, 0x0000000000800011ULL, 0x0002200000800011ULL,
                 0x0002200044000020ULL, 0x00022000448008A1ULL, 0x01102100802208A0ULL,
                 0x0114002284200880ULL, 0x0402896644A64095ULL, 0x8A14A0A244ACC891ULL,
                 0x8C88BA4680B20495ULL},
                "xoshiro256++ from {0, 0, 0, 1}");
  Xoshiro256 jumped(s0001);
  jumped.jump();
  std::uint64_t state[4];
  jumped.save(state);
  const std::uint64_t after_jump[4] = {0x934D05E8B2076310ULL, 0xEABDD0BF76A1BE51ULL,
                                       0x75DD6A992ACCB1E8ULL, 0xC660C602A7330187ULL};
  for (int i = 0; i < 4; ++i) check(state[i] == after_jump[i], "state after jump()", i);
  check_outputs(jumped,
                {0x88F9A31AFDB439F5ULL, 0x38134A20DFA1A232ULL, 0x21D6A25A297797C7ULL,
                 0xFCA0846CC616D4F8ULL, 0x1A9D1B267D52627AULL, 0xC4345D87063BFE30ULL,
                 0x88B7215CC87F6B88ULL, 0xF5EF8FA1470DE5EEULL, 0x8AAA468BB80BAF3BULL,
                 0x7649B52B78BB4634ULL},
                "xoshiro256++ after jump()");

  // splitmix64.c from the seed 1477776061723855037.
  SplitMix64 mix(1477776061723855037ULL);
  const std::uint64_t mixed[10] = {
      1985237415132408290ULL,  2979275885539914483ULL,  13511426838097143398ULL,
      8488337342461049707ULL,  15141737807933549159ULL, 17093170987380407015ULL,
      16389528042912955399ULL, 13177319091862933652ULL, 10841969400225389492ULL,
      17094824097954834098ULL};
  for (int i = 0; i < 10; ++i) check(mix.next() == mixed[i], "splitmix64", i);

  // A seeded stream is the four splitmix64 outputs of its seed.
  Xoshiro256::from_seed(1477776061723855037ULL).save(state);
  for (int i = 0; i < 4; ++i) check(state[i] == mixed[i], "from_seed()", i);
}

void test_integers_and_doubles() {
  // Doubles: the top 53 bits times 2^-53.
  check(unit_double(0) == 0.0, "unit_double(0)", 0);
  check(unit_double(~0ULL) == 1.0 - 1.0 / 9007199254740992.0, "unit_double(max)", 0);
  check(unit_double(0x7ffULL) == 0.0, "unit_double ignores the low 11 bits", 0);
  check(unit_double(0x800ULL) == 1.0 / 9007199254740992.0, "unit_double(2^11)", 0);
  check(unit_double(0x8000000000000000ULL) == 0.5, "unit_double(2^63)", 0);

  struct Case {
    std::vector<std::uint64_t> outputs;  // the top 32 bits are what counts
    std::uint32_t n;
    std::uint32_t expected;
    std::size_t used;
  };
  const std::uint64_t top = 0xffffffffULL << 32;
  const Case cases[] = {
      {{top}, 3, 2, 1},                      // 3 (2^32 - 1) = 2 * 2^32 + 2^32 - 3
      {{0, 1ULL << 32}, 3, 0, 2},            // low half 0 < 2^32 mod 3 = 1: rejected
      {{1ULL << 32}, 3, 0, 1},               // low half 3 >= 1: accepted
      {{0x5555555500000000ULL}, 3, 0, 1},    // 3 x 0x55555555 = 2^32 - 1
      {{0x5555555600000000ULL}, 3, 1, 1},    // 3 x 0x55555556 = 2^32 + 2
      {{0x12345678abcdefULL}, 1, 0, 1},      // n = 1: always 0, nothing rejected
      {{top}, 2147483647, 2147483646, 1},
      // n = 2^31 - 1: 2^32 mod n = 2, so outputs with low half 0 or 1 are
      // rejected: x = 0 (low 0) and x = 2^31 - 1 (x n = 2^62 - 2^32 + 1, low 1);
      // x = 1 is accepted.
      {{0, 0x7fffffffULL << 32, 1ULL << 32}, 2147483647, 0, 3},
      {{0x7fffffffULL << 32}, 2147483646, 1073741822, 1},  // low half 2^31 + 2
      {{0x8000000000000000ULL}, 2147483647, 1073741823, 1},
      {{0x4000000000000000ULL}, 4, 1, 1},    // a power of two: no rejection
  };
  int k = 0;
  for (const Case& c : cases) {
    Replay replay{c.outputs};
    check(bounded_index(replay, c.n) == c.expected, "bounded_index value", k);
    check(replay.used == c.used, "bounded_index outputs used", k);
    ++k;
  }

  // Xoshiro256::index() and uniform() draw one output each from the stream.
  const std::uint64_t s1234[4] = {1, 2, 3, 4};
  Xoshiro256 a(s1234), b(s1234);
  check(a.uniform() == unit_double(b.next()), "uniform()", 0);
  const std::uint64_t x = b.next();
  check(a.index(1000) == static_cast<int>(((x >> 32) * 1000) >> 32), "index()", 0);

  // The state round trip through 32-bit integers, low half first.
  std::int32_t ints[8];
  a.to_ints(ints);
  Xoshiro256 c = Xoshiro256::from_ints(ints);
  for (int i = 0; i < 20; ++i) check(c.next() == a.next(), "from_ints(to_ints())", i);
  const std::uint64_t word[4] = {0x89abcdef01234567ULL, 0, 0, 0};
  Xoshiro256(word).to_ints(ints);
  check(ints[0] == 0x01234567 && ints[1] == static_cast<std::int32_t>(0x89abcdefu),
        "to_ints() order", 0);
}

}  // namespace

int main() {
  test_reference_outputs();
  test_integers_and_doubles();
  if (failures) {
    std::printf("%d checks failed\n", failures);
    return 1;
  }
  std::printf("xoshiro256: all checks passed\n");
  return 0;
}
