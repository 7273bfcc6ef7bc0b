// The class search and the kernels of the visits with many classes: the
// search never names a class the exact draw would not draw, even with u next
// to a running sum, and every build of the kernels gives the bits of the
// plain one.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.h"
#include "core/sampler/kernels.h"
#include "core/sampler/visit.h"

namespace core = corvathlib::core;

namespace {

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The exact draw's class and its running sums, from link terms A and a
// scaled prior n.
int exact_class(std::vector<double> A, const std::vector<double>& n, double u,
                std::vector<double>* running_sums = nullptr) {
  const int J = static_cast<int>(A.size());
  std::vector<double> w(J);
  double weight = 0.0;
  const int pos = core::exact_draw<0>(A.data(), n.data(), w.data(), J,
                                      core::in_order_sum(A.data(), J), u, 0, 0, weight);
  if (running_sums) {
    double running = 0.0;
    running_sums->clear();
    for (int k = 0; k < J; ++k) running_sums->push_back(running += w[k]);
  }
  return pos;
}

// The class the search of one build of the kernels names, or -1.
int searched_class(const std::vector<double>& A, const std::vector<double>& n, double u,
                   core::Kernels build = core::Kernels::plain) {
  const int J = static_cast<int>(A.size());
  std::vector<double> support(J), own(J, 0.0), betaM(J), P(J),
      blocks(core::search_blocks(J));
  for (int k = 0; k < J; ++k) support[k] = A[k] - 1.0;
  const core::TermSums sums = core::form_terms_plain(
      support.data(), own.data(), n.data(), betaM.data(), P.data(), J, blocks.data());
  if (!sums.plain) return -1;
  return core::kernel_set(build).search(blocks.data(), P.data(), n.data(), J, u,
                                        sums.link_sum);
}

}  // namespace

CORE_TEST(search_agrees_with_the_exact_draw_next_to_every_running_sum) {
  std::mt19937_64 gen(20261222);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int settled = 0, deferred = 0;
  const int builds = static_cast<int>(core::kernels_available()) + 1;
  for (int trial = 0; trial < 400; ++trial) {
    // Blocks of eight classes in part and in whole, and more blocks than one
    // vector holds.
    const int J = trial % 20 == 0 ? 200 + static_cast<int>(gen() % 120)
                                  : 17 + static_cast<int>(gen() % 60);
    std::vector<double> A(J), n(J);
    double n_sum = 0.0;
    for (int k = 0; k < J; ++k) {
      // Integer link terms, as with whole link weights, and priors with zeros.
      A[k] = 1.0 + static_cast<double>(gen() % 7);
      n[k] = gen() % 4 == 0 ? 0.0 : unit(gen);
      n_sum += n[k];
    }
    for (double& x : n) x /= n_sum;
    std::vector<double> running;
    exact_class(A, n, 0.5, &running);
    // u next to each exact running sum, on both sides, and at it.
    for (int k = 0; k + 1 < J; ++k) {
      for (double u : {std::nextafter(running[k], 0.0), running[k],
                       std::nextafter(running[k], 1.0)}) {
        if (!(u > 0.0 && u < 1.0)) continue;
        const int exact = exact_class(A, n, u);
        for (int build = 0; build < builds; ++build) {
          const int searched = searched_class(A, n, u, static_cast<core::Kernels>(build));
          if (searched < 0) {
            ++deferred;
            continue;
          }
          ++settled;
          CHECK_EQ(searched, exact);
        }
      }
    }
    // And u anywhere.
    for (int i = 0; i < 20; ++i) {
      const double u = unit(gen);
      const int exact = exact_class(A, n, u);
      for (int build = 0; build < builds; ++build) {
        const int searched = searched_class(A, n, u, static_cast<core::Kernels>(build));
        if (searched >= 0) CHECK_EQ(searched, exact);
      }
    }
  }
  // Both outcomes occur: next to a running sum the search often cannot tell.
  CHECK(settled > 0);
  CHECK(deferred > 0);
}

CORE_TEST(search_defers_when_the_sum_before_the_class_is_within_the_margin) {
  // A running sum of 0.5 just under u, well inside the margin, then 1.0.
  const int J = 20;
  std::vector<double> A(J, 1.0), n(J, 0.0);
  n[0] = 0.5;
  n[1] = 0.5;
  const double u = 0.5 * (1.0 + 1e-15);
  CHECK_EQ(searched_class(A, n, u), -1);
  CHECK_EQ(exact_class(A, n, u), 1);
  // Clear of the margin, it settles.
  CHECK_EQ(searched_class(A, n, 0.6), 1);
  CHECK_EQ(searched_class(A, n, 0.4), 0);
}

