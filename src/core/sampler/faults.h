// The failures the sampler core can raise. The core knows nothing of R: it
// throws a SamplerFault that names what went wrong and carries the numbers the
// message needs; the R adapter (r_fault_conditions.h) turns it into a condition.
#ifndef CORVATH_CORE_FAULTS_H
#define CORVATH_CORE_FAULTS_H

#include <cstdint>
#include <exception>

namespace corvathlib {
namespace core {

enum class Fault {
  item_out_of_range,     // the visiting order holds an index outside the items
  prior_column_missing,  // the visited item has no column of priors
  prior_rows_short,      // priors has fewer rows than there are classes
  link_term_zero,        // the link term of the visited item sums to zero
  prior_sum_zero,        // the prior column of the visited item sums to zero
  weight_nan,            // no class drawn: a weight is NaN
  weights_all_zero,      // no class drawn: every weight is zero
  running_sum_short,     // no class drawn: the running sum ends short of 1
  weights_not_summable,  // no class drawn: the weights do not sum to a positive number
};

class SamplerFault : public std::exception {
 public:
  explicit SamplerFault(Fault fault) : fault_(fault) {}
  const char* what() const noexcept override { return "sampler fault"; }

  Fault fault() const noexcept { return fault_; }

  // Item and sweep of a visit, both from 0, and the sum a draw ended on.
  int item = -1;
  std::int64_t sweep = -1;
  double value = 0.0;

 private:
  Fault fault_;
};

// The failure paths are rare: kept out of line, out of the way of the visits.
#define CORVATH_COLD __attribute__((noinline, cold))

[[noreturn]] CORVATH_COLD inline void fail_visit(Fault fault, int item,
                                                 std::int64_t sweep, double value = 0.0) {
  SamplerFault e(fault);
  e.item = item;
  e.sweep = sweep;
  e.value = value;
  throw e;
}

}  // namespace core
}  // namespace corvathlib

#endif
