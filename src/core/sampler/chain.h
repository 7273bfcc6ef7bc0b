// One chain wired for its sweeps: what it reads, the arrays it changes, its
// random source and the visit loop. Both entries build their chains here.
#ifndef CORVATH_CORE_CHAIN_H
#define CORVATH_CORE_CHAIN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory/aligned.h"
#include "core/sampler/state.h"
#include "core/sampler/visit.h"

namespace corvathlib {
namespace core {

// `Random` gives uniform() in [0, 1) and index(n) in 0 .. n-1: Xoshiro256, or
// the contract routine's own source. The chain keeps a reference to it.
template <typename Random>
class ChainSampler {
 public:
  ChainSampler(const ChainInputs& inputs, const ChainArrays& arrays, Random& random)
      : random_(random) {
    static_cast<ChainInputs&>(chain_) = inputs;
    static_cast<ChainArrays&>(chain_) = arrays;
    const std::size_t J = static_cast<std::size_t>(inputs.J);
    if (!chain_.betaM) chain_.betaM = scratch(J, 0);
    if (!chain_.Prob) chain_.Prob = scratch(J, 1);
    if (!chain_.betaP) chain_.betaP = scratch(J, 2);
  }
  ChainSampler(const ChainSampler&) = delete;
  ChainSampler& operator=(const ChainSampler&) = delete;

  // Sweeps first_sweep .. first_sweep + nsweeps - 1; see run_sweeps.
  template <typename Order, typename Record, typename Poll>
  void sweeps(Order* order, Index first_sweep, Index nsweeps, Record& record,
              Poll& poll) {
    run_sweeps(chain_, order, first_sweep, nsweeps, random_, record, poll);
  }

  // The chain as the last visit left it (l2, oldval, pos, the vectors).
  const Chain& chain() const { return chain_; }

 private:
  double* scratch(std::size_t J, int which) {
    scratch_[which].reset(J);
    std::fill(scratch_[which].data(), scratch_[which].data() + J, 0.0);
    return scratch_[which].data();
  }

  Chain chain_;
  Random& random_;
  AlignedDoubles scratch_[3];
};

}  // namespace core
}  // namespace corvathlib

#endif
