// Input far from unit size: the plane and vertex computations multiply
// coordinates up to the fourth power (squared lengths of cross products), so
// meshes around 1e100 overflow and meshes around 1e-100 underflow. Such input
// is scaled about the origin by a power of two, which changes no bit of a
// normal double's mantissa, and the result is scaled back by its inverse:
// the computation sees unit-size coordinates and the result is exact.
#pragma once

#include "core/CSG.h"

namespace solx {

// Largest coordinates (in absolute value) that are computed without scaling;
// ordinary input never gets scaled, so its output stays bit for bit the same.
constexpr int kUnscaledExponentLimit = 100;

// The power of two e such that dividing every coordinate by 2^e brings the
// largest one into [0.5, 1), or 0 when the vertex table needs no scaling.
int chooseScaleExponent(const CSG& csg);
// Multiplies every vertex coordinate by 2^exponent (exact for normal results).
void scaleVertices(CSG& csg, int exponent);

}  // namespace solx
