// Mesh file readers (OFF, COFF, combined OFF, OBJ) and the combined OFF
// writer.
//
// The readers accept exactly what the stdio formats of these files accept
// ("OFF %d %d %d ", "%lf %lf %lf ", "%d %n" per number of a facet line,
// "%f %f %f" for a combined facet colour, ...) but parse the whole file from
// memory: one read and the number scanning of load/reader_support.h, whose
// values are bit-identical to scanf's. A '\0' inside the file behaves as in
// stdio: an invalid character in the OFF stream part, the end of the line
// for line-read text (OFF facet lines, OBJ lines).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/Failure.h"
#include "core/OutputFile.h"
#include "core/check.h"
#include "load/load.h"
#include "load/reader_support.h"

namespace solx {

namespace {

constexpr int kMaxOffLine = 9999;     // characters of an OFF facet line, without '\n'
constexpr int kMaxObjLine = 131071;   // characters of an OBJ line, without '\n'

[[noreturn]] void notObj(const char* path, const char* why) {
  throw Failure(format("%s: not an OBJ file (%s)", path, why));
}

// The first bytes of a stream that cannot begin an OFF file: the header
// must start the file.
void checkOFFStream(const char* bytes, size_t from, size_t size, const char* path) {
  if (from >= 4) return;
  const size_t n = std::min<size_t>(size, 4);
  if (std::memcmp(bytes, "COFF", n) != 0 && std::memcmp(bytes, "OFF", std::min<size_t>(n, 3)) != 0)
    throw Failure(format("cannot parse header %s", path));
}

void checkOBJStream(const char* bytes, size_t from, size_t size, const char* path) {
  if (std::memchr(bytes + from, '\0', size - from)) notObj(path, "it holds zero bytes");
}

// ------------------------------------------------------------------ OFF

class OffParser {
 public:
  OffParser(CSG& csg, const Text& text, const char* path, bool combined)
      : csg_(csg), begin_(text.begin()), end_(text.end()), p_(begin_), path_(path),
        combined_(combined) {}

  // Into a range planned from the header: the records exist already and
  // nothing else of the store is touched, so that several files can be
  // parsed at once.
  OffParser(CSG& csg, const Text& text, const OffRange& range)
      : OffParser(csg, text, range.path, false) {
    range_ = &range;
    base_ = range.firstVertex;
  }

  // The header's counts, when they can plan the file's range: the bytes
  // after the header hold that many lines and the records at their shortest
  // ("0 0 0" and "3 0 1 2" lines, as the readers' reservations assume), so
  // that a lying header never sizes the tables beyond what the file could.
  // Files packed tighter are parsed on their own.
  bool plannedCounts(int32_t& nv, int32_t& nf) {
    if (!matchHeader("OFF") && !matchHeader("COFF")) return false;
    const size_t left = size_t(end_ - p_);
    if (6 * uint64_t(nv_) + 8 * uint64_t(nf_) > left + 8) return false;
    if (!holdsLines(size_t(nf_))) return false;
    nv = nv_;
    nf = nf_;
    return true;
  }

  // Whether the text after the header holds at least `n` lines (the last
  // may end without '\n'); the facets come last, so the count runs from the
  // end and stops as soon as it has them.
  bool holdsLines(size_t n) const {
    size_t lines = 1;
    for (const char* q = end_; lines < n;) {
      const void* nl = memrchr(p_, '\n', size_t(q - p_));
      if (!nl) return false;
      q = static_cast<const char*>(nl);
      lines++;
    }
    return true;
  }

  void run() {
    readHeader();
    if (range_) {
      SOLX_CHECK(nv_ == range_->nv && nf_ == range_->nf);
      for (int32_t i = 0; i < nv_; i++) readVertex(i);
      readFacets();
      return;
    }
    checkVertexRoom(csg_, nv_, path_);
    base_ = int32_t(csg_.vertices.size());
    // Reserve only what the bytes left can hold: a header may lie.
    const size_t left = size_t(end_ - p_);
    const size_t nv = std::min<size_t>(size_t(nv_), left / 6 + 1);
    const size_t nf = std::min<size_t>(size_t(nf_), left / 8 + 1);
    reserveWithHugePages(csg_.vertices, nv);
    reserveWithHugePages(csg_.facets, nf);
    parseWhilePopulating(csg_, nv, nf, [&] {
      for (int32_t i = 0; i < nv_; i++) readVertex(i);
      readFacets();
    });
  }

