#include "load/mesh_copies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/CSG.h"
#include "core/mix_bits.h"

namespace solx {

namespace {

// A facet is the cyclic sequence of its vertices' coordinates. Hashes and
// comparisons read coordinates, never vertex numbers, so that two files of
// one mesh with their vertices listed in another order still match.

uint64_t bitsOf(double d) {
  d += 0.0;  // -0 and +0 are the same coordinate
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

uint64_t pointHash(const Vec3& p) {
  return mixBits(bitsOf(p.x) ^ mixBits(bitsOf(p.y) ^ mixBits(bitsOf(p.z))));
}

// Sum over the facet's directed edges: the same for every rotation of the
// index list, different for the reversed one.
uint64_t facetHash(const CSG& csg, const Facet& f) {
  const size_t n = f.vertexNos.size();
  uint64_t h = n;
  for (size_t i = 0; i < n; i++) {
    uint64_t a = pointHash(csg.vertices[size_t(f.vertexNos[i])].coords);
    uint64_t b = pointHash(csg.vertices[size_t(f.vertexNos[(i + 1) % n])].coords);
    h += mixBits(a * 0x9e3779b97f4a7c15ULL + (b << 17 | b >> 47));
  }
  return mixBits(h);
}

int comparePoints(const Vec3& a, const Vec3& b) {
  if (a.x != b.x) return a.x < b.x ? -1 : 1;
  if (a.y != b.y) return a.y < b.y ? -1 : 1;
  if (a.z != b.z) return a.z < b.z ? -1 : 1;
  return 0;
}

// A facet read from the rotation that makes its coordinate sequence
// smallest, so that rotated index lists compare equal.
struct CanonicalFacet {
  int32_t fno;
  int32_t start;
};

const Vec3& pointAt(const CSG& csg, const Facet& f, size_t i) {
  return csg.vertices[size_t(f.vertexNos[i % f.vertexNos.size()])].coords;
}

// Least rotation of a cyclic sequence in linear time (two candidates race;
// the one found larger at offset k jumps past it), so that a facet of many
// equal points costs no more than any other.
int32_t leastRotation(const CSG& csg, const Facet& f) {
  const size_t n = f.vertexNos.size();
  size_t i = 0, j = 1, k = 0;
  while (i < n && j < n && k < n) {
    int c = comparePoints(pointAt(csg, f, i + k), pointAt(csg, f, j + k));
    if (c == 0) {
      k++;
      continue;
    }
    if (c > 0)
      i += k + 1;
    else
      j += k + 1;
    if (i == j) j++;
    k = 0;
  }
  return int32_t(std::min(i, j));
}

int compareFacets(const CSG& csg, const CanonicalFacet& a, const CanonicalFacet& b) {
  const Facet& fa = csg.facets[size_t(a.fno)];
  const Facet& fb = csg.facets[size_t(b.fno)];
  const size_t n = fa.vertexNos.size();
  if (n != fb.vertexNos.size()) return n < fb.vertexNos.size() ? -1 : 1;
  for (size_t i = 0; i < n; i++) {
    int c =
        comparePoints(pointAt(csg, fa, size_t(a.start) + i), pointAt(csg, fb, size_t(b.start) + i));
    if (c != 0) return c;
  }
  return 0;
}

struct MeshSummary {
  std::vector<int32_t> facetNos;
  size_t nrefs = 0;
  bool finite = true;
  bool boxed = false;
  Vec3 lo, hi;  // box of the referenced points, when boxed
  uint64_t hash = 0;
  std::vector<CanonicalFacet> sorted;  // filled only for candidates
};

std::vector<MeshSummary> summarize(const CSG& csg) {
  std::vector<MeshSummary> meshes(size_t(csg.nmesh));
  for (size_t f = 0; f < csg.facets.size(); f++) {
    const Facet& facet = csg.facets[f];
    MeshSummary& m = meshes[size_t(facet.meshno)];
    m.facetNos.push_back(int32_t(f));
    m.nrefs += facet.vertexNos.size();
  }
  return meshes;
}

bool sameCounts(const MeshSummary& a, const MeshSummary& b) {
  return a.facetNos.size() == b.facetNos.size() && a.nrefs == b.nrefs;
}

// The box of a mesh's referenced points: copies have equal boxes, and
// comparing them is much cheaper than hashing every facet, so meshes made
// from one template at other places (spheres in a crowd) stop here.
void boxPoints(const CSG& csg, MeshSummary& m) {
  Vec3 lo(kHuge, kHuge, kHuge), hi(-kHuge, -kHuge, -kHuge);
  for (int32_t fno : m.facetNos) {
    const Facet& f = csg.facets[size_t(fno)];
    for (size_t i = 0; i < f.vertexNos.size(); i++) {
      const Vec3& p = csg.vertices[size_t(f.vertexNos[i])].coords;
      extendBounds(lo, hi, p);
    }
  }
  m.lo = lo;
  m.hi = hi;
  m.boxed = true;
}

// Compared with ==, so +0 and -0 agree as they do in the hashes. NaN
// coordinates are left out of a box; such meshes fail the finiteness test.
bool sameBox(const MeshSummary& a, const MeshSummary& b) {
  return a.lo.x == b.lo.x && a.lo.y == b.lo.y && a.lo.z == b.lo.z && a.hi.x == b.hi.x &&
         a.hi.y == b.hi.y && a.hi.z == b.hi.z;
}

bool hasTwin(const CSG& csg, std::vector<MeshSummary>& meshes, size_t a) {
  bool twin = false;
  for (size_t b = 0; b < meshes.size(); b++) {
    if (b == a || !sameCounts(meshes[a], meshes[b])) continue;
    if (!meshes[a].boxed) boxPoints(csg, meshes[a]);
    if (!meshes[b].boxed) boxPoints(csg, meshes[b]);
    twin = twin || sameBox(meshes[a], meshes[b]);
  }
  return twin;
}

// Hashes only the meshes that share their facet and reference counts and
// their box with another one: in ordinary runs that is none, and the search
// costs a pass over the facet table.
void hashCandidates(const CSG& csg, std::vector<MeshSummary>& meshes) {
  for (size_t a = 0; a < meshes.size(); a++) {
    MeshSummary& m = meshes[a];
    if (m.facetNos.empty() || !hasTwin(csg, meshes, a)) continue;
    for (int32_t fno : m.facetNos) {
      const Facet& f = csg.facets[size_t(fno)];
      for (size_t i = 0; i < f.vertexNos.size(); i++) {
        const Vec3& p = csg.vertices[size_t(f.vertexNos[i])].coords;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) m.finite = false;
      }
      m.hash += facetHash(csg, f);
    }
  }
}

void sortFacets(const CSG& csg, MeshSummary& m) {
  if (!m.sorted.empty()) return;
  m.sorted.reserve(m.facetNos.size());
  for (int32_t fno : m.facetNos)
    m.sorted.push_back({fno, leastRotation(csg, csg.facets[size_t(fno)])});
  std::sort(m.sorted.begin(), m.sorted.end(),
            [&](const CanonicalFacet& a, const CanonicalFacet& b) {
              return compareFacets(csg, a, b) < 0;
            });
}

bool sameFacets(const CSG& csg, MeshSummary& a, MeshSummary& b) {
  if (!sameCounts(a, b) || !a.boxed || !b.boxed || !sameBox(a, b) || a.hash != b.hash) return false;
  if (a.facetNos.empty() || !a.finite || !b.finite) return false;
  sortFacets(csg, a);
  sortFacets(csg, b);
  for (size_t i = 0; i < a.sorted.size(); i++)
    if (compareFacets(csg, a.sorted[i], b.sorted[i]) != 0) return false;
  return true;
}

}  // namespace

int32_t findMeshCopies(CSG& csg) {
  csg.meshCopyOf.resize(size_t(csg.nmesh));
  for (int32_t m = 0; m < csg.nmesh; m++) csg.meshCopyOf[size_t(m)] = m;
  if (csg.nmesh < 2) return 0;
  std::vector<MeshSummary> meshes = summarize(csg);
  hashCandidates(csg, meshes);
  int32_t ncopies = 0;
  for (size_t m = 1; m < meshes.size(); m++) {
    for (size_t r = 0; r < m; r++) {
      if (csg.meshCopyOf[r] != int32_t(r) || !sameFacets(csg, meshes[r], meshes[m])) continue;
      csg.meshCopyOf[m] = int32_t(r);
      ncopies++;
      break;
    }
  }
  return ncopies;
}

}  // namespace solx
