// Vec3 and the axis-aligned box convention shared by every module.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/check.h"

namespace solx {

struct Vec3 {
  double x = 0, y = 0, z = 0;

  Vec3() = default;
  Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

  double& operator[](int n) {
    SOLX_CHECK(n >= 0 && n <= 2);
    return n == 0 ? x : n == 1 ? y : z;
  }
  double operator[](int n) const {
    SOLX_CHECK(n >= 0 && n <= 2);
    return n == 0 ? x : n == 1 ? y : z;
  }
  Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator-() const { return {-x, -y, -z}; }
  Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
  Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  bool operator==(const Vec3& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Vec3& o) const { return !(*this == o); }
};

inline Vec3 operator*(double s, const Vec3& v) { return v * s; }
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Largest finite double: the empty box has min = +kHuge and max = -kHuge.
constexpr double kHuge = 1.7976931348623157e308;

// Grows the bounds lo, hi (locals of the caller) by p; a coordinate that is
// not a number changes nothing. Written as selects so that a loop over
// points compiles to min/max instructions on registers: the hot box loops
// (facet boxes, polygon boxes) use it rather than Box::extend.
inline void extendBounds(Vec3& lo, Vec3& hi, const Vec3& p) {
  lo.x = p.x < lo.x ? p.x : lo.x;
  lo.y = p.y < lo.y ? p.y : lo.y;
  lo.z = p.z < lo.z ? p.z : lo.z;
  hi.x = p.x > hi.x ? p.x : hi.x;
  hi.y = p.y > hi.y ? p.y : hi.y;
  hi.z = p.z > hi.z ? p.z : hi.z;
}

// Box stored min x, min y, min z, max x, max y, max z.
struct Box {
  Vec3 min{kHuge, kHuge, kHuge};
  Vec3 max{-kHuge, -kHuge, -kHuge};

  void extend(const Vec3& p) {
    if (p.x < min.x) min.x = p.x;
    if (p.y < min.y) min.y = p.y;
    if (p.z < min.z) min.z = p.z;
    if (p.x > max.x) max.x = p.x;
    if (p.y > max.y) max.y = p.y;
    if (p.z > max.z) max.z = p.z;
  }
  void extend(const Box& b) {
    extend(b.min);
    extend(b.max);
  }
  double extent(int k) const { return max[k] - min[k]; }
  double volume() const { return extent(0) * extent(1) * extent(2); }
};

// A box in single precision rounded outward: it holds the double box it was
// made from, so a comparison it decides strictly holds for that box too, at
// half the bytes. A coordinate that is not a number stays one, and every
// comparison with it fails: callers read a failed test as "look at the
// exact box".
struct FloatBox {
  float min[3], max[3];

  FloatBox() : min{kFloatInf, kFloatInf, kFloatInf}, max{-kFloatInf, -kFloatInf, -kFloatInf} {}
  explicit FloatBox(const Box& b) {
    for (int k = 0; k < 3; k++) {
      min[k] = below(b.min[k]);
      max[k] = above(b.max[k]);
    }
  }
  // Whether the box lies within b (so that extending b by it changes nothing).
  bool within(const Box& b) const {
    return min[0] >= b.min.x && min[1] >= b.min.y && min[2] >= b.min.z && max[0] <= b.max.x &&
           max[1] <= b.max.y && max[2] <= b.max.z;
  }
  // Largest float not above x, smallest not below; beyond the float range,
  // the infinity on the safe side or the largest float.
  static float below(double x) {
    if (x > double(kFloatMax)) return std::isinf(x) ? kFloatInf : kFloatMax;
    if (x < -double(kFloatMax)) return -kFloatInf;
    float f = float(x);
    return double(f) > x ? floatBelow(f) : f;
  }
  static float above(double x) { return -below(-x); }

