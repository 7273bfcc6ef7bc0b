// The visit compiled for up to 16 classes, in its SSE2 and AVX-512 builds: the
// class search never names a class the exact draw would not draw, even with u
// next to a running sum; the AVX-512 move and drawn weight have the bits of
// the exact ones; and whole sweeps give the same bits in both builds.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "check.h"
#include "core/memory/aligned.h"
#include "core/random/xoshiro256.h"
#include "core/sampler/chain.h"
#include "core/sampler/kept_sweeps.h"
#include "core/sampler/model.h"

namespace core = corvathlib::core;

namespace {

using core_test::bits;

bool avx512_here() { return core::kernels_available() == core::Kernels::avx512; }

// Counts of the searches that named a class and of those that left it to
// the exact draw.
struct Outcomes {
  int settled = 0, deferred = 0;
  int wide_settled = 0;  // by the AVX-512 build
};

// n doubles that end where an unreadable page begins, so that a read past
// the last one faults (a plain vector elsewhere).
class PageEndDoubles {
 public:
  explicit PageEndDoubles(const std::vector<double>& values) : n_(values.size()) {
#if defined(__linux__)
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (n_ * sizeof(double) + page - 1) / page * page;
    length_ = bytes + page;
    void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      base_ = static_cast<char*>(mapped);
      mprotect(base_ + bytes, page, PROT_NONE);
      data_ = reinterpret_cast<double*>(base_ + bytes) - n_;
    }
#endif
    if (!data_) {
      fallback_ = values;
      data_ = fallback_.data();
    }
    std::memcpy(data_, values.data(), n_ * sizeof(double));
  }
  ~PageEndDoubles() {
#if defined(__linux__)
    if (base_) munmap(base_, length_);
#endif
  }
  PageEndDoubles(const PageEndDoubles&) = delete;
  PageEndDoubles& operator=(const PageEndDoubles&) = delete;
  const double* data() const { return data_; }

 private:
  std::size_t n_;
  char* base_ = nullptr;
  std::size_t length_ = 0;
  double* data_ = nullptr;
  std::vector<double> fallback_;
};

// The AVX-512 build's link terms and draw: one vector up to eight classes,
// two from nine on.
template <int kJ>
double wide_link_terms(const double* support, const double* own, double* betaM,
                       double* P) {
  return kJ <= 8 ? core::few_link_terms_avx512<(kJ <= 8 ? kJ : 8)>(support, own, betaM, P)
                 : core::few_link_terms_avx512_two<(kJ > 8 ? kJ : 16)>(support, own,
                                                                       betaM, P);
}

template <int kJ>
int wide_draw(double* support, const double* own, const double* prior,
              const double* links, int old_class, double above_u, double below_u,
              double link_sum, double* P, double* weight) {
  return kJ <= 8 ? core::few_draw_avx512<(kJ <= 8 ? kJ : 8)>(support, own, prior, links,
                                                             old_class, above_u, below_u,
                                                             link_sum, P, weight)
                 : core::few_draw_avx512_two<(kJ > 8 ? kJ : 16)>(
                       support, own, prior, links, old_class, above_u, below_u, link_sum,
                       P, weight);
}

// Past the kJ entries of every vector the AVX-512 build reads or writes,
// a guard that must survive: a store of lanes past kJ would change it.
constexpr int kGuard = 8;
const double kGuardValue = -12345.5;

