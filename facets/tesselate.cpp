// Rewriting a facet's output loops as convex polygons ("-tess") or
// triangles ("-tess3").
//
// Key to the notation:
//   - L loops in `outputVertexNos`, loop k ending at `loops[k]`; the first
//     S = `n_same` loops ("same") keep the facet's orientation about its
//     normal n, the others ("diff") are oriented about -n.
//   - All loops of one orientation go to GLU as the contours of a single
//     polygon, so the odd winding rule cuts holes out of their outer loops.
//     Loops that are already fine are copied (in triangle mode, convex loops
//     of more than three vertices are split as a fan from their first vertex,
//     skipping corners where the loop runs straight on).
#include <GL/glu.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/check.h"
#include "facets/PolygonTesselator.h"

namespace solx {

namespace {

// Internal checks whose condition text compares a signed offset with an
// unsigned size: tested with explicit types, reported with the usual text.
void checkLoopEnd(bool ok, const char* text, int line) {
  if (!ok) checkFailed(text, __FILE__, line);
}

bool loopEndFits(const Facet& facet, size_t loop) {
  return size_t(facet.result().loops[loop]) <= facet.result().outputVertexNos.size();
}

int loopStart(const Facet& facet, int k) { return k == 0 ? 0 : facet.result().loops[k - 1]; }

Vec3 position(const CSG& csg, int32_t vno) { return csg.vertices[size_t(vno)].coords; }

void appendTriangle(FacetTesselator& t, int32_t v0, int32_t v1, int32_t v2) {
  t.newVertexNos.push_back(v0);
  t.newVertexNos.push_back(v1);
  t.newVertexNos.push_back(v2);
  t.newLoops.push_back(int32_t(t.newVertexNos.size()));
}

// Turn of the loop at b between a and c about n: positive at a convex
// corner, zero where the three points are in line.
double turnAt(const CSG& csg, int32_t a, int32_t b, int32_t c, const Vec3& n) {
  Vec3 pa = position(csg, a), pb = position(csg, b), pc = position(csg, c);
  return dot(cross(pc - pb, pa - pb), n);
}

// Cuts `ring` into triangles, each step the corner chosen by pick (an index,
// or the ring's size when none turns); false when what is left has no area
// while it still holds three points or more (points in line on one side
// that the triangles did not take).
template <class Pick>
bool cutCorners(FacetTesselator& t, std::vector<int32_t>& ring, const Pick& pick) {
  while (ring.size() >= 3) {
    const size_t m = ring.size(), cut = pick(ring);
    if (cut == m) return false;
    appendTriangle(t, ring[(cut + m - 1) % m], ring[cut], ring[(cut + 1) % m]);
    ring.erase(ring.begin() + long(cut));
  }
  return true;
}

// A convex loop as triangles: each step cuts the first corner, from the
// second vertex on, that really turns. Without points in line this is the
// fan from the first vertex; points in line (a result vertex on an edge of
// the loop) get no triangle of zero area. When that leaves points in line
// over (they would sit inside the edge of a neighbour's triangle), the
// loop is cut again taking first the corners next to a point in line:
// each such cut makes that point turn, so every point ends in a triangle.
void appendConvexTriangles(const CSG& csg, FacetTesselator& t, const Facet& facet, int p, int e,
                           const Vec3& n) {
  std::vector<int32_t> ring;
  auto turns = [&](const std::vector<int32_t>& r, size_t i) {
    const size_t m = r.size();
    return turnAt(csg, r[(i + m - 1) % m], r[i], r[(i + 1) % m], n) > 0;
  };
  auto firstTurn = [&](const std::vector<int32_t>& r) {
    const size_t m = r.size();
    for (size_t k = 1; k <= m; k++)
      if (turns(r, k % m)) return k % m;
    return m;
  };
  auto besideStraight = [&](const std::vector<int32_t>& r) {
    const size_t m = r.size();
    for (size_t k = 1; k <= m; k++) {
      const size_t i = k % m;
      if (turns(r, i) && (!turns(r, (i + m - 1) % m) || !turns(r, (i + 1) % m))) return i;
    }
    return firstTurn(r);
  };
  for (int j = p; j < e; j++) ring.push_back(facet.result().outputVertexNos[j]);
  const size_t triangles = t.newLoops.size(), corners = t.newVertexNos.size();
  if (cutCorners(t, ring, firstTurn)) return;
  t.newLoops.resize(triangles);
  t.newVertexNos.resize(corners);
  ring.assign(facet.result().outputVertexNos.data() + p, facet.result().outputVertexNos.data() + e);
  cutCorners(t, ring, besideStraight);
}

// Copies loops [first, end) unchanged (in triangle mode, as triangles); p is
// the start of loop `first`, n the normal the loops turn about.
void copyLoops(const CSG& csg, FacetTesselator& t, const Facet& facet, int first, int end, int& p,
               const Vec3& n) {
  for (int k = first; k < end; k++) {
    int e = facet.result().loops[k];
    if (t.just_triangles && e - p > 3) {
      appendConvexTriangles(csg, t, facet, p, e, n);
    } else {
      for (int j = p; j < e; j++) t.newVertexNos.push_back(facet.result().outputVertexNos[j]);
      t.newLoops.push_back(int32_t(t.newVertexNos.size()));
    }
    p = e;
  }
}

// GLU can leave a loop point P exactly on one of its diagonals AB: the
// triangle (A, B, X) on one side, triangles ending at P on the other, so
// that P sits inside an edge of (A, B, X) (or GLU gives a zero-area
// triangle A, P, B beside it). An edge that is neither a loop edge nor
// matched by the reverse edge of another triangle marks the place: that
// triangle is cut into a fan from X at the loop points inside the edge, and
// zero-area triangles are dropped (the cut brings their edges back). Nothing
// changes elsewhere. Triangles from index `first` on, loops [k0, k1).
void splitAtPointsInLine(const CSG& csg, FacetTesselator& t, size_t first, const Facet& facet,
                         int k0, int k1, const Vec3& n) {
  using Tri = std::array<int32_t, 3>;
  using Edge = std::pair<int32_t, int32_t>;
  const size_t corners = first == 0 ? 0 : size_t(t.newLoops[first - 1]);
  const size_t count = t.newLoops.size() - first;
  if (t.newVertexNos.size() - corners != 3 * count) return;
  const auto& vnos = facet.result().outputVertexNos;
  const int p0 = loopStart(facet, k0), p1 = facet.result().loops[size_t(k1 - 1)];
  // Loop points strictly inside segment ab, in order from a.
  auto inside = [&](int32_t a, int32_t b) {
    std::vector<std::pair<double, int32_t>> on;
    const Vec3 pa = position(csg, a), ab = position(csg, b) - pa;
    for (int j = p0; j < p1; j++) {
      const int32_t v = vnos[j];
      const double s = dot(position(csg, v) - pa, ab);
      if (v != a && v != b && s > 0 && s < dot(ab, ab) && turnAt(csg, a, v, b, n) == 0)
        on.emplace_back(s, v);
    }
    std::sort(on.begin(), on.end());
    on.erase(std::unique(on.begin(), on.end()), on.end());
    return on;
  };
  auto flat = [&](const Tri& tri) {
    if (turnAt(csg, tri[0], tri[1], tri[2], n) != 0) return false;
    for (size_t c = 0; c < 3; c++)
      if (!inside(tri[(c + 2) % 3], tri[(c + 1) % 3]).empty()) return true;
    return false;
  };
  std::vector<Tri> tris(count);
  std::vector<Edge> loopEdges, triEdges;
  for (int k = k0; k < k1; k++) {
    const int s = loopStart(facet, k), e = facet.result().loops[size_t(k)];
    for (int j = s; j < e; j++) loopEdges.emplace_back(vnos[j], vnos[j + 1 < e ? j + 1 : s]);
  }
  for (size_t i = 0; i < count; i++) {
    for (size_t c = 0; c < 3; c++) tris[i][c] = t.newVertexNos[corners + 3 * i + c];
    if (!flat(tris[i]))
      for (size_t c = 0; c < 3; c++) triEdges.emplace_back(tris[i][c], tris[i][(c + 1) % 3]);
  }
  std::sort(loopEdges.begin(), loopEdges.end());
  std::sort(triEdges.begin(), triEdges.end());
  auto has = [](const std::vector<Edge>& v, int32_t a, int32_t b) {
    return std::binary_search(v.begin(), v.end(), Edge(a, b));
  };
  std::vector<Tri> out;
  bool changed = false;
  for (const Tri& tri : tris) {
    if (flat(tri)) {
      changed = true;
      continue;
    }
    size_t c = 0;
    std::vector<std::pair<double, int32_t>> on;
    for (; c < 3 && on.empty(); c++) {
      const int32_t a = tri[c], b = tri[(c + 1) % 3];
      if (!has(loopEdges, a, b) && !has(triEdges, b, a)) on = inside(a, b);
    }
    if (on.empty()) {
      out.push_back(tri);
      continue;
    }
    changed = true;
    c--;
    const int32_t b = tri[(c + 1) % 3], x = tri[(c + 2) % 3];
    int32_t from = tri[c];
    for (const auto& v : on) {
      out.push_back(Tri{from, v.second, x});
      from = v.second;
    }
    out.push_back(Tri{from, b, x});
  }
  if (!changed) return;
  t.newLoops.resize(first);
  t.newVertexNos.resize(corners);
  for (const Tri& tri : out) appendTriangle(t, tri[0], tri[1], tri[2]);
}

// Loops [first, end) as the contours of one GLU polygon about `normal`.
void tesselateLoops(const CSG& csg, FacetTesselator& t, const Facet& facet, int first, int end,
                    const Vec3& normal, int& p) {
  const size_t triangles = t.newLoops.size();
  gluTessNormal(t.m_pTess, normal.x, normal.y, normal.z);
  gluTessBeginPolygon(t.m_pTess, static_cast<PolygonTesselator*>(&t));
  if (csg.verbosity > 6) csg.trace.print("        tesselating loops %d:%d\n", first, end);
  for (int k = first; k < end; k++) {
    int p1 = facet.result().loops[k];
    checkLoopEnd(loopEndFits(facet, size_t(k)), "p1 <= facet.outputVertexNos.size()", __LINE__);
    gluTessBeginContour(t.m_pTess);
    if (csg.verbosity > 6) {
      csg.trace.print("           contour [ ");
      for (int j = p; j < p1; j++) csg.trace.print("V%d ", facet.result().outputVertexNos[j]);
      csg.trace.print("]\n");
    }
    for (int j = p; j < p1; j++) {
      int32_t vno = facet.result().outputVertexNos[j];
      const Vec3& c = csg.vertices[size_t(vno)].coords;
      double coords[3] = {c.x, c.y, c.z};
      gluTessVertex(t.m_pTess, coords, reinterpret_cast<void*>(intptr_t(vno)));
    }
    gluTessEndContour(t.m_pTess);
    p = p1;
  }
  gluTessEndPolygon(t.m_pTess);
  if (t.just_triangles) splitAtPointsInLine(csg, t, triangles, facet, first, end, normal);
}

bool hasLoopAboveTriangle(const Facet& facet) {
  for (size_t k = 0; k < facet.result().loops.size(); k++)
    if (facet.result().loops[k] - loopStart(facet, int(k)) > 3) return true;
  return false;
}

}  // namespace

// Zero turns (collinear corners) are allowed; the orientation is not tested.
bool is_convex(const CSG& csg, const Facet& facet, int s, int e, const Vec3& normal) {
  if (csg.verbosity > 5) csg.trace.print("        is_convex vertices loop %d, %d\n", s, e);
  if (s >= e) return true;
  int ia = e - 2 < s ? s : e - 2;  // a one-vertex loop has only zero turns
  Vec3 a = position(csg, facet.result().outputVertexNos[ia]);
  Vec3 b = position(csg, facet.result().outputVertexNos[e - 1]);
  int32_t bno = facet.result().outputVertexNos[e - 1];
  bool negative = false, positive = false;
  for (int i = s; i < e; i++) {
    int32_t cno = facet.result().outputVertexNos[i];
    Vec3 c = position(csg, cno);
    double u = dot(cross(c - b, a - b), normal);
    if (csg.verbosity > 5) csg.trace.print("           V%d: dp=%g\n", bno, u);
    if (u < 0) negative = true;
    if (u > 0) positive = true;
    a = b;
    b = c;
    bno = cno;
  }
  return !(negative && positive);
}

void needTesselate(const CSG& csg, const Facet& facet, bool& same, bool& diff) {
  int L = int(facet.result().loops.size());
  int S = facet.result().n_same;
  if (csg.verbosity > 4) csg.trace.print("    needTesselate input: n_same=%d n_diff=%d\n", S, L - S);
  if (S == 0)
    same = false;
  else if (S >= 2)
    same = true;
  else
    same = !is_convex(csg, facet, 0, facet.result().loops[0], facet.n);
  if (L == S)
    diff = false;
  else if (L - S >= 2)
    diff = true;
  else
    diff = !is_convex(csg, facet, loopStart(facet, S), facet.result().loops[L - 1], -facet.n);
  if (csg.verbosity > 4) csg.trace.print("    needTesselate: same: %d diff: %d\n", int(same), int(diff));
}

void tesselateFacet(CSG& csg, Facet& facet) {
  size_t L = facet.result().loops.size();
  checkLoopEnd(L == 0 || loopEndFits(facet, L - 1),
               "facet.loops.size() == 0 || facet.loops[facet.loops.size()-1] <= "
               "facet.outputVertexNos.size()",
               __LINE__);
  bool same = false, diff = false;
  needTesselate(csg, facet, same, diff);
  bool justTriangles = csg.tess == 3;
  bool triangles = justTriangles && hasLoopAboveTriangle(facet);
  if (!same && !diff && !triangles) return;
  if (csg.verbosity > 3)
    csg.trace.print(
        "    Tesselating from %zd loops to %s, %zd pts (same %d diff %d triangles %d)\n", L,
        justTriangles ? "triangles" : "convex polygons",
        size_t(facet.result().outputVertexNos.size()), int(same), int(diff), int(triangles));

  FacetTesselator t(justTriangles, csg.vertices, csg.verbosity, csg.trace);
  checkLoopEnd(loopEndFits(facet, L - 1),
               "facet.loops[facet.loops.size()-1] <= facet.outputVertexNos.size()", __LINE__);
  int S = facet.result().n_same;
  int p = 0;
  if (same)
    tesselateLoops(csg, t, facet, 0, S, facet.n, p);
  else
    copyLoops(csg, t, facet, 0, S, p, facet.n);
  int32_t newSame = int32_t(t.newLoops.size());
  if (diff)
    tesselateLoops(csg, t, facet, S, int(L), -facet.n, p);
  else
    copyLoops(csg, t, facet, S, int(L), p, -facet.n);

  FacetLoops& result = facet.editResult();
  result.outputVertexNos = std::move(t.newVertexNos);
  result.loops = std::move(t.newLoops);
  result.n_same = newSame;
  if (csg.verbosity > 3)
    csg.trace.print("       output: %zd loops, %zd pts\n", size_t(facet.result().loops.size()),
                    size_t(facet.result().outputVertexNos.size()));
}

}  // namespace solx
