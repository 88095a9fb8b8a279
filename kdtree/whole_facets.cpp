// Whole-facet entries of the node lists: reading them through the facet and
// its vertices, and turning them into polygon records.
#include <sys/mman.h>

#include "core/parallel.h"
#include "kdtree/kdtree.h"

namespace solx {

size_t entryPointCount(const CSG& csg, const ConvexPolygon* e) {
  return isWholeFacet(e) ? csg.facets[size_t(wholeFacetNo(e))].vertexNos.size() : e->points.size();
}

// Same comparisons as ConvexPolygon::computeBBox over the same points, so the
// box is bit-identical to the root polygon's.
Box facetBoxFromVertices(const CSG& csg, int32_t fno) {
  const Facet& f = csg.facets[size_t(fno)];
  Vec3 lo(kHuge, kHuge, kHuge), hi(-kHuge, -kHuge, -kHuge);
  for (size_t i = 0; i < f.vertexNos.size(); i++) {
    const Vec3& p = csg.vertices[size_t(f.vertexNos[i])].coords;
    extendBounds(lo, hi, p);
  }
  Box b;
  b.min = lo;
  b.max = hi;
  return b;
}

namespace {

// The box of the vertices' finite coordinates, axis by axis: it holds every
// facet bound the box table can keep (an infinite one it could not anyway).
Box finiteVertexFrame(const CSG& csg) {
  Box frame;
  for (const Vertex& v : csg.vertices)
    for (int k = 0; k < 3; k++) {
      const double c = v.coords[k];
      if (!std::isfinite(c)) continue;
      if (c < frame.min[k]) frame.min[k] = c;
      if (c > frame.max[k]) frame.max[k] = c;
    }
  return frame;
}

}  // namespace

// Fresh pages are costly here (a fault per 4 KiB): like the polygon pool,
// the table asks for huge pages before its first touch.
void makeFacetBoxTable(CSG& csg, bool populateOnThreads) {
  csg.facetBoxGrid = BoxGrid(finiteVertexFrame(csg));
  std::vector<GridBox>& t = csg.facetBoxes;
  t.clear();
  t.reserve(csg.facets.size());
  const uintptr_t page = 4096, huge = uintptr_t(2) << 20;
  uintptr_t b = (reinterpret_cast<uintptr_t>(t.data()) + page - 1) & ~(page - 1);
  uintptr_t e = (reinterpret_cast<uintptr_t>(t.data() + t.capacity())) & ~(page - 1);
  if (e > b && e - b >= huge) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  if (populateOnThreads) populateInParallel(t.data(), csg.facets.size() * sizeof(GridBox));
  t.resize(csg.facets.size());
}

const ConvexPolygon& entryPolygon(const CSG& csg, const ConvexPolygon* e, ConvexPolygon& scratch) {
  if (!isWholeFacet(e)) return *e;
  scratch.initFromFacet(csg, wholeFacetNo(e));
  return scratch;
}

void makePolygons(CSG& csg, Node& node, size_t i0, size_t i1) {
  auto& polys = node.polygons;
  if (i1 > polys.size()) i1 = polys.size();
  MemoryPool& pool = csg.polygons();
  for (size_t i = i0; i < i1; i++) {
    ConvexPolygon* e = polys[i];
    if (!e || !isWholeFacet(e)) continue;
    ConvexPolygon* p = newPolygon(pool);
    p->initFromFacet(csg, wholeFacetNo(e));
    polys[i] = p;
  }
}

}  // namespace solx
