// Convex polytope clipping and the operations' truth functions (see
// convex_oracle.h for the notation).
#include "tests/support/convex_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace solx_test {

namespace {

using solx::cross;
using solx::dot;
using solx::length;

// Newell's sum gives a normal whose length is twice the polygon's area and whose direction follows
// the vertex winding by the right-hand rule. It is still defined when the first vertices are
// collinear, unlike a cross product of two edges.
Vec3 newell(const std::vector<Vec3>& poly) {
  Vec3 n;
  for (size_t i = 0; i < poly.size(); i++) {
    const Vec3& a = poly[i];
    const Vec3& b = poly[(i + 1) % poly.size()];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n;
}

// Largest absolute coordinate, used to scale the clip tolerance; 0 for an empty polytope.
double scaleOf(const Polytope& p) {
  double s = 0;
  for (const auto& f : p.faces)
    for (const Vec3& v : f) s = std::max({s, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
  return s;
}

// Points of the cut, ordered counter-clockwise seen from the +n side.
std::vector<Vec3> capFace(std::vector<Vec3> pts, const Vec3& n, double eps) {
  // An edge shared by two faces yields its crossing point twice, so any point within eps of one
  // already kept is dropped.
  std::vector<Vec3> uniq;
  for (const Vec3& p : pts) {
    bool dup = false;
    for (const Vec3& q : uniq)
      if (length(p - q) <= eps) dup = true;
    if (!dup) uniq.push_back(p);
  }
  // Fewer than three distinct points means the plane only touched a vertex or an edge, and no cap
  // is made.
  if (uniq.size() < 3) return {};
  Vec3 c;
  for (const Vec3& p : uniq) c += p;
  c = c * (1.0 / uniq.size());
  // u and w = n × u span the plane with (u, w, n) right-handed, so increasing atan2 angle runs
  // counter-clockwise seen from +n; sorting by angle about the centroid orders a convex cut
  // polygon.
  Vec3 u = uniq[0] - c;
  u = u * (1.0 / length(u));
  Vec3 w = cross(n, u);
  std::sort(uniq.begin(), uniq.end(), [&](const Vec3& a, const Vec3& b) {
    return std::atan2(dot(a - c, w), dot(a - c, u)) < std::atan2(dot(b - c, w), dot(b - c, u));
  });
  return uniq;
}

int popcount(uint64_t x) { return __builtin_popcountll(x); }

// Out-of-range m reads as 0 instead of shifting by 64 or more.
bool bit(uint64_t p, int m) { return m >= 0 && m < 64 && ((p >> m) & 1); }

int parseInt(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Rejects empty text and trailing characters after the number.
  if (s.empty() || *end) throw std::invalid_argument("not an integer: " + s);
  return int(v);
}

// Low k bits set, e.g. lowMask(3) = 0b111; the k >= 64 case avoids shifting by 64.
uint64_t lowMask(int k) { return k >= 64 ? ~0ull : k <= 0 ? 0 : (1ull << k) - 1; }

// Postfix program over booleans: '0'..'o' push mesh (code - '0'); & | * -
// pop two; + replaces the stack by the OR of all entries.
bool runProgram(const std::string& prog, uint64_t p) {
  std::vector<bool> st;
  for (char ch : prog) {
    // '0' + 63 is 'o', so the digits and the characters after them map to meshes 0..63; for
    // example 'A' is mesh 17.
    if (ch >= '0' && ch <= 'o') {
      st.push_back(bit(p, ch - '0'));
    } else if (ch == '+') {
      bool any = false;
      for (bool b : st) any = any || b;
      st.assign(1, any);
    } else {
      // h is the top entry and l the one beneath it: "01-" is mesh 0 minus mesh 1, and '*' is
      // exclusive or.
      if (st.size() < 2) throw std::invalid_argument("csgprog: stack underflow");
      bool h = st.back();
      st.pop_back();
      bool l = st.back();
      st.pop_back();
      switch (ch) {
        case '&': st.push_back(l && h); break;
        case '|': st.push_back(l || h); break;
        case '*': st.push_back(l != h); break;
        case '-': st.push_back(l && !h); break;
        default: throw std::invalid_argument(std::string("csgprog: unknown op ") + ch);
      }
    }
  }
  // "01" leaves two entries and is rejected here.
  if (st.size() != 1) throw std::invalid_argument("csgprog: stack does not end with one entry");
  return st[0];
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot open table file " + path);
  // Reads the whole file; its bytes are the table bits.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Region p (inside exactly the meshes of p) from the intersection volumes,
// by inclusion-exclusion over the supersets of p.
std::vector<double> regionsFromIntersections(const std::vector<double>& inter, uint64_t all) {
  // Entry 0 is never computed and stays 0.
  std::vector<double> region(all + 1, 0.0);
  for (uint64_t p = 1; p <= all; p++) {
    double v = 0;
    // Supersets q of p: q = p | r for every r within the complement.
    const uint64_t rest = all & ~p;
    // Submask enumeration: r visits every subset of rest in decreasing order and ends with 0,
    // which is added before the break. The sign (−1)^|r| equals (−1)^(|q|−|p|). With two meshes,
    // region(0b01) = inter(0b01) − inter(0b11).
    for (uint64_t r = rest;; r = (r - 1) & rest) {
      v += (popcount(r) % 2 ? -1.0 : 1.0) * inter[p | r];
      if (r == 0) break;
    }
    region[p] = v;
  }
  return region;
}

}  // namespace

// Facets keep their vertex order, so the faces are counter-clockwise from outside exactly when the
// mesh's facets are.
Polytope polytopeFromMesh(const Mesh& m) {
  Polytope p;
  for (const auto& f : m.facets) {
    std::vector<Vec3> face;
    for (int i : f) face.push_back(m.points[i]);
    p.faces.push_back(face);
  }
  return p;
}

std::vector<HalfSpace> facetHalfSpaces(const Mesh& m) {
  std::vector<HalfSpace> hs;
  for (const auto& f : m.facets) {
    std::vector<Vec3> face;
    Vec3 c;
    for (int i : f) {
      face.push_back(m.points[i]);
      c += m.points[i];
    }
    // d = n · centroid. For a planar facet every vertex gives the same d, and the centroid
    // averages out small non-planarity; an outward normal makes the inside n · x <= d.
    c = c * (1.0 / f.size());
    Vec3 n = newell(face);
    n = n * (1.0 / length(n));
    hs.push_back({n, dot(n, c)});
  }
  return hs;
}

Polytope clip(const Polytope& p, const HalfSpace& h) {
  // The tolerance scales with coordinate size, with a floor of 1e-13; vertices within eps of the
  // plane count as on it.
  const double eps = 1e-13 * std::max(1.0, scaleOf(p));
  bool cuts = false;
  for (const auto& f : p.faces)
    for (const Vec3& v : f) cuts = cuts || dot(h.n, v) - h.d > eps;
  // No vertex strictly outside: the input is returned unchanged, so polytopes merely touching the
  // plane are not rebuilt.
  if (!cuts) return p;
  Polytope out;
  std::vector<Vec3> cut;
  bool anyOutside = false;
  for (const auto& f : p.faces) {
    std::vector<Vec3> kept;
    for (size_t i = 0; i < f.size(); i++) {
      const Vec3& a = f[i];
      const Vec3& b = f[(i + 1) % f.size()];
      // Signed distances of the edge ends (n is unit): above eps is outside, below −eps inside,
      // otherwise on the plane.
      double da = dot(h.n, a) - h.d, db = dot(h.n, b) - h.d;
      if (da > eps) anyOutside = true;
      if (da <= eps) kept.push_back(a);
      if (std::fabs(da) <= eps) cut.push_back(a);
      if ((da < -eps && db > eps) || (da > eps && db < -eps)) {
        // The crossing lies at fraction da/(da − db) along a→b; da = 1, db = −3 gives 0.25.
        Vec3 x = a + (b - a) * (da / (da - db));
        kept.push_back(x);
        cut.push_back(x);
      }
    }
    // Faces wholly outside, or reduced to an edge, vanish.
    if (kept.size() >= 3) out.faces.push_back(kept);
  }
  if (!anyOutside) return p;
  std::vector<Vec3> cap = capFace(cut, h.n, eps);
  // Every face lost means the polytope lay outside h.
  if (out.faces.empty()) return Polytope();
  if (cap.size() >= 3) out.faces.push_back(cap);
  return out;
}

// Sums signed tetrahedra from the vertex average c to each fan triangle of each face. For closed,
// consistently oriented faces the choice of c cancels, and outward winding makes the sum positive;
// a unit cube gives 1.
double volume(const Polytope& p) {
  Vec3 c;
  size_t n = 0;
  for (const auto& f : p.faces)
    for (const Vec3& v : f) c += v, n++;
  if (n == 0) return 0;
  c = c * (1.0 / n);
  double vol = 0;
  for (const auto& f : p.faces)
    for (size_t i = 1; i + 1 < f.size(); i++)
      vol += dot(f[0] - c, cross(f[i] - c, f[i + 1] - c));
  return vol / 6;
}

double intersectionVolume(const std::vector<Mesh>& convex, uint64_t subset) {
  if (subset == 0) throw std::invalid_argument("intersectionVolume: empty subset");
  // The lowest mesh of the subset is the start; the others clip it in index order, stopping once
  // it is empty.
  int first = __builtin_ctzll(subset);
  Polytope p = polytopeFromMesh(convex[first]);
  for (size_t m = first + 1; m < convex.size() && !p.faces.empty(); m++) {
    if (!bit(subset, int(m))) continue;
    for (const HalfSpace& h : facetHalfSpaces(convex[m])) {
      p = clip(p, h);
      if (p.faces.empty()) break;
    }
  }
  return volume(p);
}

std::vector<double> regionVolumes(const std::vector<Mesh>& convex) {
  const int n = int(convex.size());
  if (n < 1 || n > 16) throw std::invalid_argument("regionVolumes: 1 to 16 meshes");
  const uint64_t all = (1ull << n) - 1;
  std::vector<double> inter(all + 1, 0.0);
  // The intersection of S is that of S without its highest mesh, clipped by
  // the highest mesh's planes.
  std::vector<Polytope> poly(all + 1);
  for (uint64_t s = 1; s <= all; s++) {
    // top is the highest set bit, so rest < s and poly[rest] is already built; s = 0b101 gives top
    // = 2 and rest = 0b001.
    const int top = 63 - __builtin_clzll(s);
    const uint64_t rest = s & ~(1ull << top);
    if (rest == 0) {
      poly[s] = polytopeFromMesh(convex[top]);
    } else {
      poly[s] = poly[rest];
      for (const HalfSpace& h : facetHalfSpaces(convex[top])) {
        if (poly[s].faces.empty()) break;
        poly[s] = clip(poly[s], h);
      }
    }
    inter[s] = volume(poly[s]);
  }
  return regionsFromIntersections(inter, all);
}

std::vector<double> regionVolumesOfPieces(const std::vector<std::vector<Mesh>>& pieces) {
  const int n = int(pieces.size());
  if (n < 1 || n > 16) throw std::invalid_argument("regionVolumesOfPieces: 1 to 16 meshes");
  const uint64_t all = (1ull << n) - 1;
  // A convex piece kept as its facet planes plus a bounding box. The box lets a part skip pieces
  // it cannot meet.
  struct Piece {
    std::vector<HalfSpace> planes;
    solx::Box box;
  };
  std::vector<std::vector<Piece>> convex(static_cast<size_t>(n));
  for (int m = 0; m < n; m++)
    for (const Mesh& p : pieces[size_t(m)]) convex[size_t(m)].push_back({facetHalfSpaces(p), p.bbox()});
  auto boxOf = [](const Polytope& p) {
    solx::Box b;
    for (const auto& f : p.faces)
      for (const Vec3& v : f) b.extend(v);
    return b;
  };
  auto overlap = [](const solx::Box& a, const solx::Box& b) {
    for (int k = 0; k < 3; k++)
      if (a.max[k] < b.min[k] || b.max[k] < a.min[k]) return false;
    return true;
  };
  std::vector<double> inter(all + 1, 0.0);
  // The intersection of S | {m} (m above every mesh of S) is the pieces of
  // S's intersection clipped by each piece of m in turn.
  std::function<void(uint64_t, const std::vector<Polytope>&)> extend =
      [&](uint64_t s, const std::vector<Polytope>& parts) {
        // from is one above the highest mesh of s, or 0 when s is empty. Meshes are therefore
        // added in increasing order, and each subset is reached by one path, e.g. {0} → {0,1} →
        // {0,1,2}.
        const int from = s ? 64 - __builtin_clzll(s) : 0;
        for (int m = from; m < n; m++) {
          std::vector<Polytope> next;
          double v = 0;
          // At the root, parts is empty and the loop runs over mesh m's own pieces instead; these
          // become the parts of the one-mesh subset.
          for (size_t i = 0; i < (s ? parts.size() : pieces[size_t(m)].size()); i++) {
            if (!s) {
              next.push_back(polytopeFromMesh(pieces[size_t(m)][i]));
              v += volume(next.back());
              continue;
            }
            const solx::Box pb = boxOf(parts[i]);
            for (const Piece& q : convex[size_t(m)]) {
              if (!overlap(pb, q.box)) continue;
              // Each part of S's intersection is clipped by every piece of m. The pieces of one
              // mesh have disjoint interiors, so the clipped parts stay disjoint and their volumes
              // add.
              Polytope c = parts[i];
              for (const HalfSpace& h : q.planes) {
                if (c.faces.empty()) break;
                c = clip(c, h);
              }
              double cv = c.faces.empty() ? 0 : volume(c);
              // Parts with no volume are neither counted nor extended.
              if (cv <= 0) continue;
              v += cv;
              next.push_back(std::move(c));
            }
          }
          const uint64_t t = s | (1ull << m);
          inter[t] = v;
          // When t's intersection is empty, the subsets extending t by higher meshes are skipped
          // and keep inter 0, which is their true volume.
          if (!next.empty()) extend(t, next);
        }
      };
  extend(0, {});
  return regionsFromIntersections(inter, all);
}

Truth truthFor(const std::vector<std::string>& a, int n) {
  if (a.empty()) throw std::invalid_argument("truthFor: no operation");
  const std::string& op = a[0];
  const uint64_t all = lowMask(n);
  auto arg = [&](size_t i) -> const std::string& {
    if (a.size() <= i) throw std::invalid_argument(op + ": missing argument");
    return a[i];
  };
  if (op == "-inter") return [all](uint64_t p) { return p == all; };
  if (op == "-union") return [](uint64_t p) { return p != 0; };
  if (op == "-xor") return [](uint64_t p) { return popcount(p) % 2 == 1; };
  if (op == "-min2") return [](uint64_t p) { return popcount(p) >= 2; };
  // At least n − 2 meshes: with n = 5 that is 3.
  if (op == "-min-2") return [n](uint64_t p) { return popcount(p) >= n - 2; };
  if (op == "-csgminn") {
    int k = parseInt(arg(1));
    return [k](uint64_t p) { return popcount(p) >= k; };
  }
  if (op == "-csgnmesh") {
    int k = parseInt(arg(1));
    return [k](uint64_t p) { return popcount(p) == k; };
  }
  if (op == "-csgminmax") {
    const std::string& s = arg(1);
    size_t comma = s.find(',');
    if (comma == std::string::npos) throw std::invalid_argument("-csgminmax: a,b");
    int lo = parseInt(s.substr(0, comma)), hi = parseInt(s.substr(comma + 1));
    return [lo, hi](uint64_t p) { return popcount(p) >= lo && popcount(p) <= hi; };
  }
  if (op == "-diff") {
    // The first k meshes form A and the rest B, so this is union(A) minus union(B); n = 4, k = 2
    // gives A = 0b0011, B = 0b1100.
    uint64_t A = lowMask(parseInt(arg(1))) & all, B = all & ~A;
    return [A, B](uint64_t p) { return (p & A) != 0 && (p & B) == 0; };
  }
  if (op == "-inter2union") {
    uint64_t A = lowMask(parseInt(arg(1))) & all, B = all & ~A;
    // Same grouping as -diff, with union(A) intersected with union(B).
    return [A, B](uint64_t p) { return (p & A) != 0 && (p & B) != 0; };
  }
  if (op == "-csgtable") {
    uint32_t table = uint32_t(parseInt(arg(1)));
    // Bit p of the table gives pattern p; patterns from 32 up read false.
    return [table](uint64_t p) { return p < 32 && ((table >> p) & 1); };
  }
  if (op == "-csglargetable") {
    std::vector<unsigned char> bytes = readBytes(arg(1));
    return [bytes](uint64_t p) {
      // Byte p / 8, bit p % 8 counted from the least significant; patterns past the end of the
      // file read false.
      return p / 8 < bytes.size() && ((bytes[p / 8] >> (p % 8)) & 1);
    };
  }
  if (op == "-csgprog") {
    std::string prog = arg(1);
    // Every character is processed whatever the pattern, so stack and operator errors throw here,
    // not inside a later truth call.
    runProgram(prog, 0);  // reject malformed programs now
    return [prog](uint64_t p) { return runProgram(prog, p); };
  }
  // Meshes 0, 1, 2: this one is (mesh 0 ∪ mesh 1) − mesh 2.
  if (op == "-AuBmC") return [](uint64_t p) { return (bit(p, 0) || bit(p, 1)) && !bit(p, 2); };
  if (op == "-BuCmA") return [](uint64_t p) { return (bit(p, 1) || bit(p, 2)) && !bit(p, 0); };
  if (op == "-AmBiC") return [](uint64_t p) { return bit(p, 0) && !bit(p, 1) && bit(p, 2); };
  if (op == "-dither")
    return [](uint64_t p) {
      // x is mesh 2, or all of meshes 3, 4 and 5. The result takes mesh 0 where x holds and mesh 1
      // elsewhere.
      bool x = bit(p, 2) || (bit(p, 3) && bit(p, 4) && bit(p, 5));
      return (bit(p, 0) && x) || (bit(p, 1) && !x);
    };
  throw std::invalid_argument("truthFor: unknown operation " + op);
}

double expectedVolume(const std::vector<double>& regions, const Truth& truth) {
  // Pattern 0 is the space outside every mesh, so accepting it makes the result infinite.
  if (truth(0)) throw std::domain_error("the operation holds outside every mesh: unbounded");
  double v = 0;
  // regions has 2^N entries, so p covers every non-empty pattern.
  for (uint64_t p = 1; p < regions.size(); p++)
    if (truth(p)) v += regions[p];
  return v;
}

}  // namespace solx_test
