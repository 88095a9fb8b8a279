// Diagnostic files: the vertices file, the triplet mesh file and the
// PostScript picture of one facet. A vertex with fewer than three facets
// (an input vertex on the border of an open mesh) shows -1 for each
// missing facet.
#include <cmath>
#include <climits>
#include <cstdio>

#include "core/Failure.h"
#include "core/OutputFile.h"
#include "core/check.h"
#include "output/output.h"

namespace solx {

namespace {

int facetOrMissing(const Vertex& v, size_t i) { return i < v.facetNos.size() ? v.facetNos[i] : -1; }

// Plane basis of the picture: u the longest of three vectors orthogonal to
// n (the first one on ties), w = n x u.
void pictureBasis(const Vec3& n, Vec3& u, Vec3& w) {
  const Vec3 candidates[3] = {{-n.y, n.x, 0}, {0, -n.z, n.y}, {n.z, 0, -n.x}};
  int best = 0;
  double bestLength = length(candidates[0]);
  for (int i = 1; i < 3; i++) {
    double l = length(candidates[i]);
    if (l > bestLength) {
      best = i;
      bestLength = l;
    }
  }
  const Vec3& c = candidates[best];
  u = Vec3(c.x / bestLength, c.y / bestLength, c.z / bestLength);
  w = cross(n, u);
}

// trunc(x) + margin as an int; values outside int's range (a facet tiny
// compared with its distance to the origin) are clamped, not overflowed.
int boundingBoxCoord(double x, int margin) {
  double t = std::trunc(x) + margin;
  if (std::isnan(t)) return 0;
  if (t <= double(INT_MIN)) return INT_MIN;
  if (t >= double(INT_MAX)) return INT_MAX;
  return int(t);
}

struct Picture {
  Vec3 u, w;
  double scale = 1;
  double x(const Vec3& p) const { return scale * dot(u, p); }
  double y(const Vec3& p) const { return scale * dot(w, p); }
};

void writeEPSHeader(FILE* f, const CSG& csg, const Facet& facet, Picture& pic) {
  double minX = kHuge, maxX = -kHuge, minY = kHuge, maxY = -kHuge;
  for (size_t i = 0; i < facet.vertexNos.size(); i++) {
    const Vec3& p = csg.vertices[size_t(facet.vertexNos[i])].coords;
    double X = dot(pic.u, p), Y = dot(pic.w, p);
    minX = std::fmin(minX, X);
    maxX = std::fmax(maxX, X);
    minY = std::fmin(minY, Y);
    maxY = std::fmax(maxY, Y);
  }
  double width = maxX - minX, height = maxY - minY;
  pic.scale = 1500 / (width >= height ? width : height);
  double s = pic.scale;
  fprintf(f, "%%!PS-Adobe-3.0\n%%%%BoundingBox: %d %d %d %d\n", boundingBoxCoord(s * minX, -30),
          boundingBoxCoord(s * minY, -30), boundingBoxCoord(s * maxX, 30),
          boundingBoxCoord(s * maxY, 30));
}

}  // namespace

void writeVertices(const CSG& csg, const char* path) {
  OutputFile out(path);
  FILE* f = out.get();
  for (const Vertex& v : csg.vertices) {
    if (v.state == Vertex::Undecided || v.state == Vertex::NotKept) continue;
    fprintf(f, "%d %d %d      %g %g %g   %d\n", facetOrMissing(v, 0), facetOrMissing(v, 1),
            facetOrMissing(v, 2), v.coords.x, v.coords.y, v.coords.z, v.state);
  }
  out.commit();
}

void writeTrimesh(const CSG& csg, const char* path) {
  OutputFile out(path);
  FILE* f = out.get();
  for (const Facet& facet : csg.facets) {
    int p = 0;
    for (size_t k = 0; k < facet.result().loops.size(); k++) {
      int e = facet.result().loops[k];
      for (int j = p; j < e; j++) {
        const Vertex& v = csg.vertices[size_t(facet.result().outputVertexNos[j])];
        size_t nf = v.facetNos.size();
        for (size_t i = 0; i < nf; i++) fprintf(f, "%d%s", v.facetNos[i], i + 1 < nf ? "," : " ");
      }
      fprintf(f, "\n");
      p = e;
    }
  }
  out.commit();
}

void installDiagnosticHooks(CSG& csg) { csg.hooks.saveFacet = saveFacetEPS; }

void saveFacetEPS(const CSG& csg, const char* path, int fno, const int32_t* vertexNos, int n) {
  SOLX_CHECK(fno >= 0 && size_t(fno) < csg.facets.size());
  csg.trace.print("saving facet %d to %s\n", fno, path);
  OutputFile out(path);
  FILE* f = out.get();
  const Facet& facet = csg.facets[size_t(fno)];
  Picture pic;
  pictureBasis(facet.n, pic.u, pic.w);
  writeEPSHeader(f, csg, facet, pic);
  fprintf(f, "/Helvetica findfont 12 scalefont setfont\n");
  fprintf(f, "1 0 0 setrgbcolor\n");
  for (size_t i = 0; i < facet.vertexNos.size(); i++) {
    const Vec3& p = csg.vertices[size_t(facet.vertexNos[i])].coords;
    fprintf(f, "%g %g %s\n", pic.x(p), pic.y(p), i == 0 ? "moveto" : "lineto");
  }
  fprintf(f, "closepath stroke\n");
  fprintf(f, "0 setgray\n");
  for (size_t i = 0; i < facet.vertexNos.size(); i++) {
    const Vec3& p = csg.vertices[size_t(facet.vertexNos[i])].coords;
    fprintf(f, "%g %g moveto (%d) show\n", pic.x(p), pic.y(p), facet.vertexNos[i]);
  }
  for (int i = 0; i < n; i++) {
    const Vertex& v = csg.vertices[size_t(vertexNos[i])];
    double X = pic.x(v.coords), Y = pic.y(v.coords);
    fprintf(f, "%g %g 2 copy moveto 2 0 360 arc stroke\n", X, Y);
    fprintf(f, "%g %g moveto (%d/%d,%d,%d) show\n", X, Y, vertexNos[i], facetOrMissing(v, 0),
            facetOrMissing(v, 1), facetOrMissing(v, 2));
  }
  out.commit();
}

}  // namespace solx
