// Runs every registered case of the core's tests, or those whose name
// contains the first argument. Exit status 1 when any case failed.
#include <exception>

#include "check.h"

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : nullptr;
  int passed = 0, failed = 0, skipped = 0;
  for (const core_test::Case& c : core_test::cases()) {
    if (filter && !std::strstr(c.name, filter)) continue;
    core_test::failures() = 0;
    const char* outcome = "ok";
    try {
      c.run();
    } catch (const core_test::Skipped& s) {
      outcome = "skipped";
      std::fprintf(stderr, "  skipped: %s\n", s.why.c_str());
    } catch (const std::exception& e) {
      core_test::fail(c.file, 0, std::string("uncaught exception: ") + e.what());
    } catch (...) {
      core_test::fail(c.file, 0, "uncaught exception");
    }
    if (std::strcmp(outcome, "skipped") == 0) {
      ++skipped;
    } else if (core_test::failures() > 0) {
      outcome = "FAILED";
      ++failed;
    } else {
      ++passed;
    }
    std::printf("%-8s %s\n", outcome, c.name);
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed > 0 ? 1 : 0;
}