// One draw of kJ classes from link terms A (integers, so that support = A - 1
// with own = 0 gives them exactly) and a scaled prior n, with u as given:
// each build's search against the exact draw, and the AVX-512 build's link
// terms, move and weight against the exact ones.
// A term that is negative, NaN or infinite (or a NaN or infinite total)
// must leave the draw to the exact one, whose failure it then is.
template <int kJ>
void check_draw(const std::vector<double>& A, const std::vector<double>& n,
                const std::vector<double>& links, int old_class, double u,
                Outcomes& out) {
  std::vector<double> P(A), w(kJ);
  double weight = 0.0;
  const double link_sum = core::in_order_sum(A.data(), kJ);
  int exact = -1;
  bool exact_failed = false;
  try {
    exact =
        core::exact_draw<kJ>(P.data(), n.data(), w.data(), kJ, link_sum, u, 0, 0, weight);
  } catch (...) {
    exact_failed = true;
  }
  bool must_defer = !std::isfinite(link_sum);
  for (int k = 0; k < kJ; ++k) {
    const double t = A[k] * n[k];
    must_defer = must_defer || !(t >= 0.0) || std::isinf(t);
  }
  // The item's own column and the inputs the draw only reads end at an
  // unreadable page: a read past the last class faults.
  std::vector<double> zeros(kJ, 0.0);
  const PageEndDoubles own_end(zeros), prior_end(n), links_end(links);
  double above_u, below_u;
  core::few_margins<kJ>(u, above_u, below_u);
  core::AlignedDoubles support(kJ + kGuard), own(kJ + kGuard), terms(kJ + kGuard),
      betaM(kJ + kGuard);
  for (int k = 0; k < kJ + kGuard; ++k) {
    support.data()[k] = k < kJ ? A[k] - 1.0 : kGuardValue;
    own.data()[k] = k < kJ ? 0.0 : kGuardValue;
    terms.data()[k] = k < kJ ? A[k] : kGuardValue;
    betaM.data()[k] = kGuardValue;
  }
  const int sse2 = core::sure_class<kJ>(support.data(), own.data(), n.data(), above_u,
                                        below_u, link_sum);
  if (sse2 >= 0) {
    CHECK(!exact_failed && !must_defer);
    CHECK_EQ(sse2, exact);
  }
  ++(sse2 >= 0 ? out.settled : out.deferred);
  if (!avx512_here()) return;
  // The link terms the visit forms before its uniform, into fresh vectors.
  {
    core::AlignedDoubles formed(kJ + kGuard);
    for (int k = 0; k < kJ + kGuard; ++k) formed.data()[k] = kGuardValue;
    const double sum =
        wide_link_terms<kJ>(support.data(), own_end.data(), betaM.data(), formed.data());
    CHECK_EQ(bits(sum), bits(link_sum));
    for (int k = 0; k < kJ + kGuard; ++k) {
      CHECK_EQ(bits(betaM.data()[k]), bits(k < kJ ? A[k] - 1.0 : kGuardValue));
      CHECK_EQ(bits(formed.data()[k]), bits(k < kJ ? A[k] : kGuardValue));
    }
  }
  double drawn_weight = -1.0;
  const int wide =
      wide_draw<kJ>(support.data(), own_end.data(), prior_end.data(), links_end.data(),
                    old_class, above_u, below_u, link_sum, terms.data(), &drawn_weight);
  ++(wide >= 0 ? out.settled : out.deferred);
  if (wide >= 0) ++out.wide_settled;
  for (int k = kJ; k < kJ + kGuard; ++k) {
    CHECK_EQ(bits(support.data()[k]), bits(kGuardValue));
    CHECK_EQ(bits(terms.data()[k]), bits(kGuardValue));
  }
  if (wide < 0) {
    // Nothing changed: the exact draw takes over from the same state.
    for (int k = 0; k < kJ; ++k) {
      CHECK_EQ(bits(support.data()[k]), bits(A[k] - 1.0));
      CHECK_EQ(bits(terms.data()[k]), bits(A[k]));
    }
    return;
  }
  CHECK(!exact_failed && !must_defer);
  CHECK_EQ(wide, exact);
  CHECK_EQ(bits(drawn_weight), bits(weight));
  for (int k = 0; k < kJ; ++k) {
    CHECK_EQ(bits(terms.data()[k]), bits(P[k]));  // the link term, scaled
    const double moved =
        wide == old_class ? A[k] - 1.0 : (A[k] - 1.0) + links.at(wide * kJ + k);
    CHECK_EQ(bits(support.data()[k]), bits(moved));
  }
}

template <int kJ>
void check_searches(std::mt19937_64& gen, Outcomes& out) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<double> A(kJ), n(kJ), links(kJ * kJ);
    double n_sum = 0.0;
    for (int k = 0; k < kJ; ++k) {
      // Whole link terms and priors with zeros, as whole link weights give.
      A[k] = 1.0 + static_cast<double>(gen() % 7);
      n[k] = gen() % 4 == 0 ? 0.0 : unit(gen);
      n_sum += n[k];
    }
    if (n_sum == 0.0) n[0] = n_sum = 1.0;
    for (double& x : n) x /= n_sum;
    for (double& x : links) x = std::floor(unit(gen) * 8.0) / 4.0;
    const int old_class = static_cast<int>(gen() % kJ);
    // The exact running sums, then u next to each on both sides and at it.
    std::vector<double> P(A), w(kJ);
    double weight = 0.0;
    core::exact_draw<kJ>(P.data(), n.data(), w.data(), kJ,
                         core::in_order_sum(A.data(), kJ), 0.5, 0, 0, weight);
    double running = 0.0;
    for (int k = 0; k + 1 < kJ; ++k) {
      running += w[k];
      for (double u :
           {std::nextafter(running, 0.0), running, std::nextafter(running, 1.0)}) {
        if (u > 0.0 && u < 1.0) check_draw<kJ>(A, n, links, old_class, u, out);
      }
    }
    for (int i = 0; i < 10; ++i) check_draw<kJ>(A, n, links, old_class, unit(gen), out);
  }
  // Terms the search must not settle, or may only with care, in either
  // vector: negative (with a zero or a positive prior), NaN, infinite, and
  // priors near the smallest doubles.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<double> A(kJ), n(kJ, 1.0 / kJ), links(kJ * kJ, 0.25);
    for (int k = 0; k < kJ; ++k) A[k] = 1.0 + static_cast<double>(gen() % 7);
    const int at = static_cast<int>(gen() % kJ);
    switch (trial % 5) {
      case 0: A[at] = -1.0; break;
      case 1: A[at] = -1.0; n[at] = 0.0; break;
      case 2: A[at] = nan; break;
      case 3: A[at] = inf; break;
      default:
        for (int k = 0; k < kJ; ++k) n[k] = k == at ? 1.0 : 1e-300 * (1 + k);
    }
    for (int i = 0; i < 6; ++i) {
      check_draw<kJ>(A, n, links, static_cast<int>(gen() % kJ), unit(gen), out);
    }
  }
}

