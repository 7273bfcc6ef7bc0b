// One chain wired for its sweeps: what it reads, the arrays it changes, its
// random source and the visit loop. Both entries build their chains here.
#ifndef CORVATH_CORE_CHAIN_H
#define CORVATH_CORE_CHAIN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "aligned.h"
#include "state.h"
#include "visit.h"

namespace corvathlib {
namespace core {

// What the sweeps of a chain read and never change.
struct ChainInputs {
  Index n_items = 0;  // I
  int J = 0;          // classes
  LinkColumns columns;
  const double* scaled = nullptr;  // J x I, see scale_priors
  Index prior_cols = 0;            // the priors' shape, for the checks of a failing visit
  Index prior_rows = 0;
};

// The arrays the sweeps change, owned by the caller. betaM, Prob and betaP
// may be null: the chain then uses scratch of its own.
struct ChainArrays {
  std::int32_t* codes = nullptr;  // I
  double* support = nullptr;      // J
  double* betaM = nullptr;        // J
  double* Prob = nullptr;         // J
  double* betaP = nullptr;        // J
};

// `Random` gives uniform() in [0, 1) and index(n) in 0 .. n-1: Xoshiro256, or
// the contract routine's own source. The chain keeps a reference to it.
template <typename Random>
class ChainSampler {
 public:
  ChainSampler(const ChainInputs& inputs, const ChainArrays& arrays, Random& random)
      : random_(random) {
    const std::size_t J = static_cast<std::size_t>(inputs.J);
    chain_.n_items = inputs.n_items;
    chain_.J = inputs.J;
    chain_.columns = inputs.columns;
    chain_.scaled = inputs.scaled;
    chain_.prior_cols = inputs.prior_cols;
    chain_.prior_rows = inputs.prior_rows;
    chain_.codes = arrays.codes;
    chain_.support = arrays.support;
    chain_.betaM = arrays.betaM ? arrays.betaM : scratch(J, 0);
    chain_.Prob = arrays.Prob ? arrays.Prob : scratch(J, 1);
    chain_.betaP = arrays.betaP ? arrays.betaP : scratch(J, 2);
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
