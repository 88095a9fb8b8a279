/*
 * Prints the failed check's condition and place after flushing pending stdout output, then aborts
 * the process.
 */
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

namespace solx {
void checkFailed(const char* cond, const char* file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "internal check failed: %s (%s:%d)\n", cond, file, line);
  std::abort();
}
}  // namespace solx
