// Internal consistency checks: invariants that accepted input cannot break.
// A failed check prints its condition text, the source unit and the line,
// then aborts. Checks stay on in release builds: they are cheap and guard
// against silently corrupt output.
#pragma once

namespace solx {
[[noreturn]] void checkFailed(const char* cond, const char* file, int line);
}

#define SOLX_CHECK(cond) \
  do { \
    if (!(cond)) ::solx::checkFailed(#cond, __FILE__, __LINE__); \
  } while (0)
