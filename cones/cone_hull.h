// The intersection of silhouette cones computed from the cameras' images
// instead of the kd-tree: every side facet of a cone shares its cone's apex,
// so the side of a whole cone is a point-in-contour test in that camera's
// image, and the facets of two cones that can meet are found in the pencil
// of planes through both apexes.
#pragma once

#include "core/CSG.h"

namespace solx {

// Which pairs of facets of two cones are searched for the result's edges:
// the lines that follow from the rays' vertices (the result's parts that
// meet a ray of some contour point: all of it for silhouettes of one
// object), or every pair whose planes through both apexes overlap.
enum class ConeSearch { FromRays, AllPairs };

// Fills every facet's result loops and appends the result's vertices, as
// the vertex and facet stages do for an intersection. Returns false, with
// the store as it was, when the cones are not of the form this method
// handles (not all meshes are cones, a hull reaching a cone's base, a
// vertex where the result's surface is not a simple manifold): the caller
// then runs the general method.
bool intersectCones(CSG& csg, ConeSearch search = ConeSearch::FromRays);

}  // namespace solx
