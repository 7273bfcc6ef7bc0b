// A small test harness for the sampler core: plain C++, no R.
//
//   CORE_TEST(name) { ... }   a test case; it registers itself, so a new
//                             tests/core/test_*.cpp file needs no other edit
//   CHECK(cond)               records a failure and goes on
//   CHECK_EQ(a, b)            the same, printing both values
//   CHECK_THROWS(Type, expr)  expr must throw Type
//   SKIP(why)                 ends the case as skipped
//
// main.cpp runs every case and prints "N passed, N failed, N skipped".
#ifndef CORVATH_TESTS_CORE_CHECK_H
#define CORVATH_TESTS_CORE_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace core_test {

struct Case {
  const char* name;
  const char* file;
  void (*run)();
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

struct Register {
  Register(const char* name, const char* file, void (*run)()) {
    cases().push_back(Case{name, file, run});
  }
};

// The failures of the running case.
inline int& failures() {
  static int count = 0;
  return count;
}

struct Skipped {
  std::string why;
};

inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

template <typename A, typename B>
void check_eq(const A& a, const B& b, const char* text, const char* file, int line) {
  if (a == b) return;
  std::ostringstream out;
  out.precision(17);
  out << text << ": " << a << " != " << b;
  fail(file, line, out.str());
}

// The bits of a double, so that -0.0 and NaNs compare as they are.
inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

}  // namespace core_test

#define CORE_TEST_JOIN2(a, b) a##b
#define CORE_TEST_JOIN(a, b) CORE_TEST_JOIN2(a, b)
#define CORE_TEST(name)                                                       \
  static void CORE_TEST_JOIN(core_test_, name)();                             \
  static const core_test::Register CORE_TEST_JOIN(core_test_register_, name)( \
      #name, __FILE__, &CORE_TEST_JOIN(core_test_, name));                    \
  static void CORE_TEST_JOIN(core_test_, name)()

#define CHECK(cond) \
  ((cond) ? (void)0 : core_test::fail(__FILE__, __LINE__, "CHECK(" #cond ")"))
#define CHECK_EQ(a, b) core_test::check_eq((a), (b), #a " == " #b, __FILE__, __LINE__)
#define CHECK_THROWS(Type, expr)                                                  \
  do {                                                                            \
    bool thrown_ = false;                                                         \
    try {                                                                         \
      expr;                                                                       \
    } catch (const Type&) {                                                       \
      thrown_ = true;                                                             \
    }                                                                             \
    if (!thrown_) core_test::fail(__FILE__, __LINE__, #expr " throws no " #Type); \
  } while (0)
#define SKIP(why) \
  throw core_test::Skipped { why }

#endif
