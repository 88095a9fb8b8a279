// Vertices of the result that land on one point.
#pragma once

#include "core/CSG.h"

namespace solx {

// Where edges of two meshes cross exactly (a sphere's seam meridian and a
// cylinder's edge both in the plane y = 0), the result gets two vertices a
// rounding error apart, joined by an edge of no length, that the result file
// prints as one point. Such vertices (within 2^-46 of the largest coordinate
// on every axis: each is cut from its own three planes, and a box's edge in
// the plane of a torus's meridian edges gave points 5 ulps apart) become the
// one with the smaller number, the repeats this
// leaves in a loop are dropped, and so is a loop left with fewer than 3
// vertices. Nothing changes when no two used vertices are that close.
void mergeCoincidentOutputVertices(CSG& csg);

}  // namespace solx
