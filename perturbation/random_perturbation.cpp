// Random rotation and per-mesh translations, and their revert on the result.
//
// Notation: R, Rinv = rotation and its transpose (row-major 3x3); T[m] = the
// translation of mesh m; a perturbed point is p' = R p + T[m]. A facet plane
// (n, d) was computed from perturbed points, so in input coordinates (before
// the translation) its offset is d - n.T[m] and, rotated back, its normal is
// Rinv n. Primary vertices are input vertices (number < nInputVertices);
// double vertices are an edge (facets E1, E2 of one mesh) crossing a facet X;
// triple vertices the common point of three facets of three meshes.
#include "perturbation/random_perturbation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/check.h"
#include "perturbation/loop_filter.h"
#include "perturbation/opposite_loops.h"
#include "topology/topology.h"

namespace solx {

namespace {

constexpr double kPi = 3.141592653589793;

Vec3 mul(const double* M, const Vec3& p) {
  return {M[0] * p.x + M[1] * p.y + M[2] * p.z, M[3] * p.x + M[4] * p.y + M[5] * p.z,
          M[6] * p.x + M[7] * p.y + M[8] * p.z};
}

void matMul(const double* A, const double* B, double* out) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      out[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

// R = Rx(ax) Ry(ay) Rz(az), multiplied left to right.
void rotationMatrix(double ax, double ay, double az, double* R) {
  double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay);
  double cz = std::cos(az), sz = std::sin(az);
  const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
  const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
  const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
  double RxRy[9];
  matMul(Rx, Ry, RxRy);
  matMul(RxRy, Rz, R);
}

// Translation index of every input vertex: the mesh of the first facet that
// uses it, so that a combined file holding several meshes moves each mesh by
// its own translation, the one the revert uses for its facets. A vertex used
// by no facet falls back to its file's entry in meshVertexEnd.
std::vector<int32_t> vertexTranslationIndex(const CSG& csg, int nvertices) {
  std::vector<int32_t> index(size_t(nvertices), -1);
  for (const Facet& f : csg.facets)
    for (size_t i = 0; i < f.vertexNos.size(); i++) {
      int32_t v = f.vertexNos[i];
      if (v >= 0 && v < nvertices && index[size_t(v)] < 0) index[size_t(v)] = f.meshno;
    }
  int m = 0;
  for (int k = 0; k < nvertices; k++) {
    if (index[size_t(k)] >= 0) continue;
    while (m < int(csg.meshVertexEnd.size()) && k >= csg.meshVertexEnd[size_t(m)]) m++;
    int meshno = m < int(csg.meshVertexEnd.size()) ? m : csg.nmesh;
    SOLX_CHECK(meshno < csg.nmesh);
    index[size_t(k)] = meshno;
  }
  return index;
}

double distance2(const Vec3& a, const Vec3& b) {
  Vec3 e = a - b;
  return dot(e, e);
}

// Distance of p from the line through a and b (from a when they coincide).
double distanceToLine(const Vec3& p, const Vec3& a, const Vec3& b) {
  Vec3 dir = b - a;
  double len = length(dir);
  if (len == 0) return length(p - a);
  return length(cross(p - a, dir)) / len;
}

}  // namespace

// ------------------------------------------------------------------ apply

void RandomPerturbation::apply(CSG& csg, bool planesExist) {
  RandomGenerator& rng = csg.random;
  rng.srand(uint32_t(seed));
  if (rotation) {
    double a1 = rng.draw() * kPi * 2, a2 = rng.draw() * kPi * 2, a3 = rng.draw() * kPi * 2;
    if (csg.verbosity > 1) csg.trace.print("applying a random rotation of angles (%g %g %g) \n", a3, a2, a1);
    rotationMatrix(a3, a2, a1, R);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) Rinv[3 * i + j] = R[3 * j + i];
  }
  translations.clear();
  for (int m = 0; m < csg.nmesh; m++) {
    double u1 = rng.draw(), u2 = rng.draw(), u3 = rng.draw();
    translations.push_back(
        Vec3((u3 - 0.5) * translation, (u2 - 0.5) * translation, (u1 - 0.5) * translation));
  }
  int nv = int(csg.vertices.size());
  std::vector<int32_t> index = vertexTranslationIndex(csg, nv);
  for (int k = 0; k < nv; k++) {
    Vec3& p = csg.vertices[size_t(k)].coords;
    if (rotation) p = mul(R, p);
    p += translations[size_t(index[size_t(k)])];
  }
  if (planesExist)
    for (Facet& f : csg.facets) computeFacetPlane(f, csg.vertices);
}

