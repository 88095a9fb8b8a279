// The result file: OFF with one colour per loop.
//
// Output can hold millions of numbers, so lines are formatted into a large
// buffer: coordinates with std::to_chars, which produces exactly the text of
// printf's "%.10g", integers by hand, and the few distinct colour suffixes
// once per file with "%g".
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "io/OutputFile.h"
#include "io/io.h"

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
  // "%.10g".
  void putDouble10g(double x) {
    reserve(40);
    char* p = buf_.data() + pos_;
    if (std::isfinite(x)) {
      p = std::to_chars(p, buf_.data() + buf_.size(), x, std::chars_format::general, 10).ptr;
    } else {
      p += std::snprintf(p, 40, "%.10g", x);
    }
    pos_ = size_t(p - buf_.data());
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
    for (size_t k = 0; k < f.outputVertexNos.size(); k++) newNo[size_t(f.outputVertexNos[k])] = 0;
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
    n += f.loops.size();
    int32_t p = 0;
    for (size_t l = 0; l < f.loops.size(); l++) {
      SOLX_CHECK(f.loops[l] >= p);
      p = f.loops[l];
    }
    SOLX_CHECK(size_t(p) <= f.outputVertexNos.size());
    for (size_t k = 0; k < f.outputVertexNos.size(); k++)
      SOLX_CHECK(f.outputVertexNos[k] >= 0 && size_t(f.outputVertexNos[k]) < csg.vertices.size());
  }
  return int(n);
}

}  // namespace

void writeResultOFF(CSG& csg, const char* path, bool keepAllVertices, const float* border) {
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
      const Vec3& c = csg.vertices[v].coords;
      w.putDouble10g(c.x);
      w.putChar(' ');
      w.putDouble10g(c.y);
      w.putChar(' ');
      w.putDouble10g(c.z);
      w.putChar('\n');
    }
    for (const Facet& f : csg.facets) {
      const std::string& own = meshColour[f.meshno % 6];
      size_t p = 0;
      for (size_t l = 0; l < f.loops.size(); l++) {
        size_t e = size_t(f.loops[l]);
        w.putIntSpace(int(e - p));
        bool allInput = true;
        for (; p < e; p++) {
          int32_t v = f.outputVertexNos[p];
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
    printf("  %d vertices (%d primary, %d double, %d triple), %d facets (%d primary)\n",
           counts.written, counts.primary, counts.dbl, counts.triple, nloops, primaryLoops);
}

}  // namespace solx
