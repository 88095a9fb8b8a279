// Splitting non-convex input facets into triangles by ear cutting.
//
// Key: n is the facet's Newell normal (right for any simple polygon, convex
// or not); k its dominant axis; points are projected on the axes
// a = k+1, b = k+2 (mod 3), where a counter-clockwise facet seen from the
// side n points to has positive area when n[k] > 0, negative otherwise:
// s = sign(n[k]) turns every 2D test into "counter-clockwise is positive".
// turn(p, q, r) = (q - p) x (r - q): positive at a convex corner.
#include "load/convex_facets.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/CSG.h"

namespace solx {

namespace {

struct P2 {
  double x, y;
};

double turn(const P2& p, const P2& q, const P2& r) {
  return (q.x - p.x) * (r.y - q.y) - (q.y - p.y) * (r.x - q.x);
}

Vec3 newellNormal(const std::vector<Vertex>& vertices, const Facet& f) {
  Vec3 n(0, 0, 0);
  size_t m = f.vertexNos.size();
  for (size_t i = 0; i < m; i++) {
    const Vec3& p = vertices[size_t(f.vertexNos[i])].coords;
    const Vec3& q = vertices[size_t(f.vertexNos[(i + 1) % m])].coords;
    n.x += (p.y - q.y) * (p.z + q.z);
    n.y += (p.z - q.z) * (p.x + q.x);
    n.z += (p.x - q.x) * (p.y + q.y);
  }
  return n;
}

// The facet's points in the plane, oriented so that counter-clockwise from
// outside is positive (multiplied through by s). Empty for a facet without
// area or with a vertex number out of range.
std::vector<P2> projectFacet(const std::vector<Vertex>& vertices, const Facet& f) {
  std::vector<P2> pts;
  for (size_t i = 0; i < f.vertexNos.size(); i++)
    if (f.vertexNos[i] < 0 || size_t(f.vertexNos[i]) >= vertices.size()) return pts;
  Vec3 n = newellNormal(vertices, f);
  double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  int k = ax > ay ? (ax > az ? 0 : 2) : (ay > az ? 1 : 2);
  if (!(std::fabs(n[k]) > 0) || !std::isfinite(n[k])) return pts;
  int a = (k + 1) % 3, b = (k + 2) % 3;
  double s = n[k] > 0 ? 1 : -1;
  for (size_t i = 0; i < f.vertexNos.size(); i++) {
    const Vec3& c = vertices[size_t(f.vertexNos[i])].coords;
    pts.push_back({c[a], s * c[b]});  // mirroring one axis reverses the orientation
  }
  return pts;
}

// Convex: no corner turns clockwise (straight corners are allowed, as
// everywhere else for facets).
bool isConvex(const std::vector<P2>& pts) {
  size_t m = pts.size();
  for (size_t i = 0; i < m; i++)
    if (turn(pts[(i + m - 1) % m], pts[i], pts[(i + 1) % m]) < 0) return false;
  return true;
}

// No other remaining point inside or on the triangle (p, q, r) of the
// remaining outline `ring` (positions in pts); points equal to a corner do
// not count (a facet may visit a point twice).
bool isEar(const std::vector<P2>& pts, const std::vector<int>& ring, size_t i) {
  size_t m = ring.size();
  const P2& p = pts[size_t(ring[(i + m - 1) % m])];
  const P2& q = pts[size_t(ring[i])];
  const P2& r = pts[size_t(ring[(i + 1) % m])];
  if (!(turn(p, q, r) > 0)) return false;
  auto same = [](const P2& u, const P2& v) { return u.x == v.x && u.y == v.y; };
  for (size_t j = 0; j < m; j++) {
    if (j == i || j == (i + 1) % m || j == (i + m - 1) % m) continue;
    const P2& t = pts[size_t(ring[j])];
    if (same(t, p) || same(t, q) || same(t, r)) continue;
    if (turn(p, q, t) >= 0 && turn(q, r, t) >= 0 && turn(r, p, t) >= 0) return false;
  }
  return true;
}

// Ear cutting from the first position on: each step cuts the first ear of
// the remaining outline. Triangles keep the facet's vertex order, so its
// orientation; straight corners are cut only as parts of real triangles.
std::vector<std::vector<int32_t>> earCut(const Facet& f, const std::vector<P2>& pts) {
  std::vector<std::vector<int32_t>> out;
  std::vector<int> ring;
  for (size_t i = 0; i < pts.size(); i++) ring.push_back(int(i));
  auto emit = [&](size_t i) {
    size_t m = ring.size();
    int p = ring[(i + m - 1) % m], q = ring[i], r = ring[(i + 1) % m];
    if (turn(pts[size_t(p)], pts[size_t(q)], pts[size_t(r)]) > 0)
      out.push_back({f.vertexNos[size_t(p)], f.vertexNos[size_t(q)], f.vertexNos[size_t(r)]});
  };
  while (ring.size() > 3) {
    size_t m = ring.size(), ear = m;
    for (size_t i = 0; i < m && ear == m; i++)
      if (isEar(pts, ring, i)) ear = i;
    // Rounding can leave an outline without a clean ear: cut its first
    // convex corner; an outline without one has no area left.
    for (size_t i = 0; i < m && ear == m; i++)
      if (turn(pts[size_t(ring[(i + m - 1) % m])], pts[size_t(ring[i])], pts[size_t(ring[(i + 1) % m])]) > 0)
        ear = i;
    if (ear == m) return out;
    emit(ear);
    ring.erase(ring.begin() + long(ear));
  }
  emit(1);
  return out;
}

}  // namespace

int splitNonConvexFacets(CSG& csg, std::vector<int32_t>* origin) {
  std::vector<size_t> split;
  std::vector<std::vector<std::vector<int32_t>>> pieces;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    if (csg.facets[f].vertexNos.size() < 4) continue;
    std::vector<P2> pts = projectFacet(csg.vertices, csg.facets[f]);
    if (pts.empty() || isConvex(pts)) continue;
    split.push_back(f);
    pieces.push_back(earCut(csg.facets[f], pts));
  }
  if (split.empty()) return 0;
  std::vector<Facet> facets;
  size_t extra = 0;
  for (const auto& p : pieces) extra += p.size();
  facets.reserve(csg.facets.size() + extra);
  if (origin) origin->clear();
  size_t next = 0;
  for (size_t f = 0; f < csg.facets.size(); f++) {
    if (next < split.size() && split[next] == f) {
      for (const std::vector<int32_t>& tri : pieces[next]) {
        Facet t;
        t.meshno = csg.facets[f].meshno;
        for (int32_t v : tri) t.vertexNos.push_back(v);
        facets.push_back(std::move(t));
        if (origin) origin->push_back(int32_t(f));
      }
      next++;
    } else {
      facets.push_back(std::move(csg.facets[f]));
      if (origin) origin->push_back(int32_t(f));
    }
  }
  csg.facets.swap(facets);
  return int(split.size());
}

}  // namespace solx