// ------------------------------------------------------------------ revert

void RandomPerturbation::revertTrTriple(Vertex& v, CSG& csg) {
  Vec3 n[3];
  double b[3];
  for (int i = 0; i < 3; i++) {
    const Facet& f = csg.facets[size_t(v.facetNos[i])];
    n[i] = f.n;
    b[i] = f.d - dot(f.n, translations[size_t(f.meshno)]);
  }
  // Cramer's rule: x = (b0 (n1 x n2) + b1 (n2 x n0) + b2 (n0 x n1)) / det.
  Vec3 c12 = cross(n[1], n[2]), c20 = cross(n[2], n[0]), c01 = cross(n[0], n[1]);
  double det = dot(n[0], c12);
  if (std::fabs(det) < 1e-10)
    csg.errors.add("RandomPerturbation::revertTrTriple: close to singular set of planes");
  v.coords = (c12 * b[0] + c20 * b[1] + c01 * b[2]) * (1 / det);
}

// Rounding slack of the crossing parameter along an edge (fractions of
// the edge's length).
constexpr double kEndSlack = 1e-9;

void RandomPerturbation::revertTrAndRrDouble(Vertex& v, CSG& csg, bool rotateBack) {
  int f0 = v.facetNos[0], f1 = v.facetNos[1], f2 = v.facetNos[2];
  auto meshOf = [&](int f) { return csg.facets[size_t(f)].meshno; };
  int e1, e2, x;
  if (meshOf(f0) == meshOf(f2)) {
    e1 = f0, e2 = f2, x = f1;
  } else if (meshOf(f1) == meshOf(f2)) {
    e1 = f2, e2 = f1, x = f0;
  } else {
    SOLX_CHECK(csg.facets[f0].meshno == csg.facets[f1].meshno);
    e1 = f0, e2 = f1, x = f2;
  }
  const Facet& E1 = csg.facets[size_t(e1)];
  size_t nE1 = E1.vertexNos.size(), i = 0;
  while (i < E1.opposite.size() && E1.opposite[i] != e2) i++;
  if (i == E1.opposite.size() || i >= nE1) {
    csg.errors.add("RandomPerturbation::revert: could not find opposite facet");
    if (rotateBack) v.coords = mul(Rinv, v.coords);
    return;
  }
  // The edge runs from B = vertex i-1 to A = vertex i of E1, both primary
  // vertices already in input coordinates.
  const Vec3& B = csg.vertices[size_t(E1.vertexNos[i == 0 ? nE1 - 1 : i - 1])].coords;
  const Vec3& A = csg.vertices[size_t(E1.vertexNos[i])].coords;
  const Facet& X = csg.facets[size_t(x)];
  double d = X.d - dot(X.n, translations[size_t(X.meshno)]);
  Vec3 n = rotateBack ? mul(Rinv, X.n) : X.n;
  Vec3 e = A - B;
  double G = dot(e, n);
  if (std::fabs(G) < 1e-10)
    csg.errors.add("RandomPerturbation::revertTrAndRrDouble: close to singular set of planes");
  double t = (d - dot(n, B)) / G;
  // The vertex is a point of the edge segment. An edge almost parallel to
  // the crossed plane can put the input crossing beyond an end (the
  // perturbation decided the crossing, not the input geometry): keep it on
  // the segment, at the nearer end. A crossing at an end of the edge (a
  // copy of a mesh crossing its original at a vertex) lands a rounding
  // error beyond it: that is no fault.
  if (!(t >= 0 && t <= 1)) {  // also a NaN from a plane parallel to the edge
    if (!(t >= -kEndSlack && t <= 1 + kEndSlack))
      csg.errors.add("RandomPerturbation::revertTrAndRrDouble: crossing outside of the edge");
    t = t > 1 ? 1 : 0;
  }
  v.coords = B + e * t;
}

