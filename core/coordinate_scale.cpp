/*
 * Finds the binary exponent of the largest finite coordinate and rescales every vertex by a power
 * of two only when that exponent lies outside the unscaled limit.
 */
#include "core/coordinate_scale.h"

#include <cmath>

namespace solx {

int chooseScaleExponent(const CSG& csg) {
  double largest = 0;
  for (const Vertex& v : csg.vertices)
    for (int k = 0; k < 3; k++) {
      double a = std::fabs(v.coords[k]);
      // Infinite and NaN coordinates never set the scale: isfinite drops infinities, and a NaN
      // fails the comparison.
      if (a > largest && std::isfinite(a)) largest = a;
    }
  if (largest == 0) return 0;
  int e;
  std::frexp(largest, &e);  // largest = f * 2^e, f in [0.5, 1)
  bool ordinary = e <= kUnscaledExponentLimit && e >= -kUnscaledExponentLimit;
  // For example, a largest coordinate of 3.0 gives e = 2 and returns 0, while one of 1e120 gives e
  // = 399, beyond 100, and returns 399.
  return ordinary ? 0 : e;
}

void scaleVertices(CSG& csg, int exponent) {
  if (exponent == 0) return;
  for (Vertex& v : csg.vertices)
    for (int k = 0; k < 3; k++) v.coords[k] = std::ldexp(v.coords[k], exponent);
}

}  // namespace solx
