// STL input, ASCII and binary.
//
// STL lists every triangle with its own corner coordinates; the topology
// needs facets that share vertex numbers, so corners with exactly the same
// coordinates are welded into one vertex, numbered in the order of their
// first appearance (deterministic). A triangle whose corners weld into
// fewer than three vertices has no area and no edge another facet could
// pair with: it is dropped, which leaves a closed mesh closed.
//
// Which of the two forms a file holds is told by its size: a binary file is
// exactly 84 + 50 n bytes for the n triangles its header announces, even
// when its 80-byte header begins with "solid" (many exporters write that).
// Anything else must be ASCII: "solid", then "facet normal .. outer loop
// vertex x y z ... endloop endfacet" blocks, "endsolid".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Failure.h"
#include "core/parallel.h"
#include "load/load.h"
#include "load/reader_support.h"

namespace solx {

namespace {

constexpr size_t kBinaryHeader = 84;
constexpr size_t kBinaryTriangle = 50;

// Open-addressing table from exact coordinates to vertex numbers. Keys are
// compared by value, so -0 and +0 are the same point. An empty slot is all
// zero bytes (slots hold the number + 1), so the table comes from calloc:
// fresh pages, zero already, written only where a point lands.
template <class T>
class Welder {
 public:
  explicit Welder(size_t expected) {
    size_t cap = 64;
    while (cap < expected + expected / 2) cap *= 2;
    allocate(cap);
  }

  // Hash of a point, to be passed to weld(); prefetch() brings its slot
  // into the cache ahead of time (the table is far larger than the caches,
  // so overlapping the misses of several corners is what makes welding fast).
  static uint64_t hashOf(T& x, T& y, T& z) {
    x += T(0), y += T(0), z += T(0);  // -0 becomes +0
    return hash(x, y, z);
  }
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[size_t(h) & mask_]); }

