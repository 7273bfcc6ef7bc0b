// The condition each failure of the core becomes: the sampler's faults, for
// both entries, and the checkpoint files' failures.
#ifndef CORVATH_R_FAULT_CONDITIONS_H
#define CORVATH_R_FAULT_CONDITIONS_H

#include <cmath>
#include <cstdio>
#include <string>

#include "core/files/checkpoint_file.h"
#include "core/files/checkpoint_stream.h"
#include "core/sampler/faults.h"
#include "r_texts.h"
#include "r_throw.h"

namespace corvathlib {

// Items and sweeps are counted from 1 in these messages, as R users count.

// The sum as R's sprintf("%g") writes it.
inline std::string format_sum(double sum) {
  if (std::isnan(sum)) return "NaN";
  if (std::isinf(sum)) return sum > 0 ? "Inf" : "-Inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", sum);
  return buffer;
}

// The condition each fault of the sampler core becomes.
inline interface_error condition_for(const core::SamplerFault& e) {
  const std::string item = std::to_string(e.item + 1);
  const std::string sweep = std::to_string(e.sweep + 1);
  const std::string no_class =
      "no class can be drawn for item " + item + " in sweep " + sweep + ": ";
  const char* sampling = "corvath_sampling_error";
  switch (e.fault()) {
    case core::Fault::item_out_of_range:
      return interface_error("std::logic_error", std::string(), text::col_out_of_bounds);
    case core::Fault::prior_column_missing:
    case core::Fault::prior_rows_short:
      return interface_error("Rcpp::index_out_of_bounds", text::index_out_of_bounds);
    case core::Fault::link_term_zero:
      return interface_error(
          sampling, "the link term of item " + item + " sums to zero in sweep " + sweep);
    case core::Fault::prior_sum_zero:
      return interface_error(sampling, "the prior weights of item " + item +
                                           " sum to zero in sweep " + sweep);
    case core::Fault::weight_nan:
      return interface_error(sampling, no_class + text::weight_is_nan);
    case core::Fault::weights_all_zero:
      return interface_error(sampling, no_class + text::weights_all_zero);
    case core::Fault::running_sum_short:
      return interface_error(
          sampling, no_class + "the running sum of the scaled class weights ends at " +
                        format_sum(e.value) + ", not at 1");
    case core::Fault::weights_not_summable:
      return interface_error(sampling, no_class + "the class weights sum to " +
                                           format_sum(e.value) +
                                           ", not to a positive finite number");
  }
  return interface_error(sampling, "the sampler failed");
}

// A damaged or unreadable checkpoint file, or one that cannot be written;
// a path another process holds, whose message names the holder.
inline interface_error condition_for(const core::CheckpointFormatError& e) {
  return interface_error("corvath_checkpoint_error", e.what());
}
inline interface_error condition_for(const core::CheckpointFileError& e) {
  return interface_error("corvath_checkpoint_error", e.what());
}
inline interface_error condition_for(const core::CheckpointLockHeld& e) {
  return interface_error("corvath_checkpoint_lock_held", e.owner());
}

}  // namespace corvathlib

#endif
