// The result file: OFF with one colour per loop (also for any extension
// other than those below), OBJ with one "f" line per loop, binary STL of
// the loops' triangles, binary little-endian PLY with double coordinates and
// a mesh number and colour per loop.
//
// Output can hold millions of numbers, so lines are formatted into a large
// buffer: coordinates with std::to_chars, which produces exactly the text of
// printf's "%.<precision>g", integers by hand, and the few distinct colour
// suffixes once per file with "%g".
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/OutputFile.h"
#include "core/check.h"
#include "facets/PolygonTesselator.h"
#include "output/output.h"

namespace solx {

namespace {

class BufferedWriter {
 public:
  explicit BufferedWriter(FILE* f) : f_(f), buf_(size_t(1) << 20) {}
  ~BufferedWriter() { flush(); }

  // Room for at least k more characters.
  void reserve(size_t k) {
    if (pos_ + k > buf_.size()) flush();
  }
  void putText(const char* s, size_t len) {
    if (len > buf_.size()) {
      flush();
      std::fwrite(s, 1, len, f_);
      return;
    }
    reserve(len);
    std::memcpy(buf_.data() + pos_, s, len);
    pos_ += len;
  }
  void putChar(char c) {
    reserve(1);
    buf_[pos_++] = c;
  }
  // Takes back the last character put (still in the buffer).
  void unputChar() { pos_--; }
  // "%d " for any int.
  void putIntSpace(int v) {
    reserve(16);
    char* p = buf_.data() + pos_;
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    if (v < 0) *p++ = '-';
    char tmp[12];
    int k = 0;
    do {
      tmp[k++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    while (k) *p++ = tmp[--k];
    *p++ = ' ';
    pos_ = size_t(p - buf_.data());
  }
  // "x y z\n", each coordinate as putDouble writes it: a vertex line.
  void putPointLine(const Vec3& c, int precision) {
    putDouble(c.x, precision);
    putChar(' ');
    putDouble(c.y, precision);
    putChar(' ');
    putDouble(c.z, precision);
    putChar('\n');
  }
  // "%.<precision>g".
  void putDouble(double x, int precision) {
    reserve(40);
    char* p = buf_.data() + pos_;
    if (std::isfinite(x)) {
      p = std::to_chars(p, buf_.data() + buf_.size(), x, std::chars_format::general, precision).ptr;
    } else {
      p += std::snprintf(p, 40, "%.*g", precision, x);
    }
    pos_ = size_t(p - buf_.data());
  }
  // Raw little-endian bytes of a value.
  template <class T>
  void putLE(T v) {
    reserve(sizeof v);
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) std::reverse(b, b + sizeof v);
    std::memcpy(buf_.data() + pos_, b, sizeof v);
    pos_ += sizeof v;
  }
  void flush() {
    if (pos_) std::fwrite(buf_.data(), 1, pos_, f_);
    pos_ = 0;
  }

 private:
  FILE* f_;
  std::vector<char> buf_;
  size_t pos_ = 0;
};

// " R G B\n" after the vertex numbers: "%g %g %g" with red scaled by 0.999999.
std::string colourSuffix(const float* rgb) {
  char s[96];
  std::snprintf(s, sizeof s, "%g %g %g\n", double(rgb[0]) * 0.999999, double(rgb[1]), double(rgb[2]));
  return s;
}

struct VertexCounts {
  int written = 0, primary = 0, dbl = 0, triple = 0;
};

// New numbers of the vertices used by some loop, dense in increasing vertex
// number; -1 for the others.
std::vector<int32_t> numberUsedVertices(const CSG& csg, VertexCounts& counts) {
  std::vector<int32_t> newNo(csg.vertices.size(), -1);
  for (const Facet& f : csg.facets)
    for (size_t k = 0; k < f.result().outputVertexNos.size(); k++)
      newNo[size_t(f.result().outputVertexNos[k])] = 0;
  for (size_t v = 0; v < newNo.size(); v++) {
    if (newNo[v] < 0) continue;
    newNo[v] = counts.written++;
    if (int64_t(v) < csg.nInputVertices) {
      counts.primary++;
      continue;
    }
    int unknown = csg.nmesh - csg.vertices[v].meshpos.nKnown();
    if (unknown == 2)
      counts.dbl++;
    else if (unknown == 3)
      counts.triple++;
    else
      SOLX_CHECK(!"cannot determine vertex order");
  }
  return newNo;
}

// Checked before the file is opened, so that a failed check leaves no
// temporary file behind.
int countValidLoops(const CSG& csg) {
  size_t n = 0;
  for (const Facet& f : csg.facets) {
    n += f.result().loops.size();
    int32_t p = 0;
    for (size_t l = 0; l < f.result().loops.size(); l++) {
      SOLX_CHECK(f.result().loops[l] >= p);
      p = f.result().loops[l];
    }
    SOLX_CHECK(size_t(p) <= f.result().outputVertexNos.size());
    for (size_t k = 0; k < f.result().outputVertexNos.size(); k++)
      SOLX_CHECK(f.result().outputVertexNos[k] >= 0 &&
                 size_t(f.result().outputVertexNos[k]) < csg.vertices.size());
  }
  return int(n);
}

}  // namespace

void writeResultOFF(CSG& csg, const char* path, bool keepAllVertices, const float* border,
                    int precision) {
  int nloops = countValidLoops(csg);
  VertexCounts counts;
  std::vector<int32_t> newNo;
  if (keepAllVertices)
    counts.written = int(csg.vertices.size());
  else
    newNo = numberUsedVertices(csg, counts);

  std::string meshColour[6];
  for (int m = 0; m < 6; m++) meshColour[m] = colourSuffix(meshColors[m]);
  std::string borderColour = border ? colourSuffix(border) : std::string();

  int primaryLoops = 0;
  OutputFile file(path);
  {
    BufferedWriter w(file.get());
    char header[64];
    int len = std::snprintf(header, sizeof header, "OFF\n%d %d %d\n", counts.written, nloops, 0);
    w.putText(header, size_t(len));
    for (size_t v = 0; v < csg.vertices.size(); v++) {
      if (!keepAllVertices && newNo[v] < 0) continue;
      w.putPointLine(csg.vertices[v].coords, precision);
    }
    for (const Facet& f : csg.facets) {
      const std::string& own = meshColour[f.meshno % 6];
      size_t p = 0;
      for (size_t l = 0; l < f.result().loops.size(); l++) {
        size_t e = size_t(f.result().loops[l]);
        w.putIntSpace(int(e - p));
        bool allInput = true;
        for (; p < e; p++) {
          int32_t v = f.result().outputVertexNos[p];
          allInput = allInput && v < csg.nInputVertices;
          w.putIntSpace(keepAllVertices ? v : newNo[size_t(v)]);
        }
        primaryLoops += allInput;
        const std::string& colour = (border && !allInput) ? borderColour : own;
        w.putText(colour.data(), colour.size());
      }
    }
  }
  file.commit();

  if (csg.verbosity > 1)
    csg.trace.print("  %d vertices (%d primary, %d double, %d triple), %d facets (%d primary)\n",
           counts.written, counts.primary, counts.dbl, counts.triple, nloops, primaryLoops);
}

namespace {

// What the OBJ and PLY writers share with the OFF layout: the written
// vertices and their new numbers.
struct NumberedVertices {
  VertexCounts counts;
  std::vector<int32_t> newNo;  // empty with keepAllVertices
  bool keepAll;
  bool written(size_t v) const { return keepAll || newNo[v] >= 0; }
  int32_t number(int32_t v) const { return keepAll ? v : newNo[size_t(v)]; }
};

NumberedVertices numberVertices(const CSG& csg, bool keepAllVertices) {
  NumberedVertices n;
  n.keepAll = keepAllVertices;
  if (keepAllVertices)
    n.counts.written = int(csg.vertices.size());
  else
    n.newNo = numberUsedVertices(csg, n.counts);
  return n;
}

// Calls f(facet, first, end) for every loop with at least one corner.
template <class F>
void forEachLoop(const CSG& csg, F f) {
  for (const Facet& facet : csg.facets) {
    size_t p = 0;
    for (size_t l = 0; l < facet.result().loops.size(); l++) {
      const size_t e = size_t(facet.result().loops[l]);
      if (e > p) f(facet, p, e);
      p = e;
    }
  }
}

uint8_t colourByte(float c) {
  const float x = std::min(std::max(c, 0.0f), 1.0f);
  return uint8_t(std::lround(double(x) * 255));
}

}  // namespace

void writeResultOBJ(CSG& csg, const char* path, bool keepAllVertices, int precision) {
  countValidLoops(csg);
  const NumberedVertices n = numberVertices(csg, keepAllVertices);
  OutputFile file(path);
  {
    BufferedWriter w(file.get());
    const char head[] = "# solimix result\n";
    w.putText(head, sizeof head - 1);
    for (size_t v = 0; v < csg.vertices.size(); v++) {
      if (!n.written(v)) continue;
      w.putText("v ", 2);
      w.putPointLine(csg.vertices[v].coords, precision);
    }
    // One group per run of loops of the same mesh, so viewers can tell the
    // meshes apart.
    int group = -1;
    forEachLoop(csg, [&](const Facet& f, size_t p, size_t e) {
      if (f.meshno != group) {
        group = f.meshno;
        char g[32];
        w.putText(g, size_t(std::snprintf(g, sizeof g, "g mesh%d\n", group)));
      }
      w.putChar('f');
      for (size_t k = p; k < e; k++) {
        w.putChar(' ');
        w.putIntSpace(n.number(f.result().outputVertexNos[k]) + 1);
        w.unputChar();
      }
      w.putChar('\n');
    });
  }
  file.commit();
}

namespace {

// The result's triangles: each facet's loops triangulated together by the
// tessellator (holes stay holes), triangles passed as they are.
template <class F>
void forEachTriangle(CSG& csg, F f) {
  const int32_t tess = csg.tess, verbosity = csg.verbosity;
  csg.tess = 3;
  csg.verbosity = 0;
  for (const Facet& facet : csg.facets) {
    bool triangles = true;
    int32_t p = 0;
    for (size_t l = 0; l < facet.result().loops.size(); l++) {
      triangles = triangles && (facet.result().loops[l] - p == 3 || facet.result().loops[l] == p);
      p = facet.result().loops[l];
    }
    Facet copy;
    const Facet* t = &facet;
    if (!triangles) {
      copy.n = facet.n;
      copy.d = facet.d;
      copy.meshno = facet.meshno;
      copy.resultLoops = facet.resultLoops;
      tesselateFacet(csg, copy);
      t = &copy;
    }
    int32_t q = 0;
    for (size_t l = 0; l < t->result().loops.size(); l++) {
      if (t->result().loops[l] - q == 3)
        f(t->result().outputVertexNos[q], t->result().outputVertexNos[q + 1],
          t->result().outputVertexNos[q + 2]);
      q = t->result().loops[l];
    }
  }
  csg.tess = tess;
  csg.verbosity = verbosity;
}

}  // namespace

void writeResultSTL(CSG& csg, const char* path) {
  countValidLoops(csg);
  std::vector<int32_t> tri;
  forEachTriangle(csg, [&](int32_t a, int32_t b, int32_t c) {
    tri.push_back(a), tri.push_back(b), tri.push_back(c);
  });
  OutputFile file(path);
  {
    BufferedWriter w(file.get());
    char header[80];
    std::memset(header, ' ', sizeof header);
    const char title[] = "binary STL written by solimix";
    std::memcpy(header, title, sizeof title - 1);
    w.putText(header, sizeof header);
    w.putLE(uint32_t(tri.size() / 3));
    for (size_t i = 0; i < tri.size(); i += 3) {
      const Vec3& a = csg.vertices[size_t(tri[i])].coords;
      const Vec3& b = csg.vertices[size_t(tri[i + 1])].coords;
      const Vec3& c = csg.vertices[size_t(tri[i + 2])].coords;
      Vec3 nrm = cross(b - a, c - a);
      const double len = length(nrm);
      if (len > 0) nrm = nrm * (1 / len);
      for (const Vec3* v : {static_cast<const Vec3*>(&nrm), &a, &b, &c}) {
        w.putLE(float(v->x));
        w.putLE(float(v->y));
        w.putLE(float(v->z));
      }
      w.putLE(uint16_t(0));
    }
  }
  file.commit();
}

void writeResultPLY(CSG& csg, const char* path, bool keepAllVertices, const float* border) {
  countValidLoops(csg);
  const NumberedVertices n = numberVertices(csg, keepAllVertices);
  size_t faces = 0;
  forEachLoop(csg, [&](const Facet&, size_t, size_t) { faces++; });
  OutputFile file(path);
  {
    BufferedWriter w(file.get());
    char head[512];
    const int len = std::snprintf(
        head, sizeof head,
        "ply\nformat binary_little_endian 1.0\ncomment written by solimix\n"
        "element vertex %d\nproperty double x\nproperty double y\nproperty double z\n"
        "element face %zu\nproperty list int int vertex_indices\nproperty int mesh\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n",
        n.counts.written, faces);
    w.putText(head, size_t(len));
    for (size_t v = 0; v < csg.vertices.size(); v++) {
      if (!n.written(v)) continue;
      const Vec3& c = csg.vertices[v].coords;
      w.putLE(c.x);
      w.putLE(c.y);
      w.putLE(c.z);
    }
    forEachLoop(csg, [&](const Facet& f, size_t p, size_t e) {
      w.putLE(int32_t(e - p));
      bool allInput = true;
      for (size_t k = p; k < e; k++) {
        allInput = allInput && f.result().outputVertexNos[k] < csg.nInputVertices;
        w.putLE(n.number(f.result().outputVertexNos[k]));
      }
      w.putLE(int32_t(f.meshno));
      const float* rgb = border && !allInput ? border : meshColors[f.meshno % 6];
      for (int k = 0; k < 3; k++) w.putLE(colourByte(rgb[k]));
    });
  }
  file.commit();
}

}  // namespace solx
