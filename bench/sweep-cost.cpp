// The cost of a visit in the sweeps of the core alone, without R: the run
// path's chain (Model, Xoshiro256, KeptSweeps) on I items and J classes,
// counts only or with every trace kept, on one thread. The fetch-ahead
// distances are compile-time settings of the core, so this is built once per
// setting (-DCORVATH_PREFETCH_AHEAD=n -DCORVATH_SHUFFLE_AHEAD=n). Prints the
// best of `reps` runs of `sweeps` sweeps in ns per visit, a hash of the final
// codes so that builds can be compared, and the shuffle alone per position.
//
// `traces` says where the kept sweeps' classes and weights go: "touched"
// (the default) tables written before timing, as the same columns again at
// every repetition; "fresh" a new mapping of ordinary 4 KB pages at every
// repetition, never touched before the sweeps write it, as a run's traces
// are in R's memory; "fresh-huge" the same offered huge pages. The counts
// are touched before timing in every case (a run's counts are made before
// its first sweep whatever its sweep count).
//
//   g++ -std=gnu++17 -O2 -ffp-contract=off -Isrc bench/sweep-cost.cpp -o sweep-cost
//
//   sweep-cost I J keep(counts|all) sweeps reps [traces]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory/aligned.h"
#include "core/random/xoshiro256.h"
#include "core/sampler/chain.h"
#include "core/sampler/kept_sweeps.h"
#include "core/sampler/model.h"

namespace core = corvathlib::core;

struct NoPoll {
  void operator()() {}
};

// A mapping of `bytes` not yet touched, offered huge pages or kept to
// ordinary ones; unmapped when it goes.
class FreshBlock {
 public:
  FreshBlock(std::size_t bytes, bool huge) : bytes_(bytes) {
    if (bytes == 0) return;
    data_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data_ == MAP_FAILED) std::abort();
    (void)madvise(data_, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  FreshBlock(const FreshBlock&) = delete;
  FreshBlock& operator=(const FreshBlock&) = delete;
  ~FreshBlock() {
    if (data_) munmap(data_, bytes_);
  }
  template <typename T>
  T* as() {
    return static_cast<T*>(data_);
  }

 private:
  std::size_t bytes_;
  void* data_ = nullptr;
};

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const core::Index I = std::atol(argv[1]);
  const int J = std::atoi(argv[2]);
  const bool all = argv[3][0] == 'a';
  const int sweeps = std::atoi(argv[4]);
  const int reps = std::atoi(argv[5]);
  const char* traces = argc > 6 ? argv[6] : "touched";
  const bool fresh = std::strncmp(traces, "fresh", 5) == 0;
  const bool fresh_huge = std::strcmp(traces, "fresh-huge") == 0;
  std::vector<double> links(static_cast<std::size_t>(J) * J), priors(J * I);
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return (x >> 11) * 0x1.0p-53;
  };
  for (double& v : links) v = next();
  for (double& v : priors) v = 0.1 + 0.9 * next();
  core::Model model(links.data(), priors.data(), J, I);
#ifdef HUGE_CODES
  std::vector<std::int32_t, core::HugePageAllocator<std::int32_t>> codes(I);
#else
  std::vector<std::int32_t> codes(I);
#endif
  std::vector<int> initial(I);
  for (core::Index q = 0; q < I; ++q) initial[q] = static_cast<int>(q % J);
  core::start_codes(initial.data(), I, J, codes.data());
  core::AlignedDoubles support(J);
  core::sum_support(model.columns(), codes.data(), I, support.data());
  std::vector<int> order(I);
  for (core::Index q = 0; q < I; ++q) order[q] = static_cast<int>(q);
  std::vector<int> counts(static_cast<std::size_t>(J) * I, 0), sizes(J * sweeps);
  std::vector<int> classes(all && !fresh ? I * sweeps : 0);
  std::vector<double> weights(all && !fresh ? I * sweeps : 0);
  auto stream = core::Xoshiro256::from_seed(1);
  core::ChainSampler<core::Xoshiro256> sampler(
      model.inputs(), core::ChainArrays{codes.data(), support.data()}, stream);
  NoPoll poll;
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const std::size_t cells = all && fresh ? static_cast<std::size_t>(I) * sweeps : 0;
    FreshBlock fresh_classes(cells * sizeof(int), fresh_huge);
    FreshBlock fresh_weights(cells * sizeof(double), fresh_huge);
    int* classes_out = fresh ? fresh_classes.as<int>() : classes.data();
    double* weights_out = fresh ? fresh_weights.as<double>() : weights.data();
    core::KeptSweeps record{I, J, 0, 1,
                            all ? classes_out : nullptr,
                            all ? weights_out : nullptr,
                            counts.data(), sizes.data()};
    const auto t0 = std::chrono::steady_clock::now();
    sampler.sweeps(order.data(), static_cast<core::Index>(r) * sweeps, sweeps, record, poll);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                      (static_cast<double>(I) * sweeps);
    if (ns < best) best = ns;
  }
  // The shuffle alone, on a copy of the order, from a stream of its own.
  std::vector<int> shuffled(order);
  auto shuffle_stream = core::Xoshiro256::from_seed(2);
  double shuffle_best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < sweeps; ++k) core::shuffle(shuffled.data(), I, shuffle_stream);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                      (static_cast<double>(I) * sweeps);
    if (ns < shuffle_best) shuffle_best = ns;
  }
  std::uint64_t h = 1469598103934665603ull;
  for (core::Index q = 0; q < I; ++q) h = (h ^ static_cast<std::uint32_t>(codes[q])) * 1099511628211ull;
  std::printf("%.2f %016llx shuffle %.2f\n", best, static_cast<unsigned long long>(h),
              shuffle_best);
  return 0;
}
