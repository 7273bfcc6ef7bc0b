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

using core_test::bits;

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

// The class the search of one build of the kernels names from the link
// terms that build forms, or -1.
int searched_class(const std::vector<double>& A, const std::vector<double>& n, double u,
                   core::Kernels build = core::Kernels::plain) {
  const int J = static_cast<int>(A.size());
  std::vector<double> support(J), own(J, 0.0), betaM(J), P(J),
      blocks(core::search_blocks(J));
  for (int k = 0; k < J; ++k) support[k] = A[k] - 1.0;
  const core::KernelSet kernels = core::kernel_set(build);
  const core::TermSums sums =
      kernels.form_terms(support.data(), nullptr, nullptr, own.data(), n.data(),
                         betaM.data(), P.data(), J, blocks.data());
  if (!sums.plain) return -1;
  return kernels.search(blocks.data(), P.data(), n.data(), J, u, sums.link_sum);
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

namespace {

// What one build of the kernels gives for a visit's link terms (without and
// with the move before it) and for the weights of two groups of pending
// visits and of one visit alone.
struct BuildResults {
  std::vector<double> terms;  // support, betaM and P, without then with a move
  std::vector<bool> plain;
  std::vector<double> cells;  // the weights, kWeightSlots + 1
  std::vector<double> pending_terms;
};

BuildResults run_build(const core::KernelSet& kernels, int J,
                       const std::vector<double>& base, const std::vector<double>& moved,
                       const std::vector<double>& own, const std::vector<double>& prior,
                       const std::vector<double>& slot_priors, const int* drawn) {
  BuildResults out;
  const int blocks = core::search_blocks(J);
  std::vector<double> P(J);
  for (int with_move = 0; with_move < 2; ++with_move) {
    std::vector<double> support(base), betaM(J, 7.0), running(blocks);
    if (with_move) betaM = base;  // the move before updates support from betaM
    const core::TermSums sums =
        kernels.form_terms(with_move ? betaM.data() : support.data(),
                           with_move ? moved.data() : nullptr, support.data(), own.data(),
                           prior.data(), betaM.data(), P.data(), J, running.data());
    out.plain.push_back(sums.plain);
    for (const auto* v : {&support, &betaM, &P}) {
      out.terms.insert(out.terms.end(), v->begin(), v->end());
    }
  }
  // Two groups of pending visits, each visit its own link terms and prior
  // column, through the passes the visits make: the first group's link sums,
  // then its weights with the second's link sums, then the second's weights.
  constexpr int slots = core::kWeightSlots;
  constexpr int G = core::kGroupVisits;
  std::vector<double> slot_terms;
  for (int i = 0; i < slots; ++i) {
    for (int k = 0; k < J; ++k) slot_terms.push_back(P[k] + i);
  }
  const std::vector<double> before(slot_terms);
  out.cells.assign(slots + 1, 0.0);
  core::PendingWeight pending[slots];
  for (int i = 0; i < slots; ++i) {
    pending[i] = core::PendingWeight{slot_terms.data() + i * J,
                                     slot_priors.data() + i * J, &out.cells[i], drawn[i]};
  }
  double links[2][G];
  kernels.group_pass(pending, links[0], nullptr, nullptr, J);
  kernels.group_pass(pending + G, links[1], pending, links[0], J);
  kernels.group_pass(nullptr, nullptr, pending + G, links[1], J);
  std::vector<double> one(P);
  kernels.exact_weight(
      core::PendingWeight{one.data(), prior.data(), &out.cells[slots], J / 2}, J);
  slot_terms.insert(slot_terms.end(), one.begin(), one.end());
  out.pending_terms = slot_terms;
  return out;
}

}  // namespace

CORE_TEST(every_kernel_build_gives_the_bits_of_the_plain_one) {
  const core::Kernels available = core::kernels_available();
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1.0, 4.0);
  for (int J : {1, 3, 8, 17, 30, 64, 257}) {
    std::vector<double> base(J), moved(J), own(J), prior(J);
    for (int k = 0; k < J; ++k) {
      base[k] = unit(gen) * 5.0;
      moved[k] = gen() % 5 == 0 ? -0.0 : unit(gen);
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
    std::vector<BuildResults> results;
    for (int build = 0; build <= static_cast<int>(available); ++build) {
      results.push_back(run_build(core::kernel_set(static_cast<core::Kernels>(build)), J,
                                  base, moved, own, prior, slot_priors, drawn));
    }
    // The plain build against the operations written out: the move's update
    // and the link terms element by element, the weights as the exact draw
    // forms them (link terms scaled, times the prior, over their sum).
    const BuildResults& plain = results[0];
    for (int k = 0; k < J; ++k) {
      const double support = base[k] + moved[k];
      CHECK_EQ(bits(plain.terms[3 * J + k]), bits(support));
      CHECK_EQ(bits(plain.terms[4 * J + k]), bits(support - own[k]));
      CHECK_EQ(bits(plain.terms[5 * J + k]), bits((support - own[k]) + 1.0));
      CHECK_EQ(bits(plain.terms[J + k]), bits(base[k] - own[k]));
    }
    for (int i = 0; i <= slots; ++i) {
      std::vector<double> terms(plain.pending_terms.begin() + i * J,
                                plain.pending_terms.begin() + (i + 1) * J);
      const double* n = i < slots ? slot_priors.data() + i * J : prior.data();
      const int pos = i < slots ? drawn[i] : J / 2;
      std::vector<double> w(J);
      const double sum = core::exact_weights(terms.data(), n, w.data(), J,
                                             core::in_order_sum(terms.data(), J));
      CHECK_EQ(bits(plain.cells[i]), bits(w[pos] / sum));
    }
    // The terms of the pending visits are left as they were.
    for (int i = 0; i < slots; ++i) {
      for (int k = 0; k < J; ++k) {
        CHECK_EQ(bits(plain.pending_terms[i * J + k]), bits(plain.terms[5 * J + k] + i));
      }
    }
    for (std::size_t b = 1; b < results.size(); ++b) {
      CHECK(results[b].plain == plain.plain);
      for (std::size_t i = 0; i < plain.terms.size(); ++i)
        CHECK_EQ(bits(results[b].terms[i]), bits(plain.terms[i]));
      for (std::size_t i = 0; i < plain.pending_terms.size(); ++i)
        CHECK_EQ(bits(results[b].pending_terms[i]), bits(plain.pending_terms[i]));
      for (std::size_t i = 0; i < plain.cells.size(); ++i)
        CHECK_EQ(bits(results[b].cells[i]), bits(plain.cells[i]));
    }
  }
  if (available == core::Kernels::plain) SKIP("only the plain build runs here");
}
