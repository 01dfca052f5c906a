// Bounds for waits in tests.
//
// A test waits for the event it needs; the bound on that wait only says when to give up on an
// event that is not coming. Sanitizer builds do the same work several times slower, and a machine
// shared with other jobs slows every build, so every such bound goes through scaled(): the build
// sets TAVO_TEST_TIME_SCALE (1 for a plain build, more under the sanitizers), and the variable of
// the same name in the environment multiplies it again for a slower machine. No test asserts how
// long something took; that belongs in a benchmark.
#pragma once

#include <chrono>
#include <cstdlib>

#ifndef TAVO_TEST_TIME_SCALE
#define TAVO_TEST_TIME_SCALE 1
#endif

namespace tavo_test {

inline double time_scale() {
  static const double scale = [] {
    double s = TAVO_TEST_TIME_SCALE;
    if (const char* env = std::getenv("TAVO_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double e = std::strtod(env, &end);
      if (end != env && e >= 1) s *= e;
    }
    return s;
  }();
  return scale;
}

// The bound `d` for this build and machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * time_scale()));
}

}  // namespace tavo_test