// A chain of kJ classes on I items, with its vectors on cache lines (as the
// contract and the run path give them), swept under the given cap on the
// builds: codes, weights, support, betaM and Prob after the sweeps.
struct SweptChain {
  std::vector<std::int32_t> codes;
  std::vector<double> weights, vectors;
  std::vector<int> order;
};

SweptChain sweep_chain(int J, int I, int nsweeps, core::Kernels cap) {
  core::kernel_cap() = static_cast<int>(cap);
  std::mt19937_64 gen(1000 + J);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> links(static_cast<std::size_t>(J) * J), priors(J * I);
  // Whole link weights (ties between running sums) and a few zero priors.
  for (double& x : links) x = std::floor(unit(gen) * 4.0);
  // (never in row 0, so that no column sums to zero).
  for (std::size_t k = 0; k < priors.size(); ++k) {
    priors[k] = k % J != 0 && gen() % 9 == 0 ? 0.0 : 0.1 + unit(gen);
  }
  core::Model model(links.data(), priors.data(), J, I);
  core::Xoshiro256 stream = core::Xoshiro256::from_seed(J);
  std::vector<int> start(I);
  for (int q = 0; q < I; ++q) start[q] = stream.index(J);
  SweptChain out;
  out.codes.resize(I);
  core::start_codes(start.data(), I, J, out.codes.data());
  for (const core::Index q : model.unusable()) out.codes[q] |= core::kUnusable;
  core::AlignedDoubles support(J);
  core::sum_support(model.columns(), out.codes.data(), I, support.data());
  out.order.resize(I);
  for (int q = 0; q < I; ++q) out.order[q] = q;
  std::vector<int> classes(static_cast<std::size_t>(I) * nsweeps);
  out.weights.assign(static_cast<std::size_t>(I) * nsweeps, 0.0);
  core::KeptSweeps record{I, J, 0, 1, classes.data(), out.weights.data(), nullptr};
  core::ChainSampler<core::Xoshiro256> sampler(
      model.inputs(), core::ChainArrays{out.codes.data(), support.data()}, stream);
  struct NoPoll {
    void operator()() {}
  } poll;
  sampler.sweeps(out.order.data(), 0, nsweeps, record, poll);
  const core::Chain& c = sampler.chain();
  for (int k = 0; k < J; ++k) {
    out.vectors.push_back(support.data()[k]);
    out.vectors.push_back(c.betaM[k]);
    out.vectors.push_back(c.Prob[k]);
  }
  core::kernel_cap() = static_cast<int>(core::Kernels::avx512);
  return out;
}

}  // namespace

CORE_TEST(few_class_search_agrees_with_the_exact_draw_next_to_every_running_sum) {
  std::mt19937_64 gen(20270102);
  Outcomes out;
  check_searches<1>(gen, out);
  check_searches<2>(gen, out);
  check_searches<3>(gen, out);
  check_searches<4>(gen, out);
  check_searches<5>(gen, out);
  check_searches<6>(gen, out);
  check_searches<7>(gen, out);
  check_searches<8>(gen, out);
  // From nine classes the AVX-512 build's search must settle some draws of
  // every class count, not leave them all to the exact draw.
  Outcomes two[8];
  check_searches<9>(gen, two[0]);
  check_searches<10>(gen, two[1]);
  check_searches<11>(gen, two[2]);
  check_searches<12>(gen, two[3]);
  check_searches<13>(gen, two[4]);
  check_searches<14>(gen, two[5]);
  check_searches<15>(gen, two[6]);
  check_searches<16>(gen, two[7]);
  for (const Outcomes& o : two) {
    if (avx512_here()) CHECK(o.wide_settled > 0);
    out.settled += o.settled;
    out.deferred += o.deferred;
  }
  // Both outcomes occur: next to a running sum the search often cannot tell.
  CHECK(out.settled > 0);
  CHECK(out.deferred > 0);
}

CORE_TEST(few_class_sweeps_give_the_same_bits_in_every_build) {
  if (!avx512_here()) SKIP("no AVX-512 on this processor");
  // Up to 16 classes the visit has an AVX-512 build; 17 takes the wide path.
  for (int J = 1; J <= 17; ++J) {
    const SweptChain sse2 = sweep_chain(J, 300, 6, core::Kernels::sse2);
    const SweptChain wide = sweep_chain(J, 300, 6, core::Kernels::avx512);
    CHECK(sse2.codes == wide.codes);
    CHECK(sse2.order == wide.order);
    for (std::size_t k = 0; k < sse2.weights.size(); ++k) {
      CHECK_EQ(bits(sse2.weights[k]), bits(wide.weights[k]));
    }
    for (std::size_t k = 0; k < sse2.vectors.size(); ++k) {
      CHECK_EQ(bits(sse2.vectors[k]), bits(wide.vectors[k]));
    }
  }
}
