// Surface adjacency after loading: facet planes, the fan of facets around
// each input vertex, and each facet's neighbour across each edge.
//
// Key: at vertex v, a corner is one facet F that lists v; `prev`/`next` are
// the vertices before/after v in F. Corner i links to corner j ("i.to = j")
// when j.next == i.prev: F_j lies across F_i's edge (prev -> v), i.e. the
// facet after F_i counter-clockwise around v seen from outside. A closed fan
// has as many links as corners, an open fan (v on a border) one fewer.
#include "topology/topology.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/clock.h"

namespace solx {

namespace {

struct Corner {
  int32_t facet;
  int32_t index;
  int32_t prev;
  int32_t next;
  int32_t from;
  int32_t to;
};

using Corners = VectorPreferredSize<Corner, 6>;

const char* const kNaNNormal = "CSG::afterLoad: normal is NaN (0-surface facet?)";
const char* const kDisjoint = "reorderFacetsInVertex: several disjoint polygons";
const char* const kInconsistent = "reorderFacetsInVertex: inconsistent corners around vertex";
const char* const kRepeatedFan =
    "reorderFacetsInVertex: several closed fans meet at vertex (walk repeats a corner)";
const char* const kNoOpposite = "edgeDirection: could not find opposite direction";

Corner makeCorner(int v, int fno, const Facet& F) {
  const int k = int(F.vertexNos.size());
  Corner c{fno, -1, -1, -1, -1, -1};
  for (int i = 0; i < k; i++) {
    if (F.vertexNos[i] == v) {
      c.index = i;
      c.prev = F.vertexNos[i == 0 ? k - 1 : i - 1];
      c.next = F.vertexNos[i + 1 == k ? 0 : i + 1];
      break;
    }
  }
  SOLX_CHECK(c.prev >= 0);
  return c;
}

void link(Corners& corners, int i, int j, int w, const Trace& trace) {
  corners[i].to = j;
  corners[j].from = i;
  if (w > 4) trace.print("      link F%d -> F%d\n", corners[i].facet, corners[j].facet);
}

// Links every corner i to the first corner j (lowest j) across its incoming
// edge, j.next == i.prev; returns the number of links. Pairwise for the
// usual few corners; through a sorted table for many, so that a vertex
// shared by a huge number of facets costs n log n, not n^2.
int linkCorners(Corners& corners, int w, const Trace& trace) {
  const int nf = int(corners.size());
  int links = 0;
  if (nf <= 32) {
    for (int i = 0; i < nf; i++) {
      for (int j = 0; j < nf; j++) {
        if (corners[j].next != corners[i].prev) continue;
        link(corners, i, j, w, trace);
        links++;
        break;
      }
    }
    return links;
  }
  std::vector<std::pair<int32_t, int32_t>> byNext(static_cast<size_t>(nf));  // (next, j), sorted
  for (int j = 0; j < nf; j++) byNext[size_t(j)] = {corners[j].next, j};
  std::sort(byNext.begin(), byNext.end());
  for (int i = 0; i < nf; i++) {
    const int32_t prev = corners[i].prev;
    auto it = std::lower_bound(byNext.begin(), byNext.end(), std::make_pair(prev, INT32_MIN));
    if (it == byNext.end() || it->first != prev) continue;
    link(corners, i, it->second, w, trace);
    links++;
  }
  return links;
}

// Whether following `to` from start comes back to a corner already visited
// before every corner was seen (two closed fans sharing the vertex, or an
// edge used by more than two facets).
bool walkRepeatsCorner(const Corners& corners, int start) {
  const int nf = int(corners.size());
  VectorPreferredSize<uint8_t, 16> seen;
  seen.resize(nf, 0);
  for (int j = 0, e = start; j < nf && e >= 0; j++, e = corners[e].to) {
    if (seen[e]) return true;
    seen[e] = 1;
  }
  return false;
}

}  // namespace

void reorderFacetsInVertex(int v, Vertex& vertex, std::vector<Facet>& facets, CSG& csg) {
  const int nf = int(vertex.facetNos.size());
  if (nf < 2) return;
  const int w = csg.verbosity;

  Corners corners;
  for (int i = 0; i < nf; i++) {
    const int fno = vertex.facetNos[i];
    const Corner c = makeCorner(v, fno, facets[fno]);
    if (w > 4) csg.trace.print("      F%d (V%d at index %d): prev %d next %d\n", fno, v, c.index, c.prev, c.next);
    corners.push_back(c);
  }
  if (w > 3) csg.trace.print("    linking %d corners\n", nf);
  const int links = linkCorners(corners, w, csg.trace);
  if (w > 3) csg.trace.print("    %d/%d corners have links\n", links, nf);

  int start = 0;
  if (links == nf - 1) {
    while (start < nf && corners[start].from != -1) start++;
    SOLX_CHECK(start < nf);
  } else if (links < nf - 1) {
    csg.errors.add(kDisjoint);
    return;
  }
  // A walk that comes back early would repeat a fan in facetNos and miss the
  // other fans; such a vertex is left like one with disjoint polygons.
  if (walkRepeatsCorner(corners, start)) {
    csg.errors.add(kRepeatedFan);
    return;
  }

  for (int j = 0, e = start; j < nf; j++) {
    const Corner& ce = corners[e];
    vertex.facetNos[j] = ce.facet;
    const int f = ce.to;
    if (f == -1) {
      if (j != nf - 1) csg.errors.add(kInconsistent);
      break;
    }
    const Corner& cf = corners[f];
    Facet& G = facets[cf.facet];
    facets[ce.facet].opposite[ce.index] = cf.facet;
    G.opposite[(cf.index + 1) % int(G.vertexNos.size())] = ce.facet;
    e = f;
  }
}

void CSG::afterLoad() {
  const int v = verbosity;
  const int nv = int(vertices.size());
  nInputVertices = nv;
  const double t0 = getMilliseconds();
  if (v > 2) trace.print("  afterLoad: set face normals and register vertex->face refs\n");
  for (size_t fno = 0; fno < facets.size(); fno++) {
    Facet& F = facets[fno];
    const int k = int(F.vertexNos.size());
    for (int j = 0; j < k; j++) SOLX_CHECK(F.vertexNos[j] >= 0 && F.vertexNos[j] < nv);
    computeFacetPlane(F, vertices);
    if (!std::isfinite(F.d)) errors.add(kNaNNormal);
    for (int j = 0; j < k; j++) vertices[F.vertexNos[j]].facetNos.push_back(int32_t(fno));
    F.opposite.resize(k, -1);
  }
  const double t1 = getMilliseconds();
  if (v > 2) trace.print("    reorder facet references in vertices & fill in opposite facets\n");
  for (int i = 0; i < nv; i++) {
    if (v > 3) trace.print("    reordering V%d\n", i);
    reorderFacetsInVertex(i, vertices[i], facets, *this);
  }
  const double t2 = getMilliseconds();
  if (v > 2) trace.print("    times %.3f ms + %.3f ms\n", t1 - t0, t2 - t1);
}

Vec3 edgeDirection(CSG& csg, int F, int G) {
  const Facet& f = csg.facets[F];
  const Facet& g = csg.facets[G];
  if (f.meshno != g.meshno) return cross(g.n, f.n);
  const int k = int(f.opposite.size());
  for (int i = 0; i < k; i++) {
    if (f.opposite[i] != G) continue;
    const Vec3& to = csg.vertices[f.vertexNos[i]].coords;
    const Vec3& from = csg.vertices[f.vertexNos[i == 0 ? k - 1 : i - 1]].coords;
    return to - from;
  }
  csg.errors.add(kNoOpposite);
  return Vec3(0, 0, 0);
}

}  // namespace solx
