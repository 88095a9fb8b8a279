// Inside/outside state of a mesh in a child that received none of its pieces,
// read from the pieces nearest the splitting plane in the other child.
//
// Key: dim is the split axis. MeshSideMax looks at pieces of the lower child
// (their tops, "best" = highest top) and decides for the upper child;
// MeshSideMin looks at pieces of the upper child (their bottoms, "best" =
// lowest bottom) and decides for the lower child. A piece is kept when its
// extreme is within eps of best; pos / neg: some kept piece has
// normal[dim] > 0 / < 0. A piece whose normal is exactly perpendicular to dim
// (a wall standing on the plane, e.g. the side of an axis-aligned box) says
// nothing about the side and only counts as "neg" when nothing else was kept.
// When pos and neg both occur, the central vertex test at the
// kept pieces' vertices nearest the plane decides: the piece owning the
// flattest edge there (largest s0, the cross-axis length of the edge scaled
// to a unit step along dim; ties by the smallest s1) gives the answer.
#include <cmath>
#include <cstdio>
#include <utility>

#include "kdtree/kdtree.h"

namespace solx {

namespace {

// Returns whether (best0, best1) improved at the central point Q with its
// outline neighbours P (previous) and N (next).
bool centralVertexTest(const Vec3& P, const Vec3& Q, const Vec3& N, int k, double& best0,
                       double& best1, int verbose, const Trace& trace) {
  if (verbose > 6) trace.print("      Central vertex (%.16g %.16g %.16g)\n", Q.x, Q.y, Q.z);
  int a1 = (k + 1) % 3, a2 = (k + 2) % 3;
  Vec3 dp = P - Q, dn = N - Q;
  double sp = dp[k], sn = dn[k];
  Vec3 e(dp.x / sp, dp.y / sp, dp.z / sp);
  Vec3 f(dn.x / sn, dn.y / sn, dn.z / sn);
  bool improved = false;
  for (int pass = 0; pass < 2; pass++) {
    double s0 = std::hypot(e[a1], e[a2]);
    if (verbose > 6)
      trace.print("        v0 = (%.16g %.16g), v2 = (%.16g %.16g) s0 = %.16g\n", e[a1], e[a2], f[a1], f[a2],
             s0);
    // A pass whose s0 is not a number leaves the vectors unexchanged, so the
    // second pass sees the same vectors and does not count either.
    if (std::isnan(s0)) continue;
    if (s0 >= best0) {
      double g = f[a1] - e[a1], h = f[a2] - e[a2];
      double s1 = std::fabs((-g * e[a1] - h * e[a2]) / (g * e[a2] - h * e[a1]));
      if (std::isnan(s1)) s1 = HUGE_VAL;
      if (verbose > 6) trace.print("        s1 = %.16g\n", s1);
      if (s0 > best0) {
        best0 = s0;
        best1 = s1;
        improved = true;
      } else if (s1 < best1) {
        best1 = s1;
        improved = true;
      }
    }
    std::swap(e, f);
  }
  return improved;
}

// Whole-facet entries are read through the store.
const ConvexPolygon& readEntry(const CSG* csg, const ConvexPolygon* e, ConvexPolygon& scratch) {
  SOLX_CHECK(csg || !isWholeFacet(e));
  return csg ? entryPolygon(*csg, e, scratch) : *e;
}

// kMax: MeshSideMax (looks upwards), else MeshSideMin (looks downwards).
template <bool kMax>
struct MeshSide {
  int32_t dim;
  double eps;
  int32_t verbose;
  const Trace& trace;
  double best = kMax ? -HUGE_VAL : HUGE_VAL;
  bool pos = false;
  bool neg = false;
  bool wall = false;  // a kept piece has normal[dim] == 0
  VectorPreferredSize<int, 6> polys;

  MeshSide(int dim_, double eps_, int verbose_, const Trace& trace_)
      : dim(dim_), eps(eps_), verbose(verbose_), trace(trace_) {}

  // Signed step towards the plane: +eps for Max, -eps for Min.
  double towards() const { return kMax ? eps : -eps; }
  static bool beyond(double v, double t) { return kMax ? v > t : v < t; }

