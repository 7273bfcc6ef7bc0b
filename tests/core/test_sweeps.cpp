// Sweeps of the core against values recorded from the R entries of the run
// path: the start, the classes and drawn weights of every sweep, and the state
// they leave (support, visiting order, stream), bit for bit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "core/sampler/chain.h"
#include "core/sampler/faults.h"
#include "core/sampler/kept_sweeps.h"
#include "core/sampler/model.h"
#include "core/sampler/state.h"
#include "core/random/xoshiro256.h"
#include "fixtures.h"

namespace core = corvathlib::core;

namespace {

std::vector<double> links_of(int J) {
  std::vector<double> links(static_cast<std::size_t>(J) * J);
  for (std::size_t k = 0; k < links.size(); ++k) links[k] = (k * 7 % 23) / 8.0;
  return links;
}

std::vector<double> priors_of(int J, int I) {
  std::vector<double> priors(static_cast<std::size_t>(J) * I);
  for (std::size_t k = 0; k < priors.size(); ++k) priors[k] = 1 + (k * 5 % 11) / 4.0;
  return priors;
}

struct NoPoll {
  void operator()() {}
};

using core_test::bits;

// A chain as corvath_chain_start() starts it: classes drawn from the stream,
// every item unmoved, items visited in their own order at first.
struct StartedChain {
  StartedChain(int J, int I, const std::int32_t* seed)
      : links(links_of(J)),
        priors(priors_of(J, I)),
        model(links.data(), priors.data(), J, I),
        stream(core::Xoshiro256::from_ints(seed)),
        start(I),
        codes(I),
        support(J),
        order(I) {
    for (int q = 0; q < I; ++q) start[q] = stream.index(J);
    core::start_codes(start.data(), I, J, codes.data());
    for (const core::Index q : model.unusable()) codes[q] |= core::kUnusable;
    core::sum_support(model.columns(), codes.data(), I, support.data());
    for (int q = 0; q < I; ++q) order[q] = q;
  }

  // Sweeps first .. first + n - 1, as corvath_chain_sweeps() runs them.
  void sweeps(core::Index first, core::Index n, core::KeptSweeps& record) {
    core::ChainSampler<core::Xoshiro256> sampler(
        model.inputs(), core::ChainArrays{codes.data(), support.data()}, stream);
    NoPoll poll;
    sampler.sweeps(order.data(), first, n, record, poll);
  }

  std::vector<double> links, priors;
  core::Model model;
  core::Xoshiro256 stream;
  std::vector<int> start;
  std::vector<std::int32_t> codes;
  std::vector<double> support;
  std::vector<int> order;
};

template <typename Case>
void check_case() {
  const int J = Case::J, I = Case::I, n = Case::nsweeps;
  StartedChain chain(J, I, Case::rng);
  for (int q = 0; q < I; ++q) CHECK_EQ(chain.start[q] + 1, Case::start[q]);
  std::vector<int> classes(static_cast<std::size_t>(I) * n, 0);
  std::vector<double> weights(static_cast<std::size_t>(I) * n, 0.0);
  core::KeptSweeps record{I, J, 0, 1, classes.data(), weights.data(), nullptr};
  chain.sweeps(0, n, record);
  for (int k = 0; k < I * n; ++k) {
    CHECK_EQ(classes[k], Case::classes[k]);
    CHECK_EQ(bits(weights[k]), bits(Case::weights[k]));
  }
  for (int r = 0; r < J; ++r) CHECK_EQ(bits(chain.support[r]), bits(Case::support[r]));
  for (int q = 0; q < I; ++q) CHECK_EQ(chain.order[q], Case::order[q]);
  std::int32_t end[8];
  chain.stream.to_ints(end);
  for (int i = 0; i < 8; ++i) CHECK_EQ(end[i], Case::end_rng[i]);
}

}  // namespace

// 3 classes: the visit compiled for the class count, with the division-free draw.
CORE_TEST(sweeps_few_classes_match_r_entries) { check_case<fixtures::FewClasses>(); }

// 18 classes: the visit for any class count.
CORE_TEST(sweeps_many_classes_match_r_entries) { check_case<fixtures::ManyClasses>(); }

// Thinned and burnt-in sweeps keep the same columns as the full trace; the
// counts add to those given; the class sizes tabulate each kept column.
CORE_TEST(kept_sweeps_select_by_burnin_and_thin) {
  using Case = fixtures::FewClasses;
  const int J = Case::J, I = Case::I;
  StartedChain chain(J, I, Case::rng);
  // burnin 1, thin 2: sweeps 2 and 4 of 4; the counts add to the given ones.
  CHECK_EQ(core::kept_among(4, 1, 2), 2);
  std::vector<int> classes(static_cast<std::size_t>(I) * 2, 0);
  std::vector<int> counts(static_cast<std::size_t>(J) * I, 1);
  std::vector<int> sizes(static_cast<std::size_t>(J) * 2, -1);
  core::KeptSweeps record{I,           J, 1, 2, classes.data(), nullptr, counts.data(),
                          sizes.data()};
  chain.sweeps(0, Case::nsweeps, record);
  CHECK_EQ(record.column, 2);
  std::vector<int> expected_counts(static_cast<std::size_t>(J) * I, 1);
  std::vector<int> expected_sizes(static_cast<std::size_t>(J) * 2, 0);
  for (int c = 0; c < 2; ++c) {
    const int sweep = 1 + 2 * c;
    for (int q = 0; q < I; ++q) {
      const int k = Case::classes[I * sweep + q];
      CHECK_EQ(classes[I * c + q], k);
      ++expected_counts[q * J + k - 1];
      ++expected_sizes[J * c + k - 1];
    }
  }
  CHECK(counts == expected_counts);
  CHECK(sizes == expected_sizes);
}

// An item whose prior column sums to zero fails its visit, which names the
// item and the sweep (from 0).
CORE_TEST(sweeps_fault_on_a_zero_prior_column) {
  const int J = 3, I = 4;
  StartedChain chain(J, I, fixtures::FewClasses::rng);
  for (int r = 0; r < J; ++r) chain.priors[J * 2 + r] = 0.0;
  core::Model model(chain.links.data(), chain.priors.data(), J, I);
  CHECK_EQ(model.unusable().size(), 1u);
  for (const core::Index q : model.unusable()) chain.codes[q] |= core::kUnusable;
  core::KeptSweeps record{I, J, 0, 1, nullptr, nullptr, nullptr};
  core::ChainSampler<core::Xoshiro256> sampler(
      model.inputs(), core::ChainArrays{chain.codes.data(), chain.support.data()},
      chain.stream);
  NoPoll poll;
  bool thrown = false;
  try {
    sampler.sweeps(chain.order.data(), 5, 1, record, poll);
  } catch (const core::SamplerFault& e) {
    thrown = true;
    CHECK(e.fault() == core::Fault::prior_sum_zero);
    CHECK_EQ(e.item, 2);
    CHECK_EQ(e.sweep, 5);
  }
  CHECK(thrown);
}
