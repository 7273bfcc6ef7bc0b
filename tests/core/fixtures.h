// Recorded by tools/core-fixtures.R from the R entries; do not edit.
#ifndef CORVATH_TESTS_CORE_FIXTURES_H
#define CORVATH_TESTS_CORE_FIXTURES_H

#include <cstdint>

namespace fixtures {

// RNGkind("L'Ecuyer-CMRG"); set.seed(1): .Random.seed[2:7], runif(5) and
// the state after them; then, from the same seed, sample.int(n, 1) - 1 for
// each n of index_bounds in turn.
constexpr std::int32_t seed[6] = {1280795612, -169270483, -442010614, -603558397, -222347416, 1489374793};
constexpr double uniforms[5] = {0x1.5ae59539da895p-1, 0x1.b59a1dff8d387p-2, 0x1.d21d659ab7e2ap-1, 0x1.e95534d7953bp-1, 0x1.ae6acd55b6c6ep-1};
constexpr std::int32_t after_uniforms[6] = {1257461568, -1313623626, -2097129425, 1642374239, -1123477696, -1412763294};
constexpr int index_bounds[7] = {1, 2, 7, 1000, 65536, 65537, 2147483647};
constexpr int indices[7] = {0, 0, 6, 170, 22522, 28074, 1922000656};

// links[k] = (7k mod 23) / 8 (J x J), priors[k] = 1 + (5k mod 11) / 4 (J x I);
// a chain from the stream of set.seed(11), 4 sweeps, all kept.
struct FewClasses {
  static constexpr int J = 3, I = 7, nsweeps = 4;
  static constexpr std::int32_t seed[6] = {971843502, -1785029545, 1125555372, 2075931069, -705204902, 1426727699};
  static constexpr int start[I] = {3, 3, 1, 1, 2, 1, 2};
  static constexpr int classes[I * nsweeps] = {3, 1, 3, 1, 3, 3, 1, 1, 3, 1, 2, 2, 1, 2, 3, 1, 3, 1, 1, 3, 2, 2, 1, 1, 1, 3, 1, 1};
  static constexpr double weights[I * nsweeps] = {0x1.1de733c891de8p-1, 0x1.f92300afb321bp-2, 0x1.4e1a08ad8f2fbp-2, 0x1.012fe058a16f3p-1, 0x1.1397ca9a97255p-2, 0x1.48d57419f5e78p-2, 0x1.0456c797dd49cp-1, 0x1.12b4eabb112b6p-2, 0x1.0b5686dccae3fp-2, 0x1.2652c7480c437p-1, 0x1.0d0ea3ceefc71p-2, 0x1.3511680365775p-2, 0x1.30ad12073615ap-1, 0x1.14a8dec3d14a9p-2, 0x1.1f9add3c0ca46p-1, 0x1.022ade0b13fd1p-1, 0x1.4bc8334680f14p-2, 0x1.0303030303031p-1, 0x1.fc51093568fa8p-2, 0x1.4d653594d6536p-2, 0x1.14a8dec3d14a9p-2, 0x1.5e8efdb195e9p-3, 0x1.022ade0b13fd1p-1, 0x1.2f20cd1a03c53p-1, 0x1.0303030303031p-1, 0x1.1397ca9a97255p-2, 0x1.2380ef2eb71fcp-1, 0x1.fb94acfb43dep-2};
  static constexpr double support[J] = {0x1.4p+2, 0x1p+0, 0x1.6p+1};
  static constexpr int order[I] = {3, 2, 4, 0, 6, 1, 5};
  static constexpr std::int32_t end_seed[6] = {-954505499, -429765262, 849925459, -1721053048, -713481112, -1030754824};
};

// links[k] = (7k mod 23) / 8 (J x J), priors[k] = 1 + (5k mod 11) / 4 (J x I);
// a chain from the stream of set.seed(12), 3 sweeps, all kept.
struct ManyClasses {
  static constexpr int J = 18, I = 6, nsweeps = 3;
  static constexpr std::int32_t seed[6] = {-1206535357, 1059871656, 852815241, 1914383286, -323993921, -1156517388};
  static constexpr int start[I] = {17, 8, 9, 5, 6, 8};
  static constexpr int classes[I * nsweeps] = {5, 4, 11, 4, 1, 3, 13, 13, 13, 7, 14, 18, 3, 6, 1, 18, 10, 1};
  static constexpr double weights[I * nsweeps] = {0x1.14aa8d3d5bb47p-4, 0x1.1c30d1e52774fp-4, 0x1.e0ed99f534925p-4, 0x1.cf4b283345193p-4, 0x1.b14134c1985adp-4, 0x1.f25d9d5d78dadp-5, 0x1.ffbf04303ae46p-5, 0x1.60d58ebb7173ep-4, 0x1.764299e85fc15p-4, 0x1.5d978837cb53cp-5, 0x1.845fba3a29594p-4, 0x1.dbf93d2fdbafp-5, 0x1.7ecae9ac439cdp-4, 0x1.dbc856ebfc3p-5, 0x1.56a68b853e0c4p-5, 0x1.eb9deb3697288p-5, 0x1.5b8a15b8a15bap-4, 0x1.6666666666667p-4};
  static constexpr double support[J] = {0x1.48p+2, 0x1.7p+2, 0x1.98p+2, 0x1.08p+2, 0x1.3p+2, 0x1.08p+3, 0x1.8p+2, 0x1.ep+1, 0x1.dp+2, 0x1.4p+2, 0x1.6p+1, 0x1.9p+2, 0x1.b8p+2, 0x1.28p+2, 0x1.5p+2, 0x1.18p+3, 0x1.dp+1, 0x1.1p+2};
  static constexpr int order[I] = {3, 5, 1, 2, 4, 0};
  static constexpr std::int32_t end_seed[6] = {276986159, -935389291, -557145464, 265377770, 1080478641, -1039067463};
};

}  // namespace fixtures

#endif
