// A 64-bit finalizer for hash keys built from coordinates or numbers: every
// input bit reaches every output bit, so sums and xors of mixed values make
// good keys for exact matches that are then checked one by one.
#pragma once

#include <cstdint>

namespace solx {

inline uint64_t mixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace solx