 private:
  // "OFF nv nf ne"; a line that holds both nv and nf and ends after nf has
  // no edge count (many writers leave it out): it is 0 and the vertices
  // start on the next line.
  bool matchHeader(const char* magic) {
    const char* q = begin_;
    for (; *magic; ++magic, ++q)
      if (*q != *magic) return false;
    const char* countsStart = skipBlanks<false>(q);
    int32_t ne = 0;
    if (scanInt<false>(q, nv_) != IntScan::ok || scanInt<false>(q, nf_) != IntScan::ok) return false;
    if (!endsCountLine(countsStart, q) && scanInt<false>(q, ne) != IntScan::ok) return false;
    if (nv_ < 0 || nf_ < 0) return false;
    p_ = skipBlanks<false>(q);
    return true;
  }

  // True when [from, to) lies on one line and only blanks follow on it.
  bool endsCountLine(const char* from, const char* to) const {
    if (std::memchr(from, '\n', size_t(to - from))) return false;
    const char* r = skipBlanks<true>(to);
    return *r == '\n' || r == end_;
  }

  void readHeader() {
    if (matchHeader("OFF")) return;
    if (matchHeader("COFF")) {
      coff_ = true;
      return;
    }
    throw Failure(format("cannot parse header %s", path_));
  }

  void readVertex(int32_t i) {
    Vec3 c;
    // A local cursor stays in a register; the member would be stored back
    // at every character.
    const char* p = p_;
    __builtin_prefetch(p + 2048);  // as for the facet lines
    const bool ok = scanReal<double, false>(p, c.x, end_) &&
                    scanReal<double, false>(p, c.y, end_) && scanReal<double, false>(p, c.z, end_);
    p_ = p;
    if (!ok) throw Failure(format("error when reading vertex %d in OFF file %s", i, path_));
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
      throw Failure(format("vertex %d in OFF file %s has a coordinate that is not a finite number",
                           i, path_));
    if (coff_) {
      skipVertexColour();
    } else {
      p_ = skipBlanks<false>(p_);
    }
    if (range_)
      range_->vertices[i].coords = c;
    else
      appendVertex(csg_.vertices, c);
  }

  // " %*d %*d %*d %*d ": scanf stops at the first integer that fails and
  // then skips no trailing white space.
  void skipVertexColour() {
    for (int k = 0; k < 4; k++) {
      int32_t unused;
      if (scanInt<false>(p_, unused) == IntScan::bad) return;
    }
    p_ = skipBlanks<false>(p_);
  }

  [[noreturn]] void facetError(const char* line, int32_t f, const std::string& what) const {
    throw Failure(format("OFF file %s, line %d: facet %d: %s", path_, lineNumberAt(begin_, line),
                         f, what.c_str()));
  }

  // The count (j < 0) or index j of a facet line, at p.
  int32_t readFacetInt(const char*& p, const char* line, int32_t f, int32_t j) const {
    int32_t v = 0;
    const IntScan st = scanIntWide<true>(p, end_, v);
    if (__builtin_expect(st != IntScan::ok, 0)) facetIntError(line, f, j, st);
    return v;
  }

  [[noreturn]] __attribute__((noinline, cold)) void facetIntError(const char* line, int32_t f,
                                                                  int32_t j, IntScan st) const {
    const std::string what = j < 0 ? std::string("vertex count") : format("index %d", j);
    if (st == IntScan::bad) facetError(line, f, what + " missing or not a number");
    facetError(line, f, what + " out of the integer range");
  }

  void readFacets() {
    int32_t meshno = range_ ? range_->meshno : csg_.nmesh;
    float prev[3] = {0, 0, 0};
    bool first = true;
    for (int32_t f = 0; f < nf_; f++) {
      if (p_ >= end_)
        throw Failure(format("OFF file %s: file ends after %d of %d facets", path_, f, nf_));
      const char* line = p_;
      float colour[3];
      Facet& facet = readFacetLine(line, f, colour);
      if (combined_) {
        if (!first && (colour[0] != prev[0] || colour[1] != prev[1] || colour[2] != prev[2])) {
          if (meshno + 1 >= kMaxMeshes) meshLimitExceeded(path_);
          meshno++;
        }
        std::copy(colour, colour + 3, prev);
        first = false;
      }
      facet.meshno = meshno;
    }
    if (range_) return;
    csg_.meshVertexEnd.push_back(int32_t(csg_.vertices.size()));
    csg_.nmesh = meshno + 1;
  }

