// Inside/outside knowledge of a point or a cell with respect to every mesh:
// bit m of `known` says whether mesh m is decided, bit m of `inside` whether
// the point is inside it. An inside bit is never set without its known bit.
#pragma once

#include <cstdint>
#include <string>

namespace solx {

// Mask of meshes 0..nmesh-1 (all 64 bits when nmesh is 64).
inline uint64_t allMeshesMask(int nmesh) {
  return nmesh >= 64 ? ~uint64_t(0) : (uint64_t(1) << nmesh) - 1;
}

struct MeshPos {
  uint64_t known = 0;
  uint64_t inside = 0;

  bool isKnown(int meshno) const { return (known >> meshno) & 1; }
  bool isInside(int meshno) const { return (inside >> meshno) & 1; }
  void set(int meshno, int in) {
    uint64_t bit = uint64_t(1) << meshno;
    known |= bit;
    if (in) inside |= bit;
    else inside &= ~bit;
  }
  void unset(int meshno) {
    uint64_t bit = uint64_t(1) << meshno;
    known &= ~bit;
    inside &= ~bit;
  }
  int nKnown() const { return __builtin_popcountll(known); }
  // Three-valued state of mesh m: 1 inside, 0 outside, -1 unknown.
  int state(int meshno) const { return isKnown(meshno) ? int(isInside(meshno)) : -1; }

  // "[" + '.', '0' or '1' per mesh + "]".
  std::string toString(int nmesh) const {
    std::string s(size_t(nmesh) + 2, '.');
    s[0] = '[';
    for (int m = 0; m < nmesh; m++)
      if (isKnown(m)) s[size_t(m) + 1] = isInside(m) ? '1' : '0';
    s[size_t(nmesh) + 1] = ']';
    return s;
  }
};

}  // namespace solx
