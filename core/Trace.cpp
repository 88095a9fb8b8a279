#include "core/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace solx {

void Trace::writeStandardOutput(void*, const char* text, size_t size) {
  fwrite(text, 1, size, stdout);
}

void Trace::print(const char* fmt, ...) const {
  if (!writer_) return;
  char local[512];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(local, sizeof local, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (size_t(n) < sizeof local) {
    va_end(again);
    writer_(context_, local, size_t(n));
    return;
  }
  std::vector<char> big(size_t(n) + 1);
  vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  writer_(context_, big.data(), size_t(n));
}

}  // namespace solx