CORE_TEST(every_kernel_build_gives_the_bits_of_the_plain_one) {
  const core::Kernels available = core::kernels_available();
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1.0, 4.0);
  for (int J : {1, 3, 8, 17, 30, 64, 257}) {
    const int blocks = core::search_blocks(J);
    std::vector<double> support(J), own(J), prior(J);
    for (int k = 0; k < J; ++k) {
      support[k] = unit(gen) * 5.0;
      own[k] = gen() % 5 == 0 ? -0.0 : unit(gen);
      prior[k] = gen() % 3 == 0 ? 0.0 : unit(gen) + 1.0;
    }
    constexpr int slots = core::kWeightSlots;
    int drawn[slots];
    for (int& pos : drawn) pos = static_cast<int>(gen() % J);
    // Each pending visit its own prior column, so that a visit paired with
    // another's column shows.
    std::vector<double> slot_priors;
    for (int i = 0; i < slots; ++i) {
      for (int k = 0; k < J; ++k) slot_priors.push_back(prior[(k + i) % J]);
    }
    // The plain build's results, then each other build's.
    std::vector<std::vector<double>> terms, scaled, cells;
    std::vector<bool> plain_flags;
    for (int build = 0; build <= static_cast<int>(available); ++build) {
      core::kernel_cap() = build;
      const core::KernelSet kernels = core::kernel_set(core::kernels_in_use());
      std::vector<double> betaM(J), P(J), block_sums(blocks);
      const core::TermSums sums =
          kernels.form_terms(support.data(), own.data(), prior.data(), betaM.data(),
                             P.data(), J, block_sums.data());
      plain_flags.push_back(sums.plain);
      std::vector<double> slot_terms;
      for (int i = 0; i < slots; ++i) {
        slot_terms.insert(slot_terms.end(), P.begin(), P.end());
      }
      for (int i = 1; i < slots; ++i) {
        for (int k = 0; k < J; ++k) slot_terms[i * J + k] += i;  // different visits
      }
      std::vector<double> cell(slots + 1);
      core::PendingWeight pending[slots];
      for (int i = 0; i < slots; ++i) {
        pending[i] = core::PendingWeight{slot_terms.data() + i * J,
                                         slot_priors.data() + i * J, &cell[i], drawn[i]};
      }
      kernels.slot_weights(pending, J);
      std::vector<double> one(P);
      core::PendingWeight single{one.data(), prior.data(), &cell[slots], J / 2};
      kernels.exact_weight(single, J);
      slot_terms.insert(slot_terms.end(), one.begin(), one.end());
      betaM.insert(betaM.end(), P.begin(), P.end());
      terms.push_back(betaM);
      scaled.push_back(slot_terms);
      cells.push_back(cell);
    }
    core::kernel_cap() = static_cast<int>(core::Kernels::avx512);
    // The visits formed together give what each gives alone.
    for (int i = 0; i < slots; ++i) {
      std::vector<double> alone(J);
      for (int k = 0; k < J; ++k) alone[k] = scaled[0][i * J + k];
      double cell = 0.0;
      std::vector<double> unscaled(terms[0].begin() + J, terms[0].begin() + 2 * J);
      for (int k = 0; k < J; ++k) unscaled[k] += i;
      core::exact_weight_plain(
          core::PendingWeight{unscaled.data(), slot_priors.data() + i * J, &cell,
                              drawn[i]},
          J);
      CHECK_EQ(bits(cell), bits(cells[0][i]));
      for (int k = 0; k < J; ++k) CHECK_EQ(bits(unscaled[k]), bits(alone[k]));
    }
    for (std::size_t b = 1; b < terms.size(); ++b) {
      CHECK(plain_flags[b] == plain_flags[0]);
      for (std::size_t i = 0; i < terms[0].size(); ++i)
        CHECK_EQ(bits(terms[b][i]), bits(terms[0][i]));
      for (std::size_t i = 0; i < scaled[0].size(); ++i) {
        CHECK_EQ(bits(scaled[b][i]), bits(scaled[0][i]));
      }
      for (std::size_t i = 0; i < cells[0].size(); ++i)
        CHECK_EQ(bits(cells[b][i]), bits(cells[0][i]));
    }
  }
  if (available == core::Kernels::plain) SKIP("only the plain build runs here");
}
