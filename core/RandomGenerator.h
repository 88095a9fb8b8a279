// The generator of the perturbation and of the contour jitter. Each store
// owns one (its state starts at 1, as the runtime's generator before any
// seeding), so that runs in one process or in parallel threads draw the same
// numbers as separate processes.
#pragma once

#include <cstdint>

namespace solx {

// The runtime's rand/srand linear congruential generator, reproduced exactly.
struct RandomGenerator {
  uint32_t state = 1;
  void srand(uint32_t s) { state = s; }
  int rand() {
    state = state * 214013u + 2531011u;
    return int((state >> 16) & 32767);
  }
  // A draw in [0, 1]: single-precision division, widened to double.
  double draw() { return double(float(rand()) / 32767.0f); }
};

}  // namespace solx
