// Aligned storage: every size starts on a cache line and holds what is
// written to it; large blocks on Linux start on a huge-page boundary.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "core/memory/aligned.h"

using namespace corvathlib::core;

// Fills blocks of sizes on both sides of the 2 MiB threshold, checking each start address first
// and then reading every value back.
CORE_TEST(aligned_doubles_start_on_a_cache_line_and_keep_their_values) {
  const std::size_t per_mib = (std::size_t{1} << 20) / sizeof(double);
  const std::size_t sizes[] = {
      1, 3, 8, 255, 256, 4097, 2 * per_mib - 1, 2 * per_mib, 5 * per_mib + 3};
  for (const std::size_t n : sizes) {
    AlignedDoubles block(n);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block.data());
    CHECK(block.data() != nullptr);
    CHECK_EQ(at % kCacheLine, std::uintptr_t{0});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // 2 * per_mib doubles are exactly 2 MiB and must meet this boundary; one double fewer is 8
    // bytes short and needs only the cache line.
    if (n * sizeof(double) >= (std::size_t{2} << 20)) {
      CHECK_EQ(at % (std::uintptr_t{2} << 20), std::uintptr_t{0});
    }
#endif
    for (std::size_t i = 0; i < n; ++i) block.data()[i] = static_cast<double>(i) + 0.5;
    bool kept = true;
    // Exact comparison holds because i + 0.5 has no rounding at these sizes.
    for (std::size_t i = 0; i < n; ++i) kept = kept && block.data()[i] == i + 0.5;
    CHECK(kept);
  }
}

CORE_TEST(aligned_doubles_reset_replaces_the_block) {
  AlignedDoubles block;
  CHECK(block.data() == nullptr);
  block.reset(std::size_t{3} << 20);
  block.data()[0] = 1.0;
  // Goes from 24 MiB down to 128 bytes, so the replacement crosses the huge-page threshold.
  block.reset(16);
  CHECK(block.data() != nullptr);
  block.data()[15] = 2.0;
  CHECK_EQ(block.data()[15], 2.0);
  block.reset(0);
  CHECK(block.data() == nullptr);
}
