// Named steps at which a test build kills the process. In the engine's normal build
// crash_point() is an empty inline function.
//
// The test build (compile definition TAVO_APPLY_CRASHPOINTS) reads two variables:
//   TAVO_APPLY_CRASH_AT     "name" or "name#k": SIGKILL on the k-th (default first) arrival
//   TAVO_APPLY_CRASH_TRACE  a file to which every arrival is appended as "name#k" lines
//   TAVO_APPLY_HOLD_AT, TAVO_APPLY_HOLD_UNTIL  wait at that step until the named file exists
//                                              (at most a minute)
#pragma once

#include <string_view>

namespace tavo::knowledge::apply {

#ifdef TAVO_APPLY_CRASHPOINTS
void crash_point(std::string_view step);
#else
inline void crash_point(std::string_view) {}
#endif

}  // namespace tavo::knowledge::apply