namespace {

struct RevertSwitches {
  bool rotateBack, translateBack, merge;
};

// Coincident and collinear vertex removal in the output loops, loop
// compaction and the merge map of coincident vertices. Removed loop entries
// are marked -1 until the facet is compacted.
class LoopMerger {
 public:
  LoopMerger(CSG& csg, double eps) : csg_(csg), eps_(eps), s_(csg.vertices.size()) {
    for (size_t k = 0; k < s_.size(); k++) s_[k] = int32_t(k);
  }

  void run() {
    for (size_t f = 0; f < csg_.facets.size(); f++)
      if (hasNonPrimary(csg_.facets[f])) examineFacet(int(f));
    linkCoincidentVertices();
    resolveMap();
    renumberLoops();
  }

 private:
  CSG& csg_;
  double eps_;
  std::vector<int32_t> s_;  // merge links, always to a smaller number

  const Vec3& pos(int32_t v) const { return csg_.vertices[size_t(v)].coords; }
  int verbosity() const { return csg_.verbosity; }

  bool hasNonPrimary(const Facet& f) const {
    for (size_t i = 0; i < f.result().outputVertexNos.size(); i++)
      if (f.result().outputVertexNos[i] >= csg_.nInputVertices) return true;
    return false;
  }

  void printLoops(const Facet& f) const {
    size_t start = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      csg_.trace.print("[ ");
      for (size_t i = start; i < size_t(f.result().loops[l]); i++)
        csg_.trace.print("%d ", f.result().outputVertexNos[i]);
      csg_.trace.print("] ");
      start = size_t(f.result().loops[l]);
    }
  }