  // The number of the point (new numbers count from 0 in first-seen order);
  // `added` tells whether it is new. x, y, z and h as left by hashOf().
  __attribute__((always_inline)) uint32_t weld(T x, T y, T z, uint64_t h, bool& added) {
    size_t i = size_t(h) & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.number == 0) break;
      if (s.x == x && s.y == y && s.z == z) {
        added = false;
        return s.number - 1;
      }
    }
    Slot& s = slots_[i];
    s.x = x, s.y = y, s.z = z;
    s.number = ++count_;
    added = true;
    if (4 * size_t(count_) > 3 * (mask_ + 1)) grow();
    return count_ - 1;
  }

  uint32_t count() const { return count_; }

 private:
  struct Slot {
    T x, y, z;
    uint32_t number;  // vertex number + 1; 0: empty
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  void allocate(size_t cap) {
    Slot* p = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
    if (!p) throw std::bad_alloc();
    adviseHugePages(p, cap * sizeof(Slot));
    slots_.reset(p);
    mask_ = cap - 1;
  }

  static uint64_t bits(T v) {
    if constexpr (sizeof(T) == 4) {
      uint32_t b;
      std::memcpy(&b, &v, 4);
      return b;
    } else {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      return b;
    }
  }
  static uint64_t hash(T x, T y, T z) {
    uint64_t h = bits(x) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits(y)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ bits(z)) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
  }

  void grow() {
    std::unique_ptr<Slot[], Free> old = std::move(slots_);
    const size_t oldCap = mask_ + 1;
    allocate(2 * oldCap);
    for (size_t k = 0; k < oldCap; k++) {
      const Slot& s = old[k];
      if (s.number == 0) continue;
      size_t i = hash(s.x, s.y, s.z) & mask_;
      while (slots_[i].number != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::unique_ptr<Slot[], Free> slots_;
  size_t mask_ = 0;
  uint32_t count_ = 0;
};

// Appends welded triangles (or polygons) of one file to the store.
template <class T>
class StlBuilder {
 public:
  // `maxFacets`: at most that many facets (reserved at once: a reservation
  // touches no memory, a reallocation copies the whole table); `welds`: the
  // vertices expected.
  StlBuilder(CSG& csg, const char* path, size_t maxFacets, size_t welds)
      : csg_(csg), path_(path), base_(int32_t(csg.vertices.size())), welder_(welds) {
    reserveWithHugePages(csg_.vertices, std::max(welds, maxFacets / 2 + 16));
    reserveWithHugePages(csg_.facets, maxFacets);
  }

  // Corner numbers of the current facet; finite coordinates only.
  int32_t corner(T x, T y, T z, size_t facet) {
    const uint64_t h = Welder<T>::hashOf(x, y, z);
    return corner(x, y, z, h, facet);
  }
  int32_t corner(T x, T y, T z, uint64_t h, size_t facet) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      throw Failure(format("STL file %s: facet %zu has a coordinate that is not a finite number",
                           path_, facet));
    bool added;
    const uint32_t v = welder_.weld(x, y, z, h, added);
    if (added) {
      if (csg_.vertices.size() >= size_t(INT32_MAX)) checkVertexRoom(csg_, 1, path_);
      appendVertex(csg_.vertices, Vec3(double(x), double(y), double(z)));
    }
    return base_ + int32_t(v);
  }

  // A facet whose corners are not all distinct from their neighbours
  // collapses: it is left out.
  void facet(const int32_t* v, int n) {
    for (int i = 0; i < n; i++)
      if (v[i] == v[(i + 1) % n]) return;
    if (n == 3 && v[0] == v[2]) return;
    Facet& f = appendFacet(csg_.facets);
    f.meshno = csg_.nmesh;
    if (n == 3) {
      f.vertexNos.resize(3);
      for (int i = 0; i < 3; i++) f.vertexNos.inl[i] = v[i];
    } else {
      for (int i = 0; i < n; i++) f.vertexNos.push_back(v[i]);
    }
  }

  const Welder<T>& welder() const { return welder_; }
  // Welding straight into the table adds no vertex records: the caller
  // appends them.
  Welder<T>& welder() { return welder_; }

  void finish() {
    csg_.meshVertexEnd.push_back(int32_t(csg_.vertices.size()));
    csg_.nmesh++;
  }

 private:
  CSG& csg_;
  const char* path_;
  const int32_t base_;
  Welder<T> welder_;
};

inline float loadFloatLE(const unsigned char* p) {
  uint32_t b = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

inline uint32_t loadU32LE(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Calls body(t, xyz, h) for the triangles [first, last) whose records start
// at p (the first one's): xyz their corners' nine coordinates (-0 made +0),
// h the corners' three hashes. Triangles go in blocks: the corners' hashes
// are computed and their slots prefetched for the whole block, then the
// block's triangles are handed over in order. Stops when body returns false.
template <class Body>
void forTriangles(const Welder<float>& w, const unsigned char* p, uint32_t first, uint32_t last,
                  const Body& body) {
  constexpr uint32_t kBlock = 32;
  float xyz[kBlock * 9];
  uint64_t h[kBlock * 3];
  for (uint32_t t0 = first; t0 < last; t0 += kBlock) {
    const uint32_t m = std::min(kBlock, last - t0);
    for (uint32_t j = 0; j < 3 * m; j++) {
      const unsigned char* c = p + (j / 3) * kBinaryTriangle + 12 + 12 * (j % 3);  // after the normal
      float* q = xyz + 3 * j;
      q[0] = loadFloatLE(c), q[1] = loadFloatLE(c + 4), q[2] = loadFloatLE(c + 8);
      h[j] = Welder<float>::hashOf(q[0], q[1], q[2]);
      w.prefetch(h[j]);
    }
    for (uint32_t j = 0; j < m; j++)
      if (!body(t0 + j, xyz + 9 * j, h + 3 * j)) return;
    p += m * kBinaryTriangle;
  }
}

void weldBinary(StlBuilder<float>& b, const unsigned char* p, uint32_t n) {
  forTriangles(b.welder(), p, 0, n, [&](uint32_t t, const float* q, const uint64_t* h) {
    int32_t v[3];
    for (int k = 0; k < 3; k++, q += 3) v[k] = b.corner(q[0], q[1], q[2], h[k], t);
    b.facet(v, 3);
    return true;
  });
}

// On several threads the triangles are cut into one range per thread, and
// each range is welded on its own: the first straight into the mesh's table
// (its numbers are the mesh's), the others into tables of their own. Then
// the other ranges' vertices, in their first-seen order and range after
// range, are welded into the mesh's table: a vertex is numbered where one
// thread reading the whole file meets it first, so the tables are the same
// for every thread count. Last each range fills its facets.
struct StlRange {
  uint32_t first = 0, last = 0;         // triangles
  std::unique_ptr<uint32_t[]> corners;  // three per triangle: numbers within the range
  std::vector<float> points;     // x y z of the range's vertices, first-seen order (not range 0)
  std::vector<uint32_t> toMesh;  // a range's vertex number -> the mesh's (not range 0)
  size_t kept = 0;               // triangles whose corners stay distinct
  uint64_t bad = UINT64_MAX;     // first triangle with a coordinate that is not finite
};

// Below this many bytes of records one thread is as fast.
constexpr size_t kMinRangedBytes = size_t(16) << 20;

// Welds the range's triangles into w; new vertices go to onNew(x, y, z).
template <class OnNew>
void weldRange(StlRange& r, Welder<float>& w, const unsigned char* data, const OnNew& onNew) {
  // Written once, front to back: no clearing, huge pages.
  const size_t n = 3 * size_t(r.last - r.first);
  r.corners.reset(new uint32_t[n]);
  adviseHugePages(r.corners.get(), n * sizeof(uint32_t));
  uint32_t* c = r.corners.get();
  forTriangles(w, data + size_t(r.first) * kBinaryTriangle, r.first, r.last,
               [&](uint32_t t, const float* q, const uint64_t* h) {
                 for (int k = 0; k < 3; k++, q += 3) {
                   if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) {
                     r.bad = t;
                     return false;
                   }
                   bool added;
                   c[k] = w.weld(q[0], q[1], q[2], h[k], added);
                   if (added) onNew(q[0], q[1], q[2]);
                 }
                 r.kept += c[0] != c[1] && c[1] != c[2] && c[2] != c[0];
                 c += 3;
                 return true;
               });
}

bool readBinaryInRanges(CSG& csg, StlBuilder<float>& b, const unsigned char* data, uint32_t n,
                        const char* path) {
  Workers* workers = csg.workers();
  const size_t nv = n / 2 + 16;
  // On two threads the populating thread already clears the records' pages
  // beside the welding, and the ranges' extra work (their own tables, the
  // merge, the facets written twice) made the load slower.
  if (!workers || workers->threads() < 3 ||
      nv * sizeof(Vertex) + size_t(n) * sizeof(Facet) < kMinRangedBytes)
    return false;
  const size_t count = size_t(workers->threads());
  std::vector<StlRange> ranges(count);
  for (size_t i = 0; i < count; i++) {
    ranges[i].first = uint32_t(uint64_t(n) * i / count);
    ranges[i].last = uint32_t(uint64_t(n) * (i + 1) / count);
  }
  const int32_t base = int32_t(csg.vertices.size());
  const size_t f0 = csg.facets.size();
  std::exception_ptr failure;
  workers->run([&] {
    try {
      populateInParallel(csg.vertices.data() + csg.vertices.size(), nv * sizeof(Vertex));
      populateInParallel(csg.facets.data() + f0, size_t(n) * sizeof(Facet));
      parallelFor(count, [&](size_t i) {
        StlRange& r = ranges[i];
        if (i == 0) {
          weldRange(r, b.welder(), data, [&](float x, float y, float z) {
            if (csg.vertices.size() >= size_t(INT32_MAX)) checkVertexRoom(csg, 1, path);
            appendVertex(csg.vertices, Vec3(double(x), double(y), double(z)));
          });
          return;
        }
        Welder<float> own((r.last - r.first) / 2 + 16);
        reserveWithHugePages(r.points, 3 * ((r.last - r.first) / 2 + 16));
        weldRange(r, own, data, [&](float x, float y, float z) {
          r.points.insert(r.points.end(), {x, y, z});
        });
      });
      // The first failure in file order is the one a single thread reports.
      for (const StlRange& r : ranges)
        if (r.bad != UINT64_MAX)
          throw Failure(
              format("STL file %s: facet %llu has a coordinate that is not a finite number", path,
                     (unsigned long long)r.bad));
      size_t kept = 0;
      for (const StlRange& r : ranges) kept += r.kept;
      parallelInvoke(
          [&] {
            for (size_t i = 1; i < count; i++) {
              StlRange& r = ranges[i];
              const size_t m = r.points.size() / 3;
              r.toMesh.resize(m);
              constexpr size_t kBlock = 32;
              uint64_t h[kBlock];
              for (size_t j0 = 0; j0 < m; j0 += kBlock) {
                const size_t e = std::min(m, j0 + kBlock);
                for (size_t j = j0; j < e; j++) {
                  float* q = &r.points[3 * j];
                  h[j - j0] = Welder<float>::hashOf(q[0], q[1], q[2]);
                  b.welder().prefetch(h[j - j0]);
                }
                for (size_t j = j0; j < e; j++) {
                  const float* q = &r.points[3 * j];
                  r.toMesh[j] = uint32_t(b.corner(q[0], q[1], q[2], h[j - j0], 0) - base);
                }
              }
              std::vector<float>().swap(r.points);
            }
          },
          [&] { csg.facets.resize(f0 + kept); });
      parallelFor(count, [&](size_t i) {
        const StlRange& r = ranges[i];
        size_t at = f0;
        for (size_t k = 0; k < i; k++) at += ranges[k].kept;
        Facet* f = csg.facets.data() + at;
        const uint32_t* c = r.corners.get();
        const uint32_t* map = i == 0 ? nullptr : r.toMesh.data();
        for (uint32_t t = r.first; t < r.last; t++, c += 3) {
          if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) continue;
          f->meshno = csg.nmesh;
          f->vertexNos.resize(3);
          for (int k = 0; k < 3; k++) f->vertexNos.inl[k] = base + int32_t(map ? map[c[k]] : c[k]);
          f++;
        }
      });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return true;
}

void readBinary(CSG& csg, const Text& text, const char* path, uint32_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.begin()) + kBinaryHeader;
  // Closed triangle meshes have about one vertex per two triangles.
  StlBuilder<float> b(csg, path, n, n / 2 + 16);
  if (!readBinaryInRanges(csg, b, p, n, path))
    parseWhilePopulating(csg, n / 2 + 16, n, [&] { weldBinary(b, p, n); });
  b.finish();
}

// ASCII: a token stream; keywords in any case, as exporters differ.
class AsciiStl {
 public:
  AsciiStl(CSG& csg, const Text& text, const char* path)
      : csg_(csg),
        begin_(text.begin()),
        end_(text.end()),
        p_(begin_),
        path_(path),
        // A facet takes at least ~80 characters; exporters write 150-250.
        builder_(csg, path, text.size / 80 + 1, text.size / 400 + 16) {}

  void run() {
    size_t nv, nf;
    expectedCounts(nv, nf);
    parseWhilePopulating(csg_, nv, nf, [&] { parse(); });
    builder_.finish();
  }

 private:
  // For the thread that faults in the records' pages: the file's size over
  // the length of its first facet's text, less an eighth (pages populated
  // for no record would stay with the process for nothing), and half as
  // many vertices (closed triangle meshes). Zero when no two "endfacet"
  // show where a facet's text ends.
  void expectedCounts(size_t& nv, size_t& nf) const {
    nv = nf = 0;
    const size_t size = size_t(end_ - begin_);
    const void* a = ::memmem(begin_, size, "endfacet", 8);
    if (!a) return;
    const char* from = static_cast<const char*>(a) + 8;
    const void* b = ::memmem(from, size_t(end_ - from), "endfacet", 8);
    if (!b) return;
    const size_t facetBytes = size_t(static_cast<const char*>(b) - static_cast<const char*>(a));
    if (facetBytes < 80) return;  // not a facet's text: no guess
    nf = size / facetBytes / 8 * 7;
    nv = nf / 2;
  }

  void parse() {
    expectWord("solid");
    skipLine();  // the solid's name
    for (;;) {
      if (takeWord("facet", 5)) {
        readFacet();
      } else if (takeWord("endsolid", 8)) {
        weldPending();
        skipLine();
        // Some files hold several solids one after another: one mesh.
        p_ = skipBlanks<false>(p_);
        if (p_ >= end_) break;
        expectWord("solid");
        skipLine();
      } else {
        const Token w = word();
        fail(w.empty() ? "file ends before \"endsolid\""
                       : format("\"facet\" or \"endsolid\" expected, found \"%s\"", w.text().c_str()));
      }
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw Failure(format("STL file %s, line %d: %s", path_, lineNumberAt(begin_, p_), what.c_str()));
  }

  // The next token; empty at the end of the file.
  struct Token {
    const char* s;
    size_t n;
    // Keywords are compared in any case, as exporters differ.
    bool is(const char* w) const {
      for (size_t i = 0; i < n; i++, w++)
        if (!*w || (s[i] | 0x20) != *w) return false;
      return !*w;
    }
    bool empty() const { return n == 0; }
    std::string text() const { return std::string(s, n); }
  };
  Token word() {
    p_ = skipBlanks<false>(p_);
    const char* s = p_;
    while (p_ < end_ && !isBlank<false>(*p_) && *p_ != '\0') ++p_;
    return Token{s, size_t(p_ - s)};
  }

  // The keyword w (lower case) as the next token, in any case: consumed
  // when it is there.
  bool takeWord(const char* w, size_t n) {
    p_ = skipBlanks<false>(p_);
    if (size_t(end_ - p_) < n) return false;
    for (size_t i = 0; i < n; i++)
      if ((p_[i] | 0x20) != w[i]) return false;
    const char* e = p_ + n;
    if (e < end_ && !isBlank<false>(*e) && *e != '\0') return false;
    p_ = e;
    return true;
  }

  template <size_t N>
  void expectWord(const char (&w)[N]) {
    if (!takeWord(w, N - 1)) fail(format("\"%s\" expected", w));
  }

  void skipLine() {
    const char* nl = lineEndFrom(p_, end_);
    p_ = nl < end_ ? nl + 1 : end_;
  }

  double number(const char* what) {
    double v;
    if (!scanReal<double, false>(p_, v, end_)) fail(format("%s: number expected", what));
    return v;
  }

  void readFacet() {
    expectWord("normal");
    // The normal is not used: its numbers are checked, not converted.
    for (int k = 0; k < 3; k++)
      if (!skipReal<false>(p_)) fail("facet normal: number expected");
    expectWord("outer");
    expectWord("loop");
    cornersDone_ = corners_.size();
    for (;;) {
      if (takeWord("vertex", 6)) {
        vertex();
        continue;
      }
      if (takeWord("endloop", 7)) break;
      const char* at = p_;
      const Token w = word();
      p_ = at;
      fail(w.empty() ? "file ends inside a facet"
                     : format("\"vertex\" or \"endloop\" expected, found \"%s\"", w.text().c_str()));
    }
    expectWord("endfacet");
    if (corners_.size() - cornersDone_ < 3) fail(format("facet %zu has fewer than three vertices", facets_));
    ends_.push_back(corners_.size());
    facets_++;
    if (corners_.size() >= 64) weldPending();
  }

  void vertex() {
    Corner c;
    c.x = number("vertex"), c.y = number("vertex"), c.z = number("vertex");
    c.h = Welder<double>::hashOf(c.x, c.y, c.z);
    builder_.welder().prefetch(c.h);
    corners_.push_back(c);
  }

  // Facets are parsed ahead and welded in blocks, so that the table misses
  // of their corners (prefetched as they were parsed) overlap.
  void weldPending() {
    size_t c = 0, facet = facets_ - ends_.size();
    for (size_t e : ends_) {
      numbers_.clear();
      for (; c < e; c++) {
        const Corner& k = corners_[c];
        numbers_.push_back(builder_.corner(k.x, k.y, k.z, k.h, facet));
      }
      builder_.facet(numbers_.data(), int(numbers_.size()));
      facet++;
    }
    corners_.clear();
    ends_.clear();
    cornersDone_ = 0;
  }

  CSG& csg_;
  const char* const begin_;
  const char* const end_;
  const char* p_;
  const char* const path_;
  StlBuilder<double> builder_;
  struct Corner {
    double x, y, z;
    uint64_t h;
  };
  std::vector<Corner> corners_;     // parsed, not yet welded
  std::vector<size_t> ends_;        // end of each pending facet in corners_
  size_t cornersDone_ = 0;          // start of the facet being parsed
  std::vector<int32_t> numbers_;
  size_t facets_ = 0;
};

bool startsWithSolid(const char* p, const char* end) {
  while (p < end && isBlank<false>(*p)) ++p;
  return end - p >= 5 && std::memcmp(p, "solid", 5) == 0;
}

void parseSTL(CSG& csg, const Text& text, const char* path) {
  TableRollback rollback(csg);
  const size_t size = text.size;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.begin());
  const bool ascii = startsWithSolid(text.begin(), text.end());
  if (size >= kBinaryHeader) {
    const uint32_t n = loadU32LE(bytes + 80);
    if (size == kBinaryHeader + kBinaryTriangle * uint64_t(n)) {
      readBinary(csg, text, path, n);
      rollback.disarm();
      return;
    }
    if (!ascii)
      throw Failure(format("binary STL file %s: the header announces %u triangles (%llu bytes), "
                           "the file has %zu bytes",
                           path, n, (unsigned long long)(kBinaryHeader + kBinaryTriangle * uint64_t(n)),
                           size));
  }
  if (!ascii)
    throw Failure(format("%s: not an STL file (shorter than a binary header, and no \"solid\")", path));
  AsciiStl(csg, text, path).run();
  rollback.disarm();
}

}  // namespace

void loadSTL(CSG& csg, const char* path) {
  checkMeshRoom(csg, path);
  parseSTL(csg, readWholeFile(path), path);
}

Text readSTLText(const char* path) { return readWholeFile(path); }
void parseSTLText(CSG& csg, const Text& text, const char* path) { parseSTL(csg, text, path); }

void loadSTLFromMemory(CSG& csg, const char* data, size_t size, const char* name) {
  checkMeshRoom(csg, name);
  parseSTL(csg, copyText(data, size), name);
}

}  // namespace solx
