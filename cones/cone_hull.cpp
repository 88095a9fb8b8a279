// Intersection of silhouette cones in the cameras' images.
//
// Notation: cone c has apex O, forward unit axis w, and its base vertices in
// the plane (X - O) . w = h; its image coordinates of a point X are
// ((X - O) . e1, (X - O) . e2) / ((X - O) . w) with e1, e2 scaled by h, so
// that a base vertex maps to its own place in the base plane. Facet F =
// (apex, b[k-1], b[k]) is a sector of its plane between the rays ra
// (towards b[k-1], shared with opposite[1]) and rb (towards b[k], shared
// with opposite[0]); its contour edge is the image of b[k-1] -> b[k].
//
// The result's edges lie on lines F x G: the ray shared by two neighbours of
// one cone, or the line of two facets of different cones. Its vertices are
// points F x G x H, computed once from the sorted triple so that every line
// through a vertex places it at the same coordinates. Along a line, the
// vertices are the crossings with the sides of F and G and with the other
// cones' facets (found in those cones' images); a stretch between two
// consecutive vertices belongs to the result when its midpoint lies in both
// sectors and inside every other cone. Each stretch is decided once and
// given to F and G in opposite directions, so the loops of the two facets
// share their edges and the result is closed whenever every facet's edges
// chain into loops; when they do not, the general method runs instead.
#include "cones/cone_hull.h"

#include "core/parallel.h"
#include "load/reader_support.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

namespace solx {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Tables of a megabyte or more get a mapping of their own in huge pages:
// each is filled once, and on fresh 4 KiB pages the page faults cost as
// much as the work that fills them.
template <class T>
struct HugeAlloc {
  using value_type = T;
  static constexpr size_t kHuge = size_t(2) << 20, kLarge = size_t(1) << 20;
  HugeAlloc() = default;
  template <class U>
  HugeAlloc(const HugeAlloc<U>&) {}
  static size_t mapped(size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return static_cast<T*>(::operator new(bytes));
    // Over-mapped by a huge page, then trimmed to a huge-page boundary.
    const size_t len = mapped(bytes);
    void* p =
        ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t b = reinterpret_cast<uintptr_t>(p), a = (b + kHuge - 1) & ~uintptr_t(kHuge - 1);
    if (a > b) ::munmap(p, a - b);
    if (b + kHuge > a) ::munmap(reinterpret_cast<void*>(a + len), b + kHuge - a);
    ::madvise(reinterpret_cast<void*>(a), len, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(a);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLarge)
      ::operator delete(p);
    else
      ::munmap(p, mapped(bytes));
  }
  template <class U>
  bool operator==(const HugeAlloc<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const HugeAlloc<U>&) const {
    return false;
  }
};
template <class T>
using Table = std::vector<T, HugeAlloc<T>>;
// Crossings a little outside an edge still give a vertex on the line: a
// vertex that is not one only splits a stretch in two, which both facets
// of the line see alike, while a missed one would open the result.
constexpr double kCrossTol = 1e-6;

double cross2(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// A contour edge as a cell lists it: its ends in the cone's image, held
// with the cell so that a walk reads the cell's edges from one place.
struct CellEdge {
  double ax, ay, bx, by;
  int32_t facet;
};

struct Cone {
  Vec3 O, w, e1, e2;
  double h = 0;
  int32_t first = 0, end = 0;  // its facets
  // Image grid: per cell the contour edges that may cross it. Once the
  // grid is laid, e1 and e2 give image coordinates in cells: cell (i, j) is
  // [i, i + 1) x [j, j + 1).
  int nx = 1, ny = 1;
  std::vector<int32_t> cellStart;
  std::vector<CellEdge> cellEdges;
  // Per cell, one byte (the grid is read at random for every line and
  // cone, so it is kept small): kInside when the cell's centre is inside
  // the silhouette, and in the low bits the cells from the cell to the
  // nearest one with an edge (0 for those), in the max norm, at most
  // kFarCells: a segment that stays that close to its start's cell crosses
  // no edge.
  static constexpr uint8_t kInside = 0x80, kFarCells = 0x7f;
  std::vector<uint8_t> cell;
  bool centreInside(int k) const { return cell[size_t(k)] & kInside; }
  int clearance(int k) const { return cell[size_t(k)] & kFarCells; }

  bool project(const Vec3& X, double& x, double& y) const {
    const Vec3 v = X - O;
    const double z = dot(v, w);
    if (!(z > 0)) return false;
    const double r = 1 / z;
    x = dot(v, e1) * r;
    y = dot(v, e2) * r;
    return true;
  }
};

struct Sector {
  int32_t cone = 0;
  int32_t oppA = -1, oppB = -1;  // neighbours across the rays ra and rb
  Vec3 ra, rb;                   // from the apex to b[k-1] and to b[k]
  Vec3 ma, mb;                   // in-plane normals of the sides, into the sector
  double ax = 0, ay = 0, bx = 0, by = 0;  // contour edge in the cone's image
};

// Open addressing from 64-bit keys (never ~0) to ints: the vertex and line
// tables take a lookup per crossing.
class KeyTable {
 public:
  KeyTable() { rehash(1 << 12); }
  // Room for about `n` keys without growing.
  void reserve(size_t n) {
    size_t cap = slots_.size();
    while (cap < 2 * n + 2) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }
  // The value of `key`, inserted as `value` when new; `inserted` says which.
  int32_t& find(uint64_t key, int32_t value, bool& inserted) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    size_t i = slot(key, mask);
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
    Slot& e = slots_[i];
    inserted = e.key == kEmpty;
    if (inserted) {
      e.key = key;
      e.value = value;
      size_++;
    }
    return e.value;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);
  // Key and value side by side: a lookup misses the cache once.
  struct Slot {
    uint64_t key;
    int32_t value;
  };
  static size_t slot(uint64_t key, size_t mask) {
    key ^= key >> 29;
    key *= 0xbf58476d1ce4e5b9ull;
    key ^= key >> 32;
    return size_t(key) & mask;
  }
  void rehash(size_t n) {
    Table<Slot> old(n, Slot{kEmpty, 0});
    old.swap(slots_);
    for (const Slot& e : old) {
      if (e.key == kEmpty) continue;
      size_t j = slot(e.key, n - 1);
      while (slots_[j].key != kEmpty) j = (j + 1) & (n - 1);
      slots_[j] = e;
    }
  }
  Table<Slot> slots_;
  size_t size_ = 0;
};

struct Edge {
  int32_t facet, from, to;
};

// A vertex is named by its three facets, sorted, 21 bits each; 0 names no
// vertex (an end of a span at an apex side or a base).
constexpr uint64_t kNoVertex = 0;

uint64_t tripleKey(int32_t a, int32_t b, int32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return uint64_t(a) | uint64_t(b) << 21 | uint64_t(c) << 42;
}

std::array<int32_t, 3> tripleOf(uint64_t key) {
  const uint64_t mask = (uint64_t(1) << 21) - 1;
  return {int32_t(key & mask), int32_t(key >> 21 & mask), int32_t(key >> 42)};
}

struct LinePoint {
  double lambda;
  uint64_t key;
};

// A stretch of a line that belongs to the result: F's edge runs from the
// vertex `from` to `to`, G's the other way.
struct Stretch {
  int32_t F, G;
  uint64_t from, to;
};

// A line to follow: the ray shared by F and its neighbour G, or the line
// of two facets of different cones.
struct LineTask {
  int32_t F, G;
};

// A line in a cone's image: at lambda, (x0 + x1 lambda, y0 + y1 lambda)
// / (z0 + z1 lambda), z being the depth along the cone's axis.
struct LineImage {
  double x0, x1, y0, y1, z0, z1;
};

// What following one line needs for itself; one per thread.
struct Scratch {
  std::vector<LinePoint> pts;
  std::vector<int> checks;
  std::vector<std::pair<int32_t, double>> crossed;  // facet, place on the line
  std::vector<LineImage> proj;
  std::vector<uint32_t> stamp;  // per facet, the walk that last recorded it
  uint32_t stampNo = 0;
};

struct Plane {
  Vec3 n;
  double d;
};

class ConeHull {
 public:
  explicit ConeHull(CSG& csg) : csg_(csg), f_(csg.facets), v_(csg.vertices) {}

