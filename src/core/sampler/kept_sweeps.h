// What the kept sweeps of a chain leave: a sweep is kept after `burnin` sweeps,
// then every `thin`-th one. The buffers belong to the caller.
#ifndef CORVATH_CORE_KEPT_SWEEPS_H
#define CORVATH_CORE_KEPT_SWEEPS_H

#include <algorithm>
#include <cstdint>

#include "core/sampler/state.h"

namespace corvathlib {
namespace core {

// The outputs of a chain's sweeps, in the order the adapter returns them
// after the state (R/outputs.R holds the R side's table of the same outputs):
// its name, its storage, its rows, and whether it has one column per kept
// sweep or is a classes x items matrix added to over the kept sweeps.
enum class Storage { kInteger, kDouble };
enum class Rows { kItems, kClasses };
struct OutputSpec {
  const char* name;
  Storage storage;
  Rows rows;
  bool per_kept_sweep;
};
enum Output : int { kClassesOutput, kWeightsOutput, kCountsOutput, kSizesOutput, kOutputs };
constexpr OutputSpec kOutputSpecs[kOutputs] = {
    {"classes", Storage::kInteger, Rows::kItems, true},
    {"weights", Storage::kDouble, Rows::kItems, true},
    {"counts", Storage::kInteger, Rows::kClasses, false},
    {"sizes", Storage::kInteger, Rows::kClasses, true},
};

// The rows of `output` for a chain of n_items items and J classes.
constexpr std::int64_t output_rows(Output output, std::int64_t n_items, int J) {
  return kOutputSpecs[output].rows == Rows::kItems ? n_items : J;
}

// Sweep k (counted from 1 over the whole chain) is kept when k > burnin and
// (k - burnin - 1) is a multiple of thin. Kept sweeps among the first n:
inline std::int64_t kept_among(std::int64_t n, std::int64_t burnin, std::int64_t thin) {
  return n <= burnin ? 0 : (n - burnin - 1) / thin + 1;
}

// The `record` of run_sweeps: the classes and drawn weights of the kept
// sweeps as columns, the number of items in each class at each kept sweep,
// and the counts of every item's classes. Each buffer may be null.
struct KeptSweeps {
  Index n_items;
  int J;
  std::int64_t burnin, thin;
  int* classes_out;          // I x kept, or null
  double* weights_out;       // I x kept, or null
  int* counts_out;           // J x I, or null: added to
  int* sizes_out = nullptr;  // J x kept, or null
  Index column = 0;          // kept sweeps so far
  bool current = false;

  double* weights(Index sweep) {
    const std::int64_t k = sweep + 1;
    current = k > burnin && (k - burnin - 1) % thin == 0;
    return current && weights_out ? weights_out + n_items * column : nullptr;
  }

  // One pass over the items records every output of a kept sweep, the
  // choice of outputs made once per sweep, not per item.
  void end_sweep(Index, const std::int32_t* codes) {
    if (!current) return;
    int* classes = classes_out ? classes_out + n_items * column : nullptr;
    int* sizes = sizes_out ? sizes_out + static_cast<Index>(J) * column : nullptr;
    if (sizes) std::fill(sizes, sizes + J, 0);
    using Recorder = void (KeptSweeps::*)(const std::int32_t*, int*, int*);
    // Indexed by which outputs are kept: classes 1, counts 2, sizes 4.
    static constexpr Recorder kRecorders[8] = {
        nullptr,
        &KeptSweeps::record<true, false, false>,
        &KeptSweeps::record<false, true, false>,
        &KeptSweeps::record<true, true, false>,
        &KeptSweeps::record<false, false, true>,
        &KeptSweeps::record<true, false, true>,
        &KeptSweeps::record<false, true, true>,
        &KeptSweeps::record<true, true, true>};
    const int which = (classes ? 1 : 0) | (counts_out ? 2 : 0) | (sizes ? 4 : 0);
    if (which != 0) (this->*kRecorders[which])(codes, classes, sizes);
    ++column;
  }

 private:
  template <bool kClasses, bool kCounts, bool kSizes>
  void record(const std::int32_t* codes, int* classes, int* sizes) {
    int* counts = counts_out;
    for (Index q = 0; q < n_items; ++q) {
      const int c = class_of(codes[q], J);
      if (kClasses) classes[q] = c + 1;
      if (kCounts) ++counts[q * J + c];
      if (kSizes) ++sizes[c];
    }
  }
};

}  // namespace core
}  // namespace corvathlib

#endif
