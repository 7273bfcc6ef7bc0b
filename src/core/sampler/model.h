// The model of a run: links and priors prepared once for every chain on the
// same inputs, which the sweeps read and never change.
#ifndef CORVATH_CORE_MODEL_H
#define CORVATH_CORE_MODEL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory/aligned.h"
#include "core/sampler/chain.h"
#include "core/sampler/state.h"

namespace corvathlib {
namespace core {

class Model {
 public:
  // links: J x J; priors: J x I, one column per item. Both are copied.
  Model(const double* links, const double* priors, int J, Index I)
      : J_(J),
        I_(I),
        links_(static_cast<std::size_t>(J) * J),
        scaled_(static_cast<std::size_t>(J) * I) {
    std::fill(links_.data(), links_.data() + J, 0.0);  // column 1 is never used
    std::copy(links + J, links + static_cast<Index>(J) * J, links_.data() + J);
    columns_ = link_columns(links_.data(), J, initial_);
    // scale_priors writes every cell of scaled_ (each item has its column and
    // J rows), so the storage is not zeroed first.
    std::vector<std::int32_t> flags(I, 0);
    scale_priors(priors, J, I, I, J, scaled_.data(), flags.data());
    for (Index q = 0; q < I; ++q) {
      if (flags[q] < 0) unusable_.push_back(q);
    }
  }
  // The link columns point into the model's own storage.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  int n_classes() const { return J_; }
  Index n_items() const { return I_; }
  const LinkColumns& columns() const { return columns_; }
  // Items whose prior column cannot be scaled: their first visit fails.
  const std::vector<Index>& unusable() const { return unusable_; }

  ChainInputs inputs() const {
    ChainInputs in;
    in.n_items = I_;
    in.J = J_;
    in.columns = columns_;
    in.scaled = scaled_.data();
    in.prior_cols = I_;
    in.prior_rows = J_;
    return in;
  }

 private:
  int J_;
  Index I_;
  AlignedDoubles links_;         // J x J, column 1 zeroed
  std::vector<double> initial_;  // the initial columns, when they differ from links
  LinkColumns columns_;
  AlignedDoubles scaled_;  // J x I: each item's prior column scaled to sum 1
  std::vector<Index> unusable_;
};

}  // namespace core
}  // namespace corvathlib

#endif