  // A facet line of up to 4 indices in the common form (see
  // scanSmallIntLine), or null: then the general reading below, which
  // accepts and reports exactly the same.
  Facet* readSimpleFacetLine(const char* line, int32_t f) {
    int32_t v[5];
    const char* nl;
    const int n = scanSmallIntLine(line, end_, v, 5, nl);
    if (n < 1 || v[0] > 4 || n < v[0] + 1) return nullptr;
    for (int j = 1; j <= v[0]; j++)
      if (v[j] >= nv_) return nullptr;
    Facet& facet = range_ ? range_->facets[f] : appendFacet(csg_.facets);
    facet.vertexNos.resize(uint64_t(v[0]));
    for (int j = 0; j < v[0]; j++) facet.vertexNos.inl[j] = base_ + v[j + 1];
    p_ = nl + 1;
    return &facet;
  }

  // One facet line, read whole: "%d %n" per number, then the colour.
  Facet& readFacetLine(const char* line, int32_t f, float colour[3]) {
    // Each line's place depends on the scan of the one before, so the
    // text's cache misses overlap only when asked for ahead.
    __builtin_prefetch(line + 2048);
    if (!combined_)
      if (Facet* facet = readSimpleFacetLine(line, f)) return *facet;
    const char* p = p_;  // in a register, not stored back per character
    const int32_t k = readFacetInt(p, line, f, -1);
    if (k < 0) facetError(line, f, format("negative vertex count %d", k));
    Facet& facet = range_ ? range_->facets[f] : appendFacet(csg_.facets);
    // Small lists are sized at once (no heap); longer ones grow as indices
    // are read, so a lying count allocates nothing.
    const bool inlineList = k <= 4;
    if (inlineList) facet.vertexNos.resize(uint64_t(k));
    for (int32_t j = 0; j < k; j++) {
      const int32_t idx = readFacetInt(p, line, f, j);
      if (idx < 0 || idx >= nv_)
        facetError(line, f, nv_ ? format("index %d out of range 0..%d", idx, nv_ - 1)
                                : format("index %d given, but the file has no vertex", idx));
      if (inlineList)
        facet.vertexNos.inl[j] = base_ + idx;
      else
        facet.vertexNos.push_back(base_ + idx);
    }
    if (combined_) {
      for (int c = 0; c < 3; c++)
        if (!scanReal<float, true>(p, colour[c]))
          facetError(line, f, "colour missing (three numbers expected after the indices)");
    }
    const char* nl = lineEndFrom(p, end_);
    if (nl - line > kMaxOffLine)
      facetError(line, f, format("line longer than %d characters", kMaxOffLine));
    p_ = nl < end_ ? nl + 1 : end_;
    return facet;
  }

  CSG& csg_;
  const char* const begin_;
  const char* const end_;
  const char* p_;
  const char* const path_;
  const bool combined_;
  bool coff_ = false;
  int32_t nv_ = 0, nf_ = 0, base_ = 0;
  const OffRange* range_ = nullptr;
};

// ------------------------------------------------------------------ OBJ

inline bool isObjSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// A line's text ends at its '\n' or at a '\0' (the line is read as a string).
inline bool isObjLineEnd(char c) { return c == '\n' || c == '\0'; }

class ObjParser {
 public:
  ObjParser(CSG& csg, const Text& text, const char* path)
      : csg_(csg), begin_(text.begin()), end_(text.end()), path_(path),
        base_(int32_t(csg.vertices.size())) {}

  void run() {
    size_t nv, nf;
    reserveTables(nv, nf);
    parseWhilePopulating(csg_, nv, nf, [&] {
      for (const char* p = begin_; p < end_;) {
        lineNo_++;
        const char* nl = lineEndFrom(p, end_);
        if (nl - p > kMaxObjLine) lineError(format("line longer than %d characters", kMaxObjLine));
        parseLine(p);
        p = nl < end_ ? nl + 1 : end_;
      }
    });
    if (maxIndex_ > nvFile_) {
      lineNo_ = maxIndexLine_;
      lineError(format("index %d out of range 1..%d", maxIndex_, nvFile_));
    }
    csg_.meshVertexEnd.push_back(int32_t(csg_.vertices.size()));
    csg_.nmesh++;
  }

 private:
  [[noreturn]] void lineError(const std::string& what) const {
    throw Failure(format("OBJ file %s, line %d: %s", path_, lineNo_, what.c_str()));
  }

