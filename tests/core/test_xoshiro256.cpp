// The chains' stream, xoshiro256++, against published outputs: those of the
// generators' reference code (xoshiro256plusplus.c from {1, 2, 3, 4},
// splitmix64.c from 1477776061723855037), and the state and outputs after
// jump() from {0, 0, 0, 1} that other implementations publish as their test
// data. Its integers and doubles on hand-worked outputs.
#include <cstdint>
#include <vector>

#include "check.h"
#include "core/random/xoshiro256.h"

namespace core = corvathlib::core;

namespace {

void check_outputs(core::Xoshiro256 g, const std::vector<std::uint64_t>& expected) {
  for (const std::uint64_t e : expected) CHECK_EQ(g.next(), e);
}

// Replays given outputs, for the integers and doubles made from them.
struct Replay {
  std::vector<std::uint64_t> outputs;
  std::size_t used = 0;
  std::uint64_t operator()() { return outputs.at(used++); }
};

const std::uint64_t kState0001[4] = {0, 0, 0, 1};

}  // namespace

CORE_TEST(xoshiro256_reference_outputs) {
  const std::uint64_t s1234[4] = {1, 2, 3, 4};
  check_outputs(
      core::Xoshiro256(s1234),
      {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL,
       9228616714210784205ULL, 9973669472204895162ULL, 14011001112246962877ULL,
       12406186145184390807ULL, 15849039046786891736ULL, 10450023813501588000ULL});
  check_outputs(core::Xoshiro256(kState0001),
                {0x0000000000800000ULL, 0x0000000000800011ULL, 0x0002200000800011ULL,
                 0x0002200044000020ULL, 0x00022000448008A1ULL, 0x01102100802208A0ULL,
                 0x0114002284200880ULL, 0x0402896644A64095ULL, 0x8A14A0A244ACC891ULL,
                 0x8C88BA4680B20495ULL});
}

CORE_TEST(xoshiro256_jump) {
  core::Xoshiro256 g(kState0001);
  g.jump();
  std::uint64_t state[4];
  g.save(state);
  const std::uint64_t after_jump[4] = {0x934D05E8B2076310ULL, 0xEABDD0BF76A1BE51ULL,
                                       0x75DD6A992ACCB1E8ULL, 0xC660C602A7330187ULL};
  for (int i = 0; i < 4; ++i) CHECK_EQ(state[i], after_jump[i]);
  check_outputs(g, {0x88F9A31AFDB439F5ULL, 0x38134A20DFA1A232ULL, 0x21D6A25A297797C7ULL,
                    0xFCA0846CC616D4F8ULL, 0x1A9D1B267D52627AULL, 0xC4345D87063BFE30ULL,
                    0x88B7215CC87F6B88ULL, 0xF5EF8FA1470DE5EEULL, 0x8AAA468BB80BAF3BULL,
                    0x7649B52B78BB4634ULL});
}

CORE_TEST(xoshiro256_seeded_by_splitmix64) {
  const std::uint64_t mixed[10] = {1985237415132408290ULL,  2979275885539914483ULL,
                                   13511426838097143398ULL, 8488337342461049707ULL,
                                   15141737807933549159ULL, 17093170987380407015ULL,
                                   16389528042912955399ULL, 13177319091862933652ULL,
                                   10841969400225389492ULL, 17094824097954834098ULL};
  core::SplitMix64 mix(1477776061723855037ULL);
  for (const std::uint64_t m : mixed) CHECK_EQ(mix.next(), m);
  // A seeded stream starts from the seed's first four splitmix64 outputs.
  std::uint64_t state[4];
  core::Xoshiro256::from_seed(1477776061723855037ULL).save(state);
  for (int i = 0; i < 4; ++i) CHECK_EQ(state[i], mixed[i]);
}

CORE_TEST(xoshiro256_doubles) {
  const double ulp = 1.0 / 9007199254740992.0;  // 2^-53
  CHECK_EQ(core::unit_double(0), 0.0);
  CHECK_EQ(core::unit_double(~0ULL), 1.0 - ulp);
  CHECK_EQ(core::unit_double(0x7ffULL), 0.0);  // the low 11 bits do not count
  CHECK_EQ(core::unit_double(0x800ULL), ulp);
  CHECK_EQ(core::unit_double(0x8000000000000000ULL), 0.5);
}

CORE_TEST(xoshiro256_bounded_integers) {
  struct Case {
    std::vector<std::uint64_t> outputs;  // only the top 32 bits count
    std::uint32_t n, expected;
    std::size_t used;
  };
  const std::uint64_t top = 0xffffffffULL << 32;
  const Case cases[] = {
      {{top}, 3, 2, 1},                    // 3 (2^32 - 1) = 2 * 2^32 + 2^32 - 3
      {{0, 1ULL << 32}, 3, 0, 2},          // low half 0 < 2^32 mod 3 = 1: rejected
      {{1ULL << 32}, 3, 0, 1},             // low half 3: accepted
      {{0x5555555500000000ULL}, 3, 0, 1},  // 3 x 0x55555555 = 2^32 - 1
      {{0x5555555600000000ULL}, 3, 1, 1},  // 3 x 0x55555556 = 2^32 + 2
      {{0x12345678abcdefULL}, 1, 0, 1},    // n = 1: always 0
      {{top}, 2147483647, 2147483646, 1},
      // n = 2^31 - 1: 2^32 mod n = 2. x = 0 (low half 0) and x = 2^31 - 1
      // (x n = 2^62 - 2^32 + 1, low half 1) are rejected; x = 1 is accepted.
      {{0, 0x7fffffffULL << 32, 1ULL << 32}, 2147483647, 0, 3},
      {{0x7fffffffULL << 32}, 2147483646, 1073741822, 1},  // low half 2^31 + 2
      {{0x8000000000000000ULL}, 2147483647, 1073741823, 1},
      {{0x4000000000000000ULL}, 4, 1, 1},  // a power of two: nothing rejected
  };
  for (const Case& c : cases) {
    Replay replay{c.outputs};
    CHECK_EQ(core::bounded_index(replay, c.n), c.expected);
    CHECK_EQ(replay.used, c.used);
  }
}

CORE_TEST(xoshiro256_draws_and_state) {
  const std::uint64_t s1234[4] = {1, 2, 3, 4};
  core::Xoshiro256 a(s1234), b(s1234);
  CHECK_EQ(a.uniform(), core::unit_double(b.next()));
  const std::uint64_t x = b.next();
  CHECK_EQ(a.index(1000), static_cast<int>(((x >> 32) * 1000) >> 32));

  // The state as eight 32-bit integers, each word's low half first.
  std::int32_t ints[8];
  a.to_ints(ints);
  core::Xoshiro256 c = core::Xoshiro256::from_ints(ints);
  for (int i = 0; i < 20; ++i) CHECK_EQ(c.next(), a.next());
  const std::uint64_t word[4] = {0x89abcdef01234567ULL, 0, 0, 0};
  core::Xoshiro256(word).to_ints(ints);
  CHECK_EQ(ints[0], 0x01234567);
  CHECK_EQ(ints[1], static_cast<std::int32_t>(0x89abcdefu));
}