  void examineFacet(int fno) {
    Facet& f = csg_.facets[size_t(fno)];
    if (verbosity() > 3) {
      csg_.trace.print("      Examining facet F%d: %zd loops (%d pos), %zd vertices", fno,
                       f.result().loops.size(), f.result().n_same,
                       f.result().outputVertexNos.size());
      if (verbosity() > 4) printLoops(f);
      csg_.trace.print("\n");
    }
    bool removed = false;
    size_t start = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      size_t end = size_t(f.result().loops[l]);
      removed |= simplifyLoop(f, int(l), start, end);
      start = end;
    }
    if (removed) compact(f);
  }

  // Links the classes of a and b, the smaller root becoming the representative.
  void link(int32_t a, int32_t b) {
    int32_t ra = root(a), rb = root(b);
    if (ra < rb) s_[size_t(rb)] = ra;
    else s_[size_t(ra)] = rb;
  }
  // Representative of k, halving the path on the way (links stay pointing
  // to smaller numbers).
  int32_t root(int32_t k) {
    while (s_[size_t(k)] != k) {
      s_[size_t(k)] = s_[size_t(s_[size_t(k)])];
      k = s_[size_t(k)];
    }
    return k;
  }

  // Returns true when an entry of the loop [start, end) was removed.
  bool simplifyLoop(Facet& f, int loop, size_t start, size_t end) {
    if (end <= start) return false;
    auto& ovn = f.editResult().outputVertexNos;
    int n = int(end - start);
    bool removed = false;
    // Coincident neighbours: the earlier one of the pair leaves the loop.
    size_t prevAt = end - 1;
    for (size_t i = start; i < end; i++) {
      int32_t cur = ovn[i], prev = ovn[prevAt];
      if (cur >= 0 && distance2(pos(prev), pos(cur)) < eps_ * eps_) {
        if (verbosity() > 4) csg_.trace.print("        loop %d: removing vertex %d (same as %d)\n", loop, prev, cur);
        link(prev, cur);
        ovn[prevAt] = -1;
        removed = true;
        if (--n < 3) return true;
      }
      prevAt = i;
    }
    // Collinear vertices: mid leaves the loop when cur lies on line before-mid.
    size_t midAt = previousKept(ovn, end, start), beforeAt = previousKept(ovn, midAt, start);
    for (size_t i = start; i < end; i++) {
      int32_t cur = ovn[i];
      if (cur < 0) continue;
      int32_t mid = ovn[midAt], before = ovn[beforeAt];
      if (distanceToLine(pos(cur), pos(before), pos(mid)) < eps_) {
        if (verbosity() > 4)
          csg_.trace.print("        loop %d: removing vertex %d (aligned with %d %d)\n", loop, mid, before, cur);
        ovn[midAt] = -1;
        removed = true;
        midAt = i;
        if (--n < 3) return true;
      } else {
        beforeAt = midAt;
        midAt = i;
      }
    }
    return removed;
  }

  // Position of the last entry before `at` that is not removed (at >= start).
  template <class List>
  static size_t previousKept(const List& ovn, size_t at, size_t start) {
    size_t l = at;
    do {
      SOLX_CHECK(l > start);
      l--;
    } while (ovn[l] < 0);
    return l;
  }

  // Drops removed entries and loops left with fewer than 3 entries.
  void compact(Facet& f) {
    filterLoops(f, [](auto& ovn, size_t out, size_t begin, size_t end) {
      for (size_t i = begin; i < end; i++)
        if (ovn[i] >= 0) ovn[out++] = ovn[i];
      return out;
    });
    if (verbosity() > 3) {
      csg_.trace.print("        compact -> %zd loops (%d pos), %zd vertices",
                       f.result().loops.size(), f.result().n_same,
                       f.result().outputVertexNos.size());
      if (verbosity() > 4) printLoops(f);
      csg_.trace.print("\n");
    }
  }

  // Vertices of different loops can also land on one point (two meshes with
  // a common vertex, a collapsed sliver between two copies of a surface):
  // merging only neighbours within a loop would leave them as distinct
  // vertices and the result's surface unconnected there. The referenced
  // vertices are sorted by their projection on a fixed direction that no
  // usual input is aligned with; points closer than eps are closer than eps
  // in projection, so a sweep over that order finds every such pair.
  void linkCoincidentVertices() {
    std::vector<char> used(s_.size(), 0);
    for (const Facet& f : csg_.facets)
      for (size_t i = 0; i < f.result().outputVertexNos.size(); i++)
        used[size_t(f.result().outputVertexNos[i])] = 1;
    const Vec3 dir(0.5404367, 0.6129432, 0.5765038);
    std::vector<std::pair<double, int32_t>> order;
    for (size_t k = 0; k < s_.size(); k++) {
      double t = dot(dir, pos(int32_t(k)));
      if (used[k] && std::isfinite(t)) order.push_back({t, int32_t(k)});
    }
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); i++)
      for (size_t j = i + 1; j < order.size() && order[j].first - order[i].first < eps_; j++)
        if (distance2(pos(order[i].second), pos(order[j].second)) < eps_ * eps_)
          link(order[i].second, order[j].second);
  }

  void resolveMap() {
    if (verbosity() > 3) csg_.trace.print("      merging vertices\n");
    int merged = 0;
    for (size_t k = 0; k < s_.size(); k++) {
      if (s_[k] == int32_t(k)) continue;
      int32_t r = root(int32_t(k));
      s_[k] = r;
      merged++;
      if (verbosity() > 4) csg_.trace.print("        %d -> %d\n", int(k), r);
    }
    if (verbosity() > 1) csg_.trace.print("    Merging %d vertices\n", merged);
  }

  void renumberLoops() {
    for (Facet& f : csg_.facets) {
      if (f.result().outputVertexNos.empty()) continue;
      auto& ovn = f.editResult().outputVertexNos;
      for (size_t i = 0; i < ovn.size(); i++) ovn[i] = s_[size_t(ovn[i])];
      if (!f.result().loops.empty()) dropRepeatedVertices(f);
    }
  }

  // Merging vertices of different loops can make two neighbours of a loop
  // the same vertex, and can fold a sliver into a spike a -> b -> a (a thin
  // piece of facet between two copies of a surface collapses onto its
  // border): the repeat and the spike are dropped (a spike's two edges are
  // each other's reverse and bound nothing), and so is a loop left with
  // fewer than 3 vertices.
  static void dropRepeatedVertices(Facet& f) {
    filterLoops(f, [](auto& ovn, size_t out, size_t begin, size_t end) {
      const size_t loopStart = out;
      for (size_t i = begin; i < end; i++) {
        int32_t v = ovn[i];
        if (out > loopStart && ovn[out - 1] == v) continue;
        if (out - loopStart >= 2 && ovn[out - 2] == v) {
          out--;  // back to v: the tip leaves, v is already the last entry
          continue;
        }
        ovn[out++] = v;
      }
      return closeCyclically(ovn, loopStart, out);
    });
  }

  // The loop is cyclic: its last vertex is also a neighbour of its first,
  // so repeats and spikes can straddle its ends. Returns the new end.
  template <class List>
  static size_t closeCyclically(List& ovn, size_t start, size_t out) {
    while (out - start >= 2) {
      if (ovn[out - 1] == ovn[start]) {
        out--;
      } else if (out - start >= 3 && ovn[out - 2] == ovn[start]) {
        out--;  // spike tip at the end
      } else if (out - start >= 3 && ovn[out - 1] == ovn[start + 1]) {
        for (size_t i = start; i + 1 < out; i++) ovn[i] = ovn[i + 1];  // spike tip at the start
        out--;
      } else {
        break;
      }
    }
    return out;
  }
};

}  // namespace

