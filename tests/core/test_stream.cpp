// The MRG32k3a stream against R's own L'Ecuyer-CMRG generator.
#include <cstdint>

#include "check.h"
#include "core/stream.h"
#include "fixtures.h"

using corvathlib::core::RngStream;

CORE_TEST(stream_uniforms_match_runif) {
  RngStream stream(fixtures::seed);
  for (double expected : fixtures::uniforms) CHECK_EQ(stream.uniform(), expected);
  std::int32_t state[6];
  stream.save(state);
  for (int i = 0; i < 6; ++i) CHECK_EQ(state[i], fixtures::after_uniforms[i]);
}

// Small and large bounds, 16-bit chunk edges (65536, 65537) and the largest int.
CORE_TEST(stream_indices_match_sample_int) {
  RngStream stream(fixtures::seed);
  for (int i = 0; i < 7; ++i) {
    CHECK_EQ(stream.index(fixtures::index_bounds[i]), fixtures::indices[i]);
  }
}

CORE_TEST(stream_save_restores_the_draws) {
  RngStream first(fixtures::seed);
  first.uniform();
  std::int32_t state[6];
  first.save(state);
  RngStream second(state);
  for (int i = 0; i < 3; ++i) CHECK_EQ(second.uniform(), first.uniform());
}
