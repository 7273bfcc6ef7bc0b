// The trace measures against values recorded from posterior 1.7
// (rhat, ess_bulk, ess_tail, ess_mean, sd, mcse_mean of the same matrices)
// and R's qnorm(); the R side tests many more cases against posterior itself.
#include <cmath>
#include <limits>
#include <vector>

#include "check.h"
#include "core/measures/trace_measures.h"

using corvathlib::core::Measures;
using corvathlib::core::TraceMeasurer;

namespace {

bool near(double got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= 1e-12 * std::fabs(want);
}

void check_measures(const Measures& got, const double (&want)[6]) {
  const double values[6] = {got.rhat,     got.ess_bulk, got.ess_tail,
                            got.ess_mean, got.sd,       got.mcse_mean};
  for (int k = 0; k < 6; ++k) CHECK(near(values[k], want[k]));
}

const double kNA = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CORE_TEST(trace_measures_normal_quantile_matches_qnorm) {
  const double p[5] = {0.975, 0.5, 1e-10, 0.01, 0.3};
  const double q[5] = {1.9599639845400536, 0, -6.3613409024040557, -2.3263478740408408,
                       -0.52440051270804067};
  for (int k = 0; k < 5; ++k) CHECK(near(corvathlib::core::normal_quantile(p[k]), q[k]));
}

// 3 chains of 8 draws with ties: too short for Geyer's sequence to start, so
// posterior's tau is 2 and every ESS 24 / 2.
CORE_TEST(trace_measures_match_posterior_on_short_chains) {
  const std::vector<double> x = {1, 3, 2, 5, 4, 4, 6, 2, 3, 1, 2, 2,
                                 7, 5, 3, 4, 1, 0, 2, 2, 3, 1, 4, 2};
  TraceMeasurer measurer;
  check_measures(
      measurer.measure(x.data(), 8, 3, true),
      {1.261328044487811, 12, 12, 12, 1.7273377354107426, 0.49863945326039544});
}

// 0/1 draws of odd length (the middle draw of each chain is left out of the
// split): the 95% quantile indicator is constant, so no tail ESS.
CORE_TEST(trace_measures_match_posterior_on_indicators) {
  const std::vector<double> x = {0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1,
                                 1, 1, 1, 0, 1, 1, 1, 1, 0, 0};
  TraceMeasurer measurer;
  check_measures(
      measurer.measure(x.data(), 7, 3, true),
      {0.96609178307929588, 9, kNA, 9, 0.49761335152811931, 0.16587111717603978});
}

// Constant draws measure nothing; chains constant at three levels have an
// infinite R-hat.
CORE_TEST(trace_measures_on_constant_chains) {
  TraceMeasurer measurer;
  const std::vector<double> flat(30, 2.0);
  const Measures none = measurer.measure(flat.data(), 10, 3, true);
  CHECK(std::isnan(none.rhat) && std::isnan(none.ess_bulk) && std::isnan(none.ess_tail));
  CHECK(std::isnan(none.mcse_mean));
  std::vector<double> levels(30);
  for (int k = 0; k < 30; ++k) levels[k] = k / 10;
  CHECK(std::isinf(measurer.measure(levels.data(), 10, 3, false).rhat));
}