  bool run(ConeSearch search) {
    if (csg_.nmesh < 2 || f_.size() >= (size_t(1) << 21)) return false;
    if (!buildCones()) return false;

    // A hull of silhouettes of one object has about two vertices and three
    // lines per side facet.
    ids_.reserve(2 * f_.size());
    lines_.reserve(2 * f_.size());
    points_.reserve(2 * f_.size());
    triples_.reserve(2 * f_.size());
    expanded_.reserve(2 * f_.size());
    queue_.reserve(2 * f_.size());
    edges_.reserve(6 * f_.size());
    Workers* workers = csg_.workers();
    scratch_.resize(workers ? size_t(workers->threads()) : 1);
    std::vector<LineTask> tasks;
    for (int32_t F = 0; F < int32_t(f_.size()); F++) tasks.push_back({F, sectors_[size_t(F)].oppB});
    if (!follow(tasks, workers)) return false;
    if (search == ConeSearch::AllPairs) {
      for (int c = 0; c < int(cones_.size()); c++)
        for (int c2 = c + 1; c2 < int(cones_.size()); c2++) {
          if (!pencil(c, c2, tasks) || !follow(tasks, workers)) return false;
        }
    } else {
      // Level by level: the lines met at the vertices found by the last
      // level, so that which lines are followed, and in which order their
      // results are taken, does not depend on the threads.
      size_t next = 0;
      while (next < queue_.size()) {
        tasks.clear();
        for (const size_t end = queue_.size(); next < end; next++) expand(queue_[next], tasks);
        if (!follow(tasks, workers)) return false;
      }
    }
    return assemble();
  }

 private:
  // --- cones and their images

  bool buildCones() {
    const int n = csg_.nmesh;
    cones_.assign(size_t(n), Cone());
    sectors_.assign(f_.size(), Sector());
    std::vector<int> seen(size_t(n), 0);
    int last = -1;
    for (int32_t F = 0; F < int32_t(f_.size()); F++) {
      const Facet& f = f_[size_t(F)];
      if (f.vertexNos.size() != 3 || f.opposite.size() != 3 || f.opposite[2] != -1) return false;
      if (f.meshno < 0 || f.meshno >= n) return false;
      if (f.meshno != last) {
        if (seen[size_t(f.meshno)]) return false;  // a cone's facets are consecutive
        seen[size_t(f.meshno)] = 1;
        cones_[size_t(f.meshno)].first = F;
        cones_[size_t(f.meshno)].O = v_[size_t(f.vertexNos[0])].coords;
        last = f.meshno;
      }
      cones_[size_t(f.meshno)].end = F + 1;
    }
    for (int c = 0; c < n; c++)
      if (!seen[size_t(c)] || !frame(cones_[size_t(c)])) return false;
    for (int32_t F = 0; F < int32_t(f_.size()); F++)
      if (!sector(F)) return false;
    planes_.resize(f_.size());
    for (size_t F = 0; F < f_.size(); F++) planes_[F] = {f_[F].n, f_[F].d};
    for (Cone& c : cones_)
      if (!grid(c)) return false;
    // Per cone, the others from the one that looks most across its axis:
    // that one cuts the cone's lines shortest, so the walks in the images
    // of the cones after it are short.
    order_.resize(size_t(n * n));
    for (int a = 0; a < n; a++) {
      int* o = &order_[size_t(a * n)];
      for (int c = 0; c < n; c++) o[c] = c;
      const Vec3 w = cones_[size_t(a)].w;
      std::stable_sort(o, o + n, [&](int x, int y) {
        return std::fabs(dot(w, cones_[size_t(x)].w)) < std::fabs(dot(w, cones_[size_t(y)].w));
      });
    }
    return true;
  }