void RandomPerturbation::revert(CSG& csg, int flags) {
  RevertSwitches sw;
  sw.rotateBack = (flags & 1) && rotation;
  sw.translateBack = (flags & 2) && !(translation == 0);  // NaN counts as non-zero
  sw.merge = (flags & 4) && merge_eps > 0;
  int v = csg.verbosity;
  if (sw.rotateBack || sw.translateBack) {
    int nInput = csg.nInputVertices, nv = int(csg.vertices.size());
    if (v > 2) csg.trace.print("    reverting perturbation on %d primary vertices\n", nInput);
    std::vector<int32_t> index = vertexTranslationIndex(csg, nInput);
    for (int k = 0; k < nInput; k++) {
      Vec3& p = csg.vertices[size_t(k)].coords;
      if (sw.translateBack) p -= translations[size_t(index[size_t(k)])];
      if (sw.rotateBack) p = mul(Rinv, p);
    }
    if (v > 2) csg.trace.print("    reverting perturbation on %d double & triple vertices\n", nv - nInput);
    for (int k = nInput; k < nv; k++) {
      Vertex& vx = csg.vertices[size_t(k)];
      if (!sw.translateBack) {
        if (sw.rotateBack) vx.coords = mul(Rinv, vx.coords);
        continue;
      }
      int kind = csg.nmesh - vx.meshpos.nKnown();
      if (kind == 3) {
        revertTrTriple(vx, csg);
        if (sw.rotateBack) vx.coords = mul(Rinv, vx.coords);
      } else {
        SOLX_CHECK(kind == 2 && "should have either double or triple vertices in output");
        revertTrAndRrDouble(vx, csg, sw.rotateBack);
      }
    }
  }
  if (sw.merge) {
    LoopMerger(csg, merge_eps).run();
    // Only merged vertices make the two copies of a common surface name
    // the same vertices.
    int pairs = cancelOppositeLoops(csg);
    if (v > 1) csg.trace.print("    Cancelling %d pairs of opposite loops\n", pairs);
  }
}

}  // namespace solx