  // A quick pass over the line starts, so that the tables grow only once;
  // it also tells text that is no OBJ file at all (binary data, or lines
  // none of which is an OBJ statement) before any line is reported.
  void reserveTables(size_t& nv, size_t& nf) {
    if (std::memchr(begin_, '\0', size_t(end_ - begin_))) notObj(path_, "it holds zero bytes");
    nv = nf = 0;
    bool statements = false, unknown = false;
    for (const char* p = begin_; p < end_;) {
      const char* s = skipSeparators(p);
      const char* e = tokenEnd(s);
      const bool vertexOrFacet = e - s == 1 && (*s == 'v' || *s == 'f');
      if (vertexOrFacet) (*s == 'v' ? nv : nf)++;
      // Once a statement is seen, unknown lines no longer matter here.
      if (!statements && s != e && *s != '#')
        (vertexOrFacet || isStatement(s, e) ? statements : unknown) = true;
      const char* nl = lineEndFrom(e, end_);
      p = nl < end_ ? nl + 1 : end_;
    }
    if (unknown && !statements) notObj(path_, "no line is an OBJ statement");
    reserveWithHugePages(csg_.vertices, nv);
    reserveWithHugePages(csg_.facets, nf);
  }

  static bool isStatement(const char* s, const char* e) {
    for (const char* w : {"v", "f", "vt", "vn", "vp", "s", "mtllib", "usemtl", "g"})
      if (tokenIs(s, e, w)) return true;
    return false;
  }

  static const char* skipSeparators(const char* p) {
    while (isObjSeparator(*p)) ++p;
    return p;
  }
  static const char* tokenEnd(const char* p) {
    while (!isObjSeparator(*p) && !isObjLineEnd(*p)) ++p;
    return p;
  }

  static bool tokenIs(const char* s, const char* e, const char* word) {
    const size_t n = std::strlen(word);
    return size_t(e - s) == n && std::memcmp(s, word, n) == 0;
  }

  void parseLine(const char* p) {
    const char* s = skipSeparators(p);
    const char* e = tokenEnd(s);
    if (s == e || *s == '#') return;
    if (tokenIs(s, e, "v")) return readVertex(e);
    if (tokenIs(s, e, "f")) return readFacet(e);
    if (isStatement(s, e)) return;
    csg_.trace.print("addMeshFromObj %s: unknown OBJ line start %.*s\n", path_, int(e - s), s);
  }

  void readVertex(const char* p) {
    Vec3 c;
    if (!scanReal<double, true>(p, c.x, end_) || !scanReal<double, true>(p, c.y, end_) ||
        !scanReal<double, true>(p, c.z, end_))
      lineError("vertex with fewer than three numbers");
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
      lineError("vertex coordinate is not a finite number");
    checkVertexRoom(csg_, 1, path_);
    appendVertex(csg_.vertices, c);
    nvFile_++;
  }

  // Each token gives the integer it begins with: "7/3/2" is vertex 7.
  void readFacet(const char* p) {
    Facet& facet = appendFacet(csg_.facets);
    facet.meshno = csg_.nmesh;
    if (readSimpleFacet(p, facet)) return;
    for (p = skipSeparators(p); !isObjLineEnd(*p); p = skipSeparators(tokenEnd(p))) {
      const char* q = p;
      while (*q == '\v' || *q == '\f') ++q;  // white space to %d, not a separator
      int32_t idx = 0;
      const IntScan st = parseIntAt(q, idx);
      if (st == IntScan::bad)
        lineError(format("facet token \"%.*s\" does not begin with an integer",
                         int(tokenEnd(p) - p), p));
      if (st == IntScan::overflow || idx < 1 || idx > std::numeric_limits<int32_t>::max() - base_)
        lineError(format("index %.*s out of range", int(q - p), p));
      if (idx > maxIndex_) {
        maxIndex_ = idx;
        maxIndexLine_ = lineNo_;
      }
      facet.vertexNos.push_back(base_ + idx - 1);
    }
  }

  // An "f" line of up to 8 plain indices (see scanSmallIntLine), all in
  // range; false leaves the facet as it was, for the general reading, which
  // accepts and reports the same.
  bool readSimpleFacet(const char* p, Facet& facet) {
    constexpr int kMost = 8;
    int32_t v[kMost];
    const char* nl;
    const int n = scanSmallIntLine(p, end_, v, kMost, nl);
    if (n < 0 || n > kMost) return false;
    for (int j = 0; j < n; j++)
      if (v[j] < 1 || v[j] > std::numeric_limits<int32_t>::max() - base_) return false;
    for (int j = 0; j < n; j++) {
      if (v[j] > maxIndex_) {
        maxIndex_ = v[j];
        maxIndexLine_ = lineNo_;
      }
      facet.vertexNos.push_back(base_ + v[j] - 1);
    }
    return true;
  }