  // Axis from the base polygons: each contour's sum of cross products of
  // its base points seen from the apex is its area times the base normal.
  bool frame(Cone& c) {
    Vec3 sum;
    Vec3 contour;
    for (int32_t F = c.first; F < c.end; F++) {
      const Facet& f = f_[size_t(F)];
      if (!(v_[size_t(f.vertexNos[0])].coords == c.O)) return false;  // one apex per cone
      const Vec3 a = v_[size_t(f.vertexNos[1])].coords - c.O, b = v_[size_t(f.vertexNos[2])].coords - c.O;
      contour += cross(a, b);
      if (F + 1 == c.end || f_[size_t(F + 1)].vertexNos[0] != f.vertexNos[0]) {
        sum += dot(contour, a) < 0 ? -contour : contour;
        contour = Vec3();
      }
    }
    const double len = length(sum);
    if (!(len > 0)) return false;
    c.w = sum * (1 / len);
    c.h = dot(v_[size_t(f_[size_t(c.first)].vertexNos[1])].coords - c.O, c.w);
    if (!(c.h > 0)) return false;
    const Vec3 t = std::fabs(c.w.x) < 0.6 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
    Vec3 e1 = cross(c.w, t);
    e1 = e1 * (1 / length(e1));
    c.e1 = e1 * c.h;
    c.e2 = cross(c.w, e1) * c.h;
    return true;
  }

  bool sector(int32_t F) {
    const Facet& f = f_[size_t(F)];
    Sector& s = sectors_[size_t(F)];
    s.cone = f.meshno;
    const Cone& c = cones_[size_t(f.meshno)];
    s.oppB = f.opposite[0];
    s.oppA = f.opposite[1];
    if (s.oppA < 0 || s.oppB < 0 || f_[size_t(s.oppA)].meshno != f.meshno ||
        f_[size_t(s.oppB)].meshno != f.meshno)
      return false;
    s.ra = v_[size_t(f.vertexNos[1])].coords - c.O;
    s.rb = v_[size_t(f.vertexNos[2])].coords - c.O;
    s.ma = cross(f.n, s.ra);
    if (dot(s.ma, s.rb) < 0) s.ma = -s.ma;
    s.mb = cross(f.n, s.rb);
    if (dot(s.mb, s.ra) < 0) s.mb = -s.mb;
    return c.project(v_[size_t(f.vertexNos[1])].coords, s.ax, s.ay) &&
           c.project(v_[size_t(f.vertexNos[2])].coords, s.bx, s.by);
  }

