// What new memory costs at its first write, in ns a byte: a fresh anonymous
// mapping of `mb` megabytes, on ordinary pages or offered huge pages, faulted
// in by the writes themselves or mapped in first by the library's own
// prefault (huge pages timed in steps of 8 MB, the rest on ordinary pages in
// steps of 64 MB once they come slowly), then written in full with one
// double every 8 bytes. A second pass over the same memory gives the cost of
// the writes alone. One process maps
// `reps` blocks one after the other, unmapping each, so that the first
// figure is memory the system had to provide and the later ones memory the
// process had just freed; run it after a few idle seconds and at once after
// another large process to see both on a virtual machine.
//
//   g++ -std=gnu++17 -O2 -Isrc bench/first-touch.cpp -o first-touch
//
//   first-touch mb (ordinary|huge) (fault|prefault) reps
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory/huge_pages.h"

namespace core = corvathlib::core;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_all(char* block, std::size_t bytes, double add) {
  for (std::size_t i = 0; i < bytes; i += sizeof(double)) {
    *reinterpret_cast<double*>(block + i) = static_cast<double>(i) + add;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: first-touch mb (ordinary|huge) (fault|prefault) reps\n");
    return 2;
  }
  const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[1])) << 20;
  const bool huge = std::strcmp(argv[2], "huge") == 0;
  const bool prefault = std::strcmp(argv[3], "prefault") == 0;
  const int reps = std::atoi(argv[4]);
  auto no_poll = [] {};
  for (int r = 0; r < reps; ++r) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    char* block = static_cast<char*>(mapped);
    if (huge) core::advise_huge_pages(block, bytes);
    const auto start = std::chrono::steady_clock::now();
    if (prefault) core::prefault_for_writing(block, bytes, no_poll);
    write_all(block, bytes, 0.0);
    const double first = seconds_since(start);
    const auto again = std::chrono::steady_clock::now();
    write_all(block, bytes, 1.0);
    const double second = seconds_since(again);
    std::printf("%s %s: first write %.3f ns/B, second %.3f ns/B\n", argv[2], argv[3],
                first * 1e9 / static_cast<double>(bytes),
                second * 1e9 / static_cast<double>(bytes));
    munmap(mapped, bytes);
  }
  return 0;
}
