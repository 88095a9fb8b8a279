#include "core/clock.h"

#include <cstdint>
#include <ctime>

namespace solx {

// Calendar time as 100 ns intervals since 1601-01-01, truncated to the
// millisecond, times 1e-4: the classic FILETIME-based clock.
double getMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t kEpochDelta = 11644473600ULL;
  uint64_t ticks = (uint64_t(ts.tv_sec) + kEpochDelta) * 10000000ULL +
                   uint64_t(ts.tv_nsec / 1000000) * 10000ULL;
  return double(ticks) * 0.0001;
}

}  // namespace solx