  bool grid(Cone& c) {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int32_t F = c.first; F < c.end; F++) {
      const Sector& s = sectors_[size_t(F)];
      x0 = std::min({x0, s.ax, s.bx});
      x1 = std::max({x1, s.ax, s.bx});
      y0 = std::min({y0, s.ay, s.by});
      y1 = std::max({y1, s.ay, s.by});
    }
    if (!(x1 > x0 && y1 > y0)) return false;  // a silhouette without area
    const double padX = (x1 - x0) * 1e-6, padY = (y1 - y0) * 1e-6;
    x0 -= padX, x1 += padX, y0 -= padY, y1 += padY;
    const int side = std::max(4, std::min(1024, int(3 * std::sqrt(double(c.end - c.first)))));
    c.nx = c.ny = side;
    // From here on, coordinates in cells.
    const double sx = side / (x1 - x0), sy = side / (y1 - y0);
    if (!std::isfinite(sx) || !std::isfinite(sy)) return false;
    c.e1 = (c.e1 - c.w * x0) * sx;
    c.e2 = (c.e2 - c.w * y0) * sy;
    for (int32_t F = c.first; F < c.end; F++) {
      Sector& s = sectors_[size_t(F)];
      const Facet& f = f_[size_t(F)];
      c.project(v_[size_t(f.vertexNos[1])].coords, s.ax, s.ay);
      c.project(v_[size_t(f.vertexNos[2])].coords, s.bx, s.by);
    }
    // Facets per cell, by the cells their edge's box covers.
    std::vector<int32_t> count(size_t(side * side) + 1, 0);
    auto cells = [&](const Sector& s, auto visit) {
      const int i0 = cellX(c, std::min(s.ax, s.bx)), i1 = cellX(c, std::max(s.ax, s.bx));
      const int j0 = cellY(c, std::min(s.ay, s.by)), j1 = cellY(c, std::max(s.ay, s.by));
      for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) visit(j * side + i);
    };
    for (int32_t F = c.first; F < c.end; F++) cells(sectors_[size_t(F)], [&](int k) { count[size_t(k) + 1]++; });
    for (size_t k = 1; k < count.size(); k++) count[k] += count[k - 1];
    c.cellStart = count;
    c.cellEdges.assign(size_t(count.back()), CellEdge());
    for (int32_t F = c.first; F < c.end; F++) {
      const Sector& s = sectors_[size_t(F)];
      cells(s, [&](int k) {
        c.cellEdges[size_t(count[size_t(k)]++)] = {s.ax, s.ay, s.bx, s.by, F};
      });
    }
    // Cell centres inside or not, by crossings of each row's centre line.
    std::vector<std::vector<double>> rows{size_t(side)};
    for (int32_t F = c.first; F < c.end; F++) {
      const Sector& s = sectors_[size_t(F)];
      const int j0 = std::max(0, cellY(c, std::min(s.ay, s.by)) - 1);
      const int j1 = std::min(side - 1, cellY(c, std::max(s.ay, s.by)) + 1);
      for (int j = j0; j <= j1; j++) {
        const double y = j + 0.5;
        if ((s.ay > y) != (s.by > y)) rows[size_t(j)].push_back(s.ax + (y - s.ay) * (s.bx - s.ax) / (s.by - s.ay));
      }
    }
    c.cell.assign(size_t(side * side), 0);
    for (int j = 0; j < side; j++) {
      std::vector<double>& xs = rows[size_t(j)];
      std::sort(xs.begin(), xs.end());
      size_t p = 0;
      for (int i = 0; i < side; i++) {
        const double x = i + 0.5;
        while (p < xs.size() && xs[p] < x) p++;
        if (p & 1) c.cell[size_t(j * side + i)] = Cone::kInside;
      }
    }
    clearances(c);
    return true;
  }

  // Max-norm distance transform in two sweeps.
  static void clearances(Cone& c) {
    const int n = c.nx;
    std::vector<uint8_t> d(size_t(n * n), Cone::kFarCells);
    for (int k = 0; k < n * n; k++)
      if (c.cellStart[size_t(k)] < c.cellStart[size_t(k) + 1]) d[size_t(k)] = 0;
    auto relax = [&](int i, int j, int di, int dj) {
      const int i2 = i + di, j2 = j + dj;
      if (i2 < 0 || i2 >= n || j2 < 0 || j2 >= n) return;
      uint8_t& a = d[size_t(j * n + i)];
      const int b = d[size_t(j2 * n + i2)] + 1;
      if (b < a) a = uint8_t(b);
    };
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) {
        relax(i, j, -1, 0);
        relax(i, j, -1, -1);
        relax(i, j, 0, -1);
        relax(i, j, 1, -1);
      }
    for (int j = n - 1; j >= 0; j--)
      for (int i = n - 1; i >= 0; i--) {
        relax(i, j, 1, 0);
        relax(i, j, 1, 1);
        relax(i, j, 0, 1);
        relax(i, j, -1, 1);
      }
    for (int k = 0; k < n * n; k++) c.cell[size_t(k)] |= d[size_t(k)];
  }

  static int cellX(const Cone& c, double x) {
    return std::max(0, std::min(c.nx - 1, int(std::floor(x))));
  }
  static int cellY(const Cone& c, double y) {
    return std::max(0, std::min(c.ny - 1, int(std::floor(y))));
  }

  // Even-odd test against the cone's contours: the cell centre's state,
  // changed by every edge between the centre and the point.
  bool insideImage(const Cone& c, double x, double y) const {
    if (!(x >= 0 && x < c.nx && y >= 0 && y < c.ny)) return false;
    const int i = int(x), j = int(y), k = j * c.nx + i;
    bool in = c.centreInside(k);
    const double cx = i + 0.5, cy = j + 0.5;
    for (int32_t q = c.cellStart[size_t(k)]; q < c.cellStart[size_t(k) + 1]; q++) {
      const CellEdge& s = c.cellEdges[size_t(q)];
      const double o1 = cross2(s.bx - s.ax, s.by - s.ay, cx - s.ax, cy - s.ay);
      const double o2 = cross2(s.bx - s.ax, s.by - s.ay, x - s.ax, y - s.ay);
      if ((o1 > 0) == (o2 > 0)) continue;
      const double o3 = cross2(x - cx, y - cy, s.ax - cx, s.ay - cy);
      const double o4 = cross2(x - cx, y - cy, s.bx - cx, s.by - cy);
      if ((o3 > 0) != (o4 > 0)) in = !in;
    }
    return in;
  }

  // The cone ends at its base: beyond it is outside.
  bool insideCone(int c, const Vec3& X) const {
    const Cone& cone = cones_[size_t(c)];
    double x, y;
    return dot(X - cone.O, cone.w) <= cone.h && cone.project(X, x, y) && insideImage(cone, x, y);
  }

  // Visits the cells the segment p -> q crosses; returns false when the
  // segment misses the grid.
  template <class Visit>
  bool walk(const Cone& c, double px, double py, double qx, double qy, Visit visit) const {
    // Most spans near a cone's outline stay within one cell.
    if (px >= 0 && px < c.nx && py >= 0 && py < c.ny && int(px) == int(qx) && int(py) == int(qy) &&
        qx >= 0 && qy >= 0) {
      visit(int(py) * c.nx + int(px));
      return true;
    }
    double t0 = 0, t1 = 1;
    const double dx = qx - px, dy = qy - py;
    const double lo[2] = {0, 0}, hi[2] = {double(c.nx), double(c.ny)};
    const double p[2] = {px, py}, d[2] = {dx, dy};
    for (int a = 0; a < 2; a++) {
      if (d[a] == 0) {
        if (p[a] < lo[a] || p[a] > hi[a]) return false;
        continue;
      }
      double ta = (lo[a] - p[a]) / d[a], tb = (hi[a] - p[a]) / d[a];
      if (ta > tb) std::swap(ta, tb);
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
    }
    if (t0 > t1) return false;
    int i = cellX(c, px + t0 * dx), j = cellY(c, py + t0 * dy);
    const double inf = std::numeric_limits<double>::infinity();
    const double rx = 1 / dx, ry = 1 / dy;
    for (int steps = 0; steps < 4 * (c.nx + c.ny); steps++) {
      const int k = j * c.nx + i;
      visit(k);
      // The block of cells around this one that holds no edge: the segment
      // goes straight to the block's border (one cell for a cell with edges).
      const int r = std::max(0, c.clearance(k) - 1);
      const int i0 = i - r, i1 = i + r, j0 = j - r, j1 = j + r;
      double tx = inf, ty = inf;
      if (dx > 0)
        tx = (i1 + 1 - px) * rx;
      else if (dx < 0)
        tx = (i0 - px) * rx;
      if (dy > 0)
        ty = (j1 + 1 - py) * ry;
      else if (dy < 0)
        ty = (j0 - py) * ry;
      if (tx < ty) {
        if (tx > t1) break;
        i = dx > 0 ? i1 + 1 : i0 - 1;
        j = std::max(j0, std::min(j1, cellY(c, py + tx * dy)));
      } else {
        if (ty > t1) break;
        j = dy > 0 ? j1 + 1 : j0 - 1;
        i = std::max(i0, std::min(i1, cellX(c, px + ty * dx)));
      }
      if (i < 0 || i >= c.nx || j < 0 || j >= c.ny) break;
    }
    return true;
  }

  // --- vertices

  // Where the three planes of a vertex's facets meet, computed from the
  // sorted triple alone, so every line through the vertex places it alike;
  // false when the planes have no one common point.
  bool meet(uint64_t key, Vec3& X) const {
    const std::array<int32_t, 3> t = tripleOf(key);
    const Plane &A = planes_[size_t(t[0])], &B = planes_[size_t(t[1])], &C = planes_[size_t(t[2])];
    const Vec3 bc = cross(B.n, C.n), ca = cross(C.n, A.n), ab = cross(A.n, B.n);
    const double det = dot(A.n, bc);
    if (det == 0) return false;
    X = (bc * A.d + ca * B.d + ab * C.d) * (1 / det);
    return true;
  }

  // The number of a vertex found on a line (met before or new).
  int32_t vertexId(uint64_t key) {
    bool inserted;
    const int32_t id = ids_.find(key, int32_t(points_.size()), inserted);
    if (inserted) {
      Vec3 X;
      meet(key, X);  // true: the line that found it placed it
      points_.push_back(X);
      triples_.push_back(tripleOf(key));
      expanded_.push_back(0);
    }
    return id;
  }

  // Follows the lines, on the store's threads in chunks of consecutive
  // lines, each a pure function of its line; their stretches are then
  // taken in the lines' order. False when the method cannot take the hull.
  bool follow(const std::vector<LineTask>& tasks, Workers* workers) {
    const size_t n = tasks.size();
    const size_t chunks =
        workers ? std::max<size_t>(1, std::min<size_t>(n / 256, 16 * size_t(workers->threads())))
                : 1;
    if (results_.size() < chunks) results_.resize(chunks);
    std::vector<uint8_t> failed(chunks, 0);
    auto body = [&](size_t c) {
      Scratch& s = scratch_[size_t(workers ? threadSlot() : 0)];
      if (s.stamp.size() != f_.size()) s.stamp.assign(f_.size(), 0);
      Table<Stretch>& out = results_[c];
      out.clear();
      for (size_t i = c * n / chunks; i < (c + 1) * n / chunks; i++)
        if (!followLine(tasks[i], s, out)) {
          failed[c] = 1;
          return;
        }
    };
    if (chunks > 1)
      workers->run([&] { parallelFor(chunks, body); });
    else
      body(0);
    for (size_t c = 0; c < chunks; c++) {
      if (failed[c]) return false;
      for (const Stretch& st : results_[c]) {
        const int32_t from = vertexId(st.from), to = vertexId(st.to);
        edges_.push_back({st.F, from, to});
        edges_.push_back({st.G, to, from});
        for (int32_t id : {from, to})
          if (!expanded_[size_t(id)]) {
            expanded_[size_t(id)] = 1;
            queue_.push_back(id);
          }
      }
    }
    return true;
  }

  bool followLine(const LineTask& t, Scratch& s, Table<Stretch>& out) const {
    if (sectors_[size_t(t.F)].cone == sectors_[size_t(t.G)].cone) return ray(t.F, s, out);
    return crossLine(t.F, t.G, s, out);
  }

  // --- lines

  struct Line {
    int32_t F, G;
    Vec3 P0, u;
    double uu, lo, hi;
    int32_t loH, hiH;  // the third facet of the vertex at each end of the span, -1 for none
  };

  // Bounds the span of the line by c0 + c1 lambda >= 0.
  static bool bound(Line& L, double c0, double c1, int32_t H) {
    if (c1 == 0) return c0 >= 0;
    // Most bounds hold at the span's end with room to spare; only those
    // that may cut it pay for the division. The room is far more than the
    // rounding of the test, so the span is what the division would give.
    const double end = c1 > 0 ? L.lo : L.hi, at = c0 + c1 * end;
    if (at > 1e-12 * (std::fabs(c0) + std::fabs(c1 * end))) return L.lo < L.hi;
    const double t = -c0 / c1;
    if (c1 > 0) {
      if (t > L.lo) L.lo = t, L.loH = H;
    } else if (t < L.hi) {
      L.hi = t, L.hiH = H;
    }
    return L.lo < L.hi;
  }

  bool sectorBounds(Line& L, int32_t F, bool sides) const {
    const Sector& s = sectors_[size_t(F)];
    const Cone& c = cones_[size_t(s.cone)];
    const Vec3 p = L.P0 - c.O;
    if (sides) {
      if (!bound(L, dot(p, s.ma), dot(L.u, s.ma), s.oppA)) return false;
      if (!bound(L, dot(p, s.mb), dot(L.u, s.mb), s.oppB)) return false;
    }
    return bound(L, c.h - dot(p, c.w), -dot(L.u, c.w), -1) && bound(L, dot(p, c.w), dot(L.u, c.w), -1);
  }

  // The ray shared by F and its neighbour across rb.
  bool ray(int32_t F, Scratch& sc, Table<Stretch>& out) const {
    const Sector& s = sectors_[size_t(F)];
    Line L;
    L.F = F;
    L.G = s.oppB;
    L.P0 = cones_[size_t(s.cone)].O;
    L.u = s.rb;
    L.uu = dot(L.u, L.u);
    L.lo = 0;
    L.hi = 1;
    L.loH = L.hiH = -1;
    // The sector's inside lies across mb from the ray.
    const Vec3 in = s.mb;
    return line(L, dot(cross(planes_[size_t(F)].n, L.u), in) > 0, sc, out);
  }

  bool crossLine(int32_t F, int32_t G, Scratch& sc, Table<Stretch>& out) const {
    const Plane &A = planes_[size_t(F)], &B = planes_[size_t(G)];
    Line L;
    L.F = F;
    L.G = G;
    L.u = cross(A.n, B.n);
    L.uu = dot(L.u, L.u);
    if (!(L.uu > 1e-24)) return true;  // parallel planes: no edge
    L.P0 = (cross(B.n, L.u) * A.d + cross(L.u, A.n) * B.d) * (1 / L.uu);
    L.lo = -std::numeric_limits<double>::infinity();
    L.hi = -L.lo;
    L.loH = L.hiH = -1;
    if (!sectorBounds(L, F, true) || !sectorBounds(L, G, true)) return true;
    // Inside F lies behind G: n_F x u . (-n_G) > 0 for u = n_F x n_G.
    return line(L, true, sc, out);
  }

  // Finds the line's vertices and the stretches between them that belong
  // to the result. `forward`: F's edges run along u.
  bool line(Line& L, bool forward, Scratch& s, Table<Stretch>& out) const {
    if (!std::isfinite(L.lo) || !std::isfinite(L.hi)) return true;
    const int cF = sectors_[size_t(L.F)].cone, cG = sectors_[size_t(L.G)].cone;
    s.pts.clear();
    s.checks.clear();
    s.crossed.clear();
    const int ncone = int(cones_.size());
    if (!project(L, cF, cG, s)) return true;
    const int* order = &order_[size_t(cF * ncone)];
    for (int n = 0; n < ncone; n++) {
      const int c = order[n];
      if (c == cF || c == cG) continue;
      if (!scanCone(L, c, s)) return true;
    }
    const double margin = 1e-6 * (L.hi - L.lo);
    for (const auto& [H, t] : s.crossed) {
      if (t < L.lo - margin || t > L.hi + margin) continue;  // beyond the hull's part of the line
      const uint64_t key = tripleKey(L.F, L.G, H);
      Vec3 X;
      if (meet(key, X)) s.pts.push_back({dot(X - L.P0, L.u) / L.uu, key});
    }
    end(L, L.lo, L.loH, s);
    end(L, L.hi, L.hiH, s);
    std::sort(s.pts.begin(), s.pts.end(), [](const LinePoint& a, const LinePoint& b) {
      return a.lambda < b.lambda || (a.lambda == b.lambda && a.key < b.key);
    });
    for (size_t i = 0; i + 1 < s.pts.size(); i++) {
      const LinePoint &a = s.pts[i], &b = s.pts[i + 1];
      if (a.key == b.key && a.key != kNoVertex) continue;
      const double mid = 0.5 * (a.lambda + b.lambda);
      if (!(mid > L.lo && mid < L.hi)) continue;
      const Vec3 X = L.P0 + L.u * mid;
      bool in = true;
      for (int c : s.checks)
        if (!insideCone(c, X)) {
          in = false;
          break;
        }
      if (!in) continue;
      if (a.key == kNoVertex || b.key == kNoVertex)
        return false;  // the result reaches an apex or a base
      out.push_back({L.F, L.G, forward ? a.key : b.key, forward ? b.key : a.key});
    }
    return true;
  }

  // The result's edges at a vertex lie on the lines of its facets taken two
  // by two: following them from the rays' vertices reaches every part of
  // the result that meets a ray.
  void expand(int32_t id, std::vector<LineTask>& tasks) {
    const std::array<int32_t, 3> t = triples_[size_t(id)];
    for (int i = 0; i < 3; i++)
      for (int j = i + 1; j < 3; j++) {
        const int32_t F = t[size_t(i)], G = t[size_t(j)];
        if (sectors_[size_t(F)].cone == sectors_[size_t(G)].cone) continue;  // a ray, done first
        bool inserted;
        lines_.find(uint64_t(F) << 21 | uint64_t(G), 0, inserted);
        if (inserted) tasks.push_back({F, G});
      }
  }

  // The line in every other cone's image, and its span cut to the part
  // that lies in front of each camera, before its base and within the box
  // of its silhouette: a line leaves the hull's bounding box there, so the
  // walks in the images start from spans that are already short (a ray
  // runs from its apex to its base). False when nothing is left.
  bool project(Line& L, int cF, int cG, Scratch& s) const {
    s.proj.resize(cones_.size());
    for (int c = 0; c < int(cones_.size()); c++) {
      if (c == cF || c == cG) continue;
      const Cone& cone = cones_[size_t(c)];
      const Vec3 d = L.P0 - cone.O;
      LineImage& m = s.proj[size_t(c)];
      m = {dot(d, cone.e1),   dot(L.u, cone.e1), dot(d, cone.e2),
           dot(L.u, cone.e2), dot(d, cone.w),    dot(L.u, cone.w)};
      const double zMin = cone.h * 1e-9;
      if (!bound(L, m.z0 - zMin, m.z1, -1) || !bound(L, cone.h - m.z0, -m.z1, -1)) return false;
      if (!bound(L, m.x0, m.x1, -1) || !bound(L, cone.nx * m.z0 - m.x0, cone.nx * m.z1 - m.x1, -1))
        return false;
      if (!bound(L, m.y0, m.y1, -1) || !bound(L, cone.ny * m.z0 - m.y0, cone.ny * m.z1 - m.y1, -1))
        return false;
    }
    return true;
  }

  // The contour edges of cone c that the line's span crosses go to
  // s.crossed, and c to s.checks when the stretches must be tested against
  // it; false when no point of the span is inside the cone.
  bool scanCone(Line& L, int c, Scratch& s) const {
    const Cone& cone = cones_[size_t(c)];
    const LineImage& m = s.proj[size_t(c)];
    const double lo = L.lo, hi = L.hi;
    const double zp = m.z0 + m.z1 * lo, zq = m.z0 + m.z1 * hi;
    if (!(zp > 0 && zq > 0)) return false;
    const double px = (m.x0 + m.x1 * lo) / zp, py = (m.y0 + m.y1 * lo) / zp;
    const double qx = (m.x0 + m.x1 * hi) / zq, qy = (m.y0 + m.y1 * hi) / zq;
    // A span far from every edge is wholly inside or wholly outside.
    const double fpx = px, fpy = py, fqx = qx, fqy = qy;
    if (fpx >= 0 && fpx < cone.nx && fpy >= 0 && fpy < cone.ny && fqx >= 0 && fqx < cone.nx && fqy >= 0 &&
        fqy < cone.ny) {
      const int ip = int(fpx), jp = int(fpy), k = jp * cone.nx + ip;
      const int reach = std::max(std::abs(int(fqx) - ip), std::abs(int(fqy) - jp));
      if (reach < cone.clearance(k)) {
        if (!cone.centreInside(k)) return false;
        shrink(L, lo, hi);
        return true;
      }
    }
    const size_t before = s.crossed.size();
    const uint32_t mark = ++s.stampNo;
    bool edges = false, inside = false;
    if (!walk(cone, px, py, qx, qy, [&](int k) {
          for (int32_t q = cone.cellStart[size_t(k)]; q < cone.cellStart[size_t(k) + 1]; q++) {
            const CellEdge& e = cone.cellEdges[size_t(q)];
            edges = true;
            // An edge listed by several cells is recorded once.
            if (!crosses(e, px, py, qx, qy) || s.stamp[size_t(e.facet)] == mark) continue;
            s.stamp[size_t(e.facet)] = mark;
            s.crossed.push_back({e.facet, 0.0});
          }
          if (cone.centreInside(k)) inside = true;
        }))
      return false;  // the span misses the silhouette's box
    if (s.crossed.size() == before) {
      // No crossing: the part in front is wholly inside or wholly outside;
      // through cells without edges, it is as their centres are.
      if (edges ? !insideCone(c, L.P0 + L.u * (0.5 * (lo + hi))) : !inside) return false;
      shrink(L, lo, hi);
      return true;
    }
    // The span's part inside the cone lies between its first and last
    // crossing, or reaches an end that is inside: the rest of the span
    // needs no more search (a margin keeps the crossings' own vertices).
    double first = hi, last = lo;
    for (size_t i = before; i < s.crossed.size(); i++) {
      const Plane& h = planes_[size_t(s.crossed[i].first)];
      const double den = dot(h.n, L.u);
      const double t = den != 0 ? (h.d - dot(h.n, L.P0)) / den : 0.5 * (lo + hi);
      s.crossed[i].second = t;
      first = std::min(first, t);
      last = std::max(last, t);
    }
    const double margin = 1e-3 * (hi - lo);
    shrink(L, insideImage(cone, px, py) ? lo : first - margin, insideImage(cone, qx, qy) ? hi : last + margin);
    if (!(L.lo < L.hi)) return false;
    s.checks.push_back(c);
    return true;
  }

  static void shrink(Line& L, double lo, double hi) {
    if (lo > L.lo) L.lo = lo, L.loH = -1;
    if (hi < L.hi) L.hi = hi, L.hiH = -1;
  }

  // An end of the span: a vertex when a side of F or G bounds it.
  void end(const Line& L, double lambda, int32_t H, Scratch& s) const {
    Vec3 X;
    const uint64_t key = H >= 0 ? tripleKey(L.F, L.G, H) : kNoVertex;
    if (key != kNoVertex && meet(key, X))
      s.pts.push_back({dot(X - L.P0, L.u) / L.uu, key});
    else
      s.pts.push_back({lambda, kNoVertex});
  }

  static bool crosses(const CellEdge& s, double px, double py, double qx, double qy) {
    const double dx = qx - px, dy = qy - py, ex = s.bx - s.ax, ey = s.by - s.ay;
    const double den = cross2(dx, dy, ex, ey);
    if (den == 0) return false;
    // t = nt / den along the line, e = ne / den along the edge, both within
    // [-tol, 1 + tol], without dividing.
    const double sign = den > 0 ? 1 : -1, size = std::fabs(den);
    const double nt = sign * cross2(s.ax - px, s.ay - py, ex, ey);
    const double ne = sign * cross2(s.ax - px, s.ay - py, dx, dy);
    const double below = -kCrossTol * size, above = (1 + kCrossTol) * size;
    return nt >= below && nt <= above && ne >= below && ne <= above;
  }

  // --- pairs of facets of two cones, by the pencil of planes through both
  // apexes: a point's plane in the pencil is the angle of its offset from
  // the line of the apexes, and two facets can meet only where their
  // angle ranges overlap.

  bool pencil(int c1, int c2, std::vector<LineTask>& tasks) {
    const Cone &A = cones_[size_t(c1)], &B = cones_[size_t(c2)];
    Vec3 k = B.O - A.O;
    const double len = length(k);
    tasks.clear();
    if (!(len > 0)) return false;
    k = k * (1 / len);
    const Vec3 t = std::fabs(k.x) < 0.6 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
    Vec3 p1 = cross(k, t);
    p1 = p1 * (1 / length(p1));
    const Vec3 p2 = cross(k, p1);
    auto arc = [&](int32_t F, double& s, double& e) {
      const Sector& sc = sectors_[size_t(F)];
      double a = std::atan2(dot(sc.ra, p2), dot(sc.ra, p1)), b = std::atan2(dot(sc.rb, p2), dot(sc.rb, p1));
      if (a > b) std::swap(a, b);
      if (b - a > kPi) {
        std::swap(a, b);
        b += 2 * kPi;
      }
      s = a - 1e-9;
      e = b + 1e-9;
    };
    const int nA = A.end - A.first, nB = B.end - B.first;
    const int nbins = 4 * (nA + nB);
    const double lo = -3 * kPi, width = 6 * kPi / nbins;
    auto bin = [&](double x) { return std::max(0, std::min(nbins - 1, int((x - lo) / width))); };
    arcs_.resize(size_t(nA));
    binStart_.assign(size_t(nbins) + 1, 0);
    for (int32_t F = A.first; F < A.end; F++) {
      double s, e;
      arc(F, s, e);
      arcs_[size_t(F - A.first)] = {s, e};
      for (int sh = -1; sh <= 1; sh++)
        for (int b = bin(s + sh * 2 * kPi); b <= bin(e + sh * 2 * kPi); b++) binStart_[size_t(b) + 1]++;
    }
    for (size_t b = 1; b < binStart_.size(); b++) binStart_[b] += binStart_[b - 1];
    binItems_.assign(size_t(binStart_.back()), {0, 0});
    fill_ = binStart_;
    for (int32_t F = A.first; F < A.end; F++) {
      const auto [s, e] = arcs_[size_t(F - A.first)];
      for (int sh = -1; sh <= 1; sh++)
        for (int b = bin(s + sh * 2 * kPi); b <= bin(e + sh * 2 * kPi); b++)
          binItems_[size_t(fill_[size_t(b)]++)] = {F, sh};
    }
    pairs_.clear();
    for (int32_t G = B.first; G < B.end; G++) {
      double s, e;
      arc(G, s, e);
      for (int b = bin(s); b <= bin(e); b++)
        for (int32_t q = binStart_[size_t(b)]; q < binStart_[size_t(b) + 1]; q++) {
          const auto [F, sh] = binItems_[size_t(q)];
          const auto [fs0, fe0] = arcs_[size_t(F - A.first)];
          const double fs = fs0 + sh * 2 * kPi, fe = fe0 + sh * 2 * kPi;
          const double start = std::max(fs, s);
          if (start > std::min(fe, e) || bin(start) != b) continue;
          pairs_.push_back({F, G});
        }
    }
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    for (const auto& [F, G] : pairs_) tasks.push_back({F, G});
    return true;
  }

  // --- loops

  // A run of a flat table, as the facet's lists take it.
  struct Run {
    const int32_t* p;
    size_t n;
    size_t size() const { return n; }
    int32_t operator[](size_t i) const { return p[i]; }
  };

  bool assemble() {
    // The edges by facet (counted), and by start vertex within a facet.
    const size_t nf = f_.size(), ne = edges_.size();
    Table<int32_t> start(nf + 1, 0);
    for (const Edge& e : edges_) start[size_t(e.facet) + 1]++;
    for (size_t i = 0; i < nf; i++) start[i + 1] += start[i];
    Table<Edge> sorted(ne);
    {
      std::vector<int32_t> fill(start.begin(), start.end() - 1);
      for (const Edge& e : edges_) sorted[size_t(fill[size_t(e.facet)]++)] = e;
    }
    auto byFrom = [](const Edge& x, const Edge& y) { return x.from < y.from; };
    // Every edge starts one loop point: a facet's loops take the places of
    // its edges in `loopPoints`, and at most as many places in `loopEnds`.
    Table<int32_t> loopPoints(ne), loopEnds(ne), nloops(nf, 0);
    Table<uint8_t> used(ne, 0);
    for (size_t F = 0; F < nf; F++) {
      const size_t b = size_t(start[F]), e = size_t(start[F + 1]);
      if (b == e) continue;
      std::sort(sorted.begin() + long(b), sorted.begin() + long(e), byFrom);
      for (size_t i = b + 1; i < e; i++)
        if (sorted[i].from == sorted[i - 1].from) return false;
      size_t out = b;
      for (size_t i = b; i < e; i++) {
        if (used[i]) continue;
        size_t cur = i;
        do {
          used[cur] = 1;
          loopPoints[out++] = sorted[cur].from;
          const int32_t next = sorted[cur].to;
          auto it = std::lower_bound(sorted.begin() + long(b), sorted.begin() + long(e), next,
                                     [](const Edge& x, int32_t v) { return x.from < v; });
          if (it == sorted.begin() + long(e) || it->from != next) return false;
          cur = size_t(it - sorted.begin());
          if (used[cur] && cur != i) return false;
        } while (cur != i);
        loopEnds[b + size_t(nloops[F]++)] = int32_t(out - b);
      }
    }
    // The store changes only now that every loop has closed.
    Table<int32_t> newId(points_.size(), -1);
    {
      // The same capacity as reserve() gives, with the pages advised before
      // the input vertices move in.
      std::vector<Vertex> table;
      table.reserve(v_.size() + points_.size());
      adviseHugePages(table.data(), table.capacity() * sizeof(Vertex));
      table.insert(table.end(), std::make_move_iterator(v_.begin()),
                   std::make_move_iterator(v_.end()));
      v_.swap(table);
    }
    const uint64_t all = csg_.nmesh == 64 ? ~uint64_t(0) : (uint64_t(1) << csg_.nmesh) - 1;
    for (size_t F = 0; F < nf; F++) {
      const size_t b = size_t(start[F]), e = size_t(start[F + 1]);
      if (b == e) continue;
      for (size_t i = b; i < e; i++) {
        int32_t& v = loopPoints[i];
        if (newId[size_t(v)] < 0) {
          newId[size_t(v)] = int32_t(v_.size());
          static const Vertex empty{};
          v_.push_back(empty);
          Vertex& r = v_.back();
          r.coords = points_[size_t(v)];
          r.state = Vertex::Kept;
          uint64_t known = all;
          for (int32_t g : triples_[size_t(v)]) {
            r.facetNos.push_back(g);
            known &= ~(uint64_t(1) << f_[size_t(g)].meshno);
          }
          r.meshpos.known = known;
          r.meshpos.inside = known;
        }
        v = newId[size_t(v)];
      }
      FacetLoops& result = f_[F].editResult();
      result.outputVertexNos = Run{loopPoints.data() + b, e - b};
      result.loops = Run{loopEnds.data() + b, size_t(nloops[F])};
      result.n_same = nloops[F];
    }
    return true;
  }

  CSG& csg_;
  std::vector<Facet>& f_;
  std::vector<Vertex>& v_;
  std::vector<Cone> cones_;
  Table<Sector> sectors_;
  KeyTable ids_;
  KeyTable lines_;  // facet pairs whose line is done
  std::vector<int32_t> queue_;          // vertices whose lines are to follow
  std::vector<uint8_t> expanded_;
  Table<Vec3> points_;
  Table<std::array<int32_t, 3>> triples_;
  Table<Edge> edges_;
  Table<Plane> planes_;  // the facets' planes, packed
  std::vector<Scratch> scratch_;
  std::vector<Table<Stretch>> results_;  // per chunk of lines
  std::vector<int> order_;  // per cone, the order in which lines on it visit the others
  std::vector<std::pair<double, double>> arcs_;
  std::vector<int32_t> binStart_, fill_;
  std::vector<std::pair<int32_t, int>> binItems_;
  std::vector<std::pair<int32_t, int32_t>> pairs_;
};

}  // namespace

bool intersectCones(CSG& csg, ConeSearch search) {
  ConeHull hull(csg);
  return hull.run(search);
}

}  // namespace solx
