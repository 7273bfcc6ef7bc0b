// Recorded by tools/core-fixtures.R from the R entries; do not edit.
#ifndef CORVATH_TESTS_CORE_FIXTURES_H
#define CORVATH_TESTS_CORE_FIXTURES_H

#include <cstdint>

namespace fixtures {

// links[k] = (7k mod 23) / 8 (J x J), priors[k] = 1 + (5k mod 11) / 4 (J x I);
// chain 1 of seed 11, 4 sweeps, all kept.
struct FewClasses {
  static constexpr int J = 3, I = 7, nsweeps = 4;
  static constexpr std::int32_t rng[8] = {-1832986558, 1084338779, -1764066947, -1419723882, -1205072842, -646410453, 799415904, -1674873686};
  static constexpr int start[I] = {3, 2, 2, 1, 3, 2, 1};
  static constexpr int classes[I * nsweeps] = {3, 2, 3, 2, 2, 3, 3, 3, 3, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 2, 3, 3, 1, 3, 1, 1, 1, 1};
  static constexpr double weights[I * nsweeps] = {0x1.20e804763d59dp-1, 0x1.b60e0a4bd133p-3, 0x1.49c751bdf35a2p-2, 0x1.1030ce7d4d32ep-2, 0x1.d02de868916p-3, 0x1.4bc6a7ef9db22p-2, 0x1.fc90527844b99p-3, 0x1.1f01cb3611f02p-1, 0x1.0e7d95bc609a9p-2, 0x1.3560135601357p-1, 0x1.0422093d05978p-1, 0x1.0b669b7730b66p-1, 0x1.28aea2ba8aea3p-1, 0x1.0456c797dd49cp-1, 0x1.1919191919192p-1, 0x1.0a0763c2c5691p-2, 0x1.4e1a08ad8f2fbp-2, 0x1.e12336ff9ab55p-3, 0x1.14e9a52355d06p-2, 0x1.207ecfa73b716p-4, 0x1.ff8f1aae31d53p-3, 0x1.203cae759203dp-1, 0x1.0863a7880208ap-1, 0x1.494160e2dafa9p-2, 0x1.e8a175e8a175fp-2, 0x1.151261bcbfe35p-1, 0x1.3a40fd9f4e76ep-1, 0x1.0baf450baf451p-1};
  static constexpr double support[J] = {0x1.3p+2, 0x1.8p-1, 0x1.4p+1};
  static constexpr int order[I] = {5, 4, 6, 2, 0, 1, 3};
  static constexpr std::int32_t end_rng[8] = {-1201939863, -1700787613, 706492523, -1817250195, 1988119359, 662563368, 412523821, 818160779};
};

// links[k] = (7k mod 23) / 8 (J x J), priors[k] = 1 + (5k mod 11) / 4 (J x I);
// chain 1 of seed 12, 3 sweeps, all kept.
struct ManyClasses {
  static constexpr int J = 18, I = 6, nsweeps = 3;
  static constexpr std::int32_t rng[8] = {-856734747, 534307481, -1729131055, -1278582260, 1819423227, 629454623, 700455264, 1445210772};
  static constexpr int start[I] = {13, 7, 15, 1, 4, 7};
  static constexpr int classes[I * nsweeps] = {3, 1, 2, 11, 8, 3, 3, 9, 17, 16, 5, 13, 16, 17, 15, 10, 12, 17};
  static constexpr double weights[I * nsweeps] = {0x1.0256410256411p-4, 0x1.c5f8086dff3aap-5, 0x1.c097d4ddb560dp-5, 0x1.2f4acd6717165p-5, 0x1.23a61c123a61cp-4, 0x1.3efde5fc404c6p-4, 0x1.41622d80832d5p-4, 0x1.5aa1c756c9431p-4, 0x1.562ccab30403cp-4, 0x1.7969d089b9b5fp-5, 0x1.0512d755b0b58p-4, 0x1.fceeca18a6c42p-6, 0x1.26cac2ce53b5dp-4, 0x1.a2366e02daabap-5, 0x1.9042b5c8f6d3ep-4, 0x1.e7c9273d1e7cap-5, 0x1.43141dad3de0ap-5, 0x1.165aba217c1e5p-5};
  static constexpr double support[J] = {0x1.f8p+2, 0x1.48p+3, 0x1.38p+3, 0x1.98p+2, 0x1.74p+3, 0x1.08p+3, 0x1.38p+2, 0x1.44p+3, 0x1.bp+2, 0x1.9p+2, 0x1.14p+3, 0x1.5p+2, 0x1.5p+3, 0x1.c8p+2, 0x1.8cp+3, 0x1.2p+3, 0x1.68p+2, 0x1.5cp+3};
  static constexpr int order[I] = {4, 3, 5, 1, 0, 2};
  static constexpr std::int32_t end_rng[8] = {-1489257682, -1144361231, 1826785691, 790139424, 1347022346, -170133464, 462094099, -183047242};
};

}  // namespace fixtures

#endif