  CSG& csg_;
  const char* const begin_;
  const char* const end_;
  const char* const path_;
  const int32_t base_;
  int32_t lineNo_ = 0;
  int32_t nvFile_ = 0;
  int32_t maxIndex_ = 0, maxIndexLine_ = 0;
};

void parseOFF(CSG& csg, const Text& text, const char* path, bool combined) {
  TableRollback rollback(csg);
  OffParser(csg, text, path, combined).run();
  rollback.disarm();
}

void parseOBJ(CSG& csg, const Text& text, const char* path) {
  TableRollback rollback(csg);
  ObjParser(csg, text, path).run();
  rollback.disarm();
}

}  // namespace

namespace {
// Counts announced by an OFF header, capped by what the file's bytes can
// hold; zeros when the header cannot be read (the load reports it later).
void peekOFFCounts(const char* path, size_t& nv, size_t& nf) {
  nv = nf = 0;
  // Only regular files: a pipe's bytes would be consumed here (and opening
  // a named pipe waits for its writer).
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  char head[256];
  ssize_t got = ::read(fd, head, sizeof head - 1);
  ::close(fd);
  if (got <= 0) return;
  head[got] = '\0';
  int v = 0, f = 0, e = 0;
  // Two counts suffice: the edge count may be missing.
  if (sscanf(head, "OFF %d %d %d", &v, &f, &e) < 2 && sscanf(head, "COFF %d %d %d", &v, &f, &e) < 2)
    return;
  if (v < 0 || f < 0) return;
  const size_t bytes = size_t(st.st_size);
  nv = std::min<size_t>(size_t(v), bytes / 6 + 1);
  nf = std::min<size_t>(size_t(f), bytes / 8 + 1);
}
}  // namespace

void reserveForOFFFiles(CSG& csg, const std::vector<const char*>& paths) {
  size_t nv = 0, nf = 0;
  for (const char* path : paths) {
    size_t v, f;
    peekOFFCounts(path, v, f);
    nv += v;
    nf += f;
  }
  // Headroom for the vertices the search appends, so that the first of them
  // does not move the whole table.
  reserveWithHugePages(csg.vertices, nv + nv / 8 + 256);
  reserveWithHugePages(csg.facets, nf);
}

void loadOFF(CSG& csg, const char* path, bool combined) {
  checkMeshRoom(csg, path);
  parseOFF(csg, readWholeFile(path, checkOFFStream), path, combined);
}

void loadOFFFromMemory(CSG& csg, const char* data, size_t size, const char* name, bool combined) {
  checkMeshRoom(csg, name);
  parseOFF(csg, copyText(data, size), name, combined);
}

Text readOFFText(const char* path) { return readWholeFile(path, checkOFFStream); }
Text readOBJText(const char* path) { return readWholeFile(path, checkOBJStream); }
void parseOFFText(CSG& csg, const Text& text, const char* path, bool combined) {
  parseOFF(csg, text, path, combined);
}

bool plannedOFFCounts(CSG& csg, const Text& text, int32_t& nv, int32_t& nf) {
  return OffParser(csg, text, "", false).plannedCounts(nv, nf);
}

void parseOFFTextInRange(CSG& csg, const Text& text, const OffRange& range) {
  OffParser(csg, text, range).run();
}
void parseOBJText(CSG& csg, const Text& text, const char* path) { parseOBJ(csg, text, path); }

void addMeshFromObj(CSG& csg, const char* path) {
  checkMeshRoom(csg, path);
  parseOBJ(csg, readWholeFile(path, checkOBJStream), path);
}

void addMeshFromObjMemory(CSG& csg, const char* data, size_t size, const char* name) {
  checkMeshRoom(csg, name);
  parseOBJ(csg, copyText(data, size), name);
}

void writeCombinedOFF(const CSG& csg, const char* path) {
  OutputFile out(path);
  FILE* f = out.get();
  fprintf(f, "OFF\n%zd %zd %d\n", csg.vertices.size(), csg.facets.size(), 0);
  for (const Vertex& v : csg.vertices) fprintf(f, "%g %g %g\n", v.coords.x, v.coords.y, v.coords.z);
  for (const Facet& facet : csg.facets) {
    fprintf(f, "%d ", int(facet.vertexNos.size()));
    for (size_t j = 0; j < facet.vertexNos.size(); j++) fprintf(f, "%d ", facet.vertexNos[j]);
    const float* c = meshColors[facet.meshno % 6];
    fprintf(f, "%g %g %g\n", double(c[0]) * 0.999999, double(c[1]), double(c[2]));
  }
  out.commit();
}

}  // namespace solx
