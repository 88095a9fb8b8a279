/*
 * Derives a facet's unit normal and offset from the corner at a vertex that is lowest along the
 * longest axis of the facet's bounding box. Such a vertex sits on the box face, so its corner
 * normally turns the same way as the facet's winding. Facets without a usable vertex get an
 * all-NaN plane, which hasPlane reads as having no plane.
 */
#include "core/facet_plane.h"

#include <limits>

namespace solx {

namespace {

void setNaNPlane(Facet& facet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  facet.n = Vec3(nan, nan, nan);
  facet.d = nan;
}

// Axis of the largest extent; ties go to the later axis.
int longestAxis(const Box& b) {
  const double ex = b.max.x - b.min.x, ey = b.max.y - b.min.y, ez = b.max.z - b.min.z;
  if (ex > ey && ex > ez) return 0;
  // Here ex beats ey but not ez, so ez is at least ex. For example, ex = ez = 5 and ey = 1 gives
  // axis 2, the later axis.
  if (ex > ey) return 2;
  return ey > ez ? 1 : 2;
}

}  // namespace

void computeFacetPlane(Facet& facet, const std::vector<Vertex>& vertices) {
  const int k = int(facet.vertexNos.size());
  Box box;
  for (int j = 0; j < k; j++) box.extend(vertices[facet.vertexNos[j]].coords);
  const int a = longestAxis(box);
  int i = 0;
  while (i < k && vertices[facet.vertexNos[i]].coords[a] != box.min[a]) i++;
  if (i == k) {  // no vertex, or coordinates that are not numbers
    setNaNPlane(facet);
    return;
  }
  const Vec3& P = vertices[facet.vertexNos[i]].coords;
  // The neighbours wrap around the vertex cycle, so the first and last vertices are adjacent.
  const Vec3& prev = vertices[facet.vertexNos[i == 0 ? k - 1 : i - 1]].coords;
  const Vec3& next = vertices[facet.vertexNos[i + 1 == k ? 0 : i + 1]].coords;
  const Vec3 c = cross(P - prev, next - P);
  const double len = length(c);
  // When the two edges are collinear the cross product is zero, and 0/0 makes every component NaN.
  // The offset is then NaN too, and hasPlane reports no plane.
  facet.n = Vec3(c.x / len, c.y / len, c.z / len);
  facet.d = dot(facet.n, P);
}

}  // namespace solx