  void add(const ConvexPolygon& p, int i) {
    double extreme = kMax ? p.bbox.max[dim] : p.bbox.min[dim];
    if (beyond(extreme, best + towards())) {
      best = extreme;
      pos = neg = wall = false;
      polys.clear();
    }
    if (!beyond(extreme, best - towards())) return;
    if (p.normal[dim] > 0) pos = true;
    else if (p.normal[dim] < 0) neg = true;
    else wall = true;
    polys.push_back(i);
    if (verbose > 6)
      trace.print(kMax ? "       polygon %d max bbox %g, normal %g\n" : "       polygon %d min bbox %g, normal %g\n",
             i, extreme, p.normal[dim]);
  }

  int get_side(const VectorPreferredSize<ConvexPolygon*, 16>& polygons, const CSG* csg) const {
    if (!pos && !neg && !wall) {
      if (verbose > 3)
        trace.print(kMax ? "    MeshSideMax::get_side: ERROR no pos and neg normals!\n"
                    : "    MeshSideMin::get_side: ERROR no pos and neg normals!\n");
      return -1;
    }
    int result = pos && !neg ? 1 : 0;  // only walls: 0, as for a downward normal
    if (pos && neg) result = complexCase(polygons, csg);
    if (verbose > 4) trace.print("    Return %d\n", result);
    return result;
  }

  int complexCase(const VectorPreferredSize<ConvexPolygon*, 16>& polygons, const CSG* csg) const {
    double c = best - towards();
    if (verbose > 4)
      trace.print(kMax ? "    Complex case, threshold %g examining %zd polygons\n"
                  : "    Complex case, threshold %g, examining %zd polygons\n",
             c, polys.size());
    double best0 = 0, best1 = HUGE_VAL;
    int result = 0;
    ConvexPolygon scratch;
    for (size_t i = 0; i < polys.size(); i++) {
      const ConvexPolygon& p = readEntry(csg, polygons[size_t(polys[i])], scratch);
      if (!beyond(kMax ? p.bbox.max[dim] : p.bbox.min[dim], c)) continue;
      if (p.normal[dim] == 0) continue;  // walls cannot tell the side
      size_t n = p.points.size();
      for (size_t j = 0; j < n; j++) {
        if (!beyond(p.points[j].coords[dim], c)) continue;
        if (verbose > 6)
          trace.print("      Examining polygon %d (F%d) vertex %d normal %g\n", int(i), p.facetNo, int(j),
                 p.normal[dim]);
        const Vec3& P = p.points[(j + n - 1) % n].coords;
        const Vec3& N = p.points[(j + 1) % n].coords;
        if (centralVertexTest(P, p.points[j].coords, N, dim, best0, best1, verbose, trace)) {
          result = p.normal[dim] > 0 ? 1 : 0;
          if (verbose > 6) trace.print("          keep (best %.16g %.16g)\n", best0, best1);
        }
      }
    }
    return result;
  }
};

using MeshSideMax = MeshSide<true>;
using MeshSideMin = MeshSide<false>;

template <class Side>
int meshSide(const VectorPreferredSize<ConvexPolygon*, 16>& polys, int i0, int i1, int dim, double eps,
             int verbose, const Trace& trace, const CSG* csg) {
  Side side(dim, eps, verbose, trace);
  ConvexPolygon scratch;
  for (int i = i0; i < i1; i++) side.add(readEntry(csg, polys[size_t(i)], scratch), i);
  return side.get_side(polys, csg);
}

}  // namespace

int getMeshSideMax(const VectorPreferredSize<ConvexPolygon*, 16>& polys, int i0, int i1, int dim,
                   double eps, int verbose, const Trace& trace, const CSG* csg) {
  if (verbose > 4)
    trace.print("    finding sense of polygons[%d:%d], in dimension %d (upper side), eps = %g\n", i0, i1, dim,
           eps);
  return meshSide<MeshSideMax>(polys, i0, i1, dim, eps, verbose, trace, csg);
}

int getMeshSideMin(const VectorPreferredSize<ConvexPolygon*, 16>& polys, int i0, int i1, int dim,
                   double eps, int verbose, const Trace& trace, const CSG* csg) {
  if (verbose > 4)
    trace.print("    finding sense of polygons[%d:%d], in dimension %d (lower side) eps=%g\n", i0, i1, dim, eps);
  return meshSide<MeshSideMin>(polys, i0, i1, dim, eps, verbose, trace, csg);
}

}  // namespace solx