 private:
  // The float just below a finite f, on its bits (the library call cost a
  // tenth of the root's box pass).
  static float floatBelow(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    if (f == 0)
      u = 0x80000001u;  // the negative float nearest zero
    else if (f > 0)
      u--;
    else
      u++;
    std::memcpy(&f, &u, sizeof u);
    return f;
  }
  static constexpr float kFloatMax = 3.40282347e38f;
  static constexpr float kFloatInf = __builtin_inff();
};

// A box on a grid of power-of-two steps, one step per axis from a common
// origin: 16 bits per bound, so the tree's table of facet boxes takes 12
// bytes a facet instead of 24 in floats. Bounds are rounded outward onto the
// grid, so a comparison they decide strictly holds for the exact box too.
// An axis the grid cannot hold (no coordinate is a number, outside the
// frame) is stored with lo > hi: callers then look at the exact box.
struct GridBox {
  uint16_t lo[3] = {1, 1, 1}, hi[3] = {0, 0, 0};
};

// The frame of the GridBoxes of one table. Origins are multiples of their
// step and codes stay below 2^16, so every bound decodes exactly: a box
// whose coordinates lie on the grid (round coordinates of axis-aligned
// models) keeps them.
class BoxGrid {
 public:
  BoxGrid() = default;  // holds no axis: every box falls back to its exact box
  // A grid over the frame, which must hold the boxes to be stored; an axis
  // whose frame is not finite holds nothing.
  explicit BoxGrid(const Box& frame) {
    for (int k = 0; k < 3; k++) {
      const double lo = frame.min[k], hi = frame.max[k];
      if (!(lo <= hi) || !std::isfinite(hi - lo)) continue;
      // The smallest power of two that spans the frame in 65,000 steps.
      int e = 0;
      std::frexp((hi - lo) / 65000, &e);
      const double step = std::ldexp(1.0, e), inverse = 1 / step;
      const double origin = std::floor(lo / step) * step;
      // Decoding stays exact while origin / step + 65535 needs under 53 bits.
      if (!std::isfinite(inverse) || !(std::fabs(origin * inverse) < 0x1p52)) continue;
      origin_[k] = origin;
      step_[k] = step;
      inverse_[k] = inverse;
      held_[k] = true;
    }
  }

  GridBox encode(const Box& b) const {
    GridBox g;
    for (int k = 0; k < 3; k++) encodeAxis(b.min[k], b.max[k], k, g);
    return g;
  }
  // The bounds of g on axis k; false when the axis is not held.
  bool bounds(const GridBox& g, int k, double& lo, double& hi) const {
    if (g.lo[k] > g.hi[k]) return false;
    lo = at(k, g.lo[k]);
    hi = at(k, g.hi[k]);
    return true;
  }
  // Whether g lies within b (so that extending b by it changes nothing).
  bool within(const GridBox& g, const Box& b) const {
    for (int k = 0; k < 3; k++) {
      double lo, hi;
      if (!bounds(g, k, lo, hi) || !(lo >= b.min[k] && hi <= b.max[k])) return false;
    }
    return true;
  }

 private:
  static constexpr double kLastCode = 65535;
  double at(int k, double code) const { return origin_[k] + code * step_[k]; }
  void encodeAxis(double lo, double hi, int k, GridBox& g) const {
    if (!held_[k] || !(lo >= origin_[k] && hi <= at(k, kLastCode) && lo <= hi)) return;
    // The quotients may round either way; the exact decoded bounds settle it.
    double a = std::floor((lo - origin_[k]) * inverse_[k]);
    double b = std::ceil((hi - origin_[k]) * inverse_[k]);
    a = a < 0 ? 0 : a > kLastCode ? kLastCode : a;
    b = b < 0 ? 0 : b > kLastCode ? kLastCode : b;
    while (a > 0 && at(k, a) > lo) a--;
    while (b < kLastCode && at(k, b) < hi) b++;
    if (at(k, a) > lo || at(k, b) < hi) return;
    g.lo[k] = uint16_t(a);
    g.hi[k] = uint16_t(b);
  }

  double origin_[3] = {0, 0, 0}, step_[3] = {1, 1, 1}, inverse_[3] = {1, 1, 1};
  bool held_[3] = {false, false, false};
};

}  // namespace solx
