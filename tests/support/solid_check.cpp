// Result-file reader and solid validator (see solid_check.h for the notation).
#include "tests/support/solid_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace solx_test {

namespace {

using solx::cross;
using solx::dot;
using solx::length;

std::string fmtPoint(const Vec3& p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%.10g, %.10g, %.10g)", p.x, p.y, p.z);
  return buf;
}

// Appends to `problems` at most `limit` lines per kind.
struct ProblemLog {
  std::string& text;
  // Counts every add per kind, also those past the limit, so summarize can print the total.
  std::map<std::string, int> counts;
  void add(const std::string& kind, const std::string& detail, int limit = 5) {
    int& c = counts[kind];
    // The post-increment tests the count before this call: with limit 5 the first five details of
    // a kind are written.
    if (c++ < limit) text += "  " + kind + ": " + detail + "\n";
  }
  void summarize() {
    for (const auto& kv : counts)
      if (kv.second > 5) text += "  (" + std::to_string(kv.second) + " times " + kv.first + ")\n";
  }
};

// Newell's method: summing over the edges gives a normal whose length, for a planar loop, is twice
// the loop's area; it follows the loop order and tolerates non-convex loops.
Vec3 loopNormal(const ResultMesh& m, const std::vector<int>& loop) {
  Vec3 n;
  for (size_t i = 0; i < loop.size(); i++) {
    const Vec3& a = m.points[loop[i]];
    const Vec3& b = m.points[loop[(i + 1) % loop.size()]];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n;
}

// Points that share exact coordinates get one canonical number.
std::vector<int> mergeEqualPoints(const ResultMesh& m) {
  // Sorting indices by coordinates, with the index as tie-break, puts equal points side by side,
  // smallest index first, so each group maps to that index. Example: points 0 (1,0,0), 1 (0,0,0),
  // 2 (1,0,0) sort as 1, 0, 2, giving canon = {0, 1, 0}.
  std::vector<int> order(m.points.size()), canon(m.points.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = int(i);
  auto less = [&](int a, int b) {
    const Vec3 &p = m.points[a], &q = m.points[b];
    if (p.x != q.x) return p.x < q.x;
    if (p.y != q.y) return p.y < q.y;
    if (p.z != q.z) return p.z < q.z;
    return a < b;
  };
  std::sort(order.begin(), order.end(), less);
  for (size_t i = 0; i < order.size(); i++)
    canon[order[i]] = (i > 0 && m.points[order[i]] == m.points[order[i - 1]]) ? canon[order[i - 1]]
                                                                              : order[i];
  return canon;
}

// Finds the points lying in the interior of a segment, through the points
// sorted along each axis: the query scans the axis where the segment is
// shortest.
class PointsOnSegment {
 public:
  PointsOnSegment(const ResultMesh& m, const std::vector<int>& canon, double tol)
      : m_(m), tol_(tol) {
    // Only canonical points are indexed, so a point repeated in the file is found once.
    for (size_t i = 0; i < m.points.size(); i++)
      if (canon[i] == int(i))
        for (int k = 0; k < 3; k++) sorted_[k].push_back({m.points[i][k], int(i)});
    for (int k = 0; k < 3; k++) std::sort(sorted_[k].begin(), sorted_[k].end());
  }

  // (parameter, point) pairs strictly inside a -> b, ordered from a.
  void find(int a, int b, std::vector<std::pair<double, int>>& out) const {
    out.clear();
    const Vec3 &pa = m_.points[a], &pb = m_.points[b];
    Vec3 d = pb - pa;
    double len2 = dot(d, d);
    if (len2 == 0) return;
    // The axis where the segment spans least gives the narrowest candidate range; a segment along
    // x is scanned along y or z, where the range is only 2 * tol wide.
    int axis = 0;
    for (int k = 1; k < 3; k++)
      if (std::fabs(d[k]) < std::fabs(d[axis])) axis = k;
    double lo = std::min(pa[axis], pb[axis]) - tol_, hi = std::max(pa[axis], pb[axis]) + tol_;
    const auto& s = sorted_[axis];
    auto it = std::lower_bound(s.begin(), s.end(), std::make_pair(lo, -1));
    double len = std::sqrt(len2);
    for (; it != s.end() && it->first <= hi; ++it) {
      int v = it->second;
      if (v == a || v == b) continue;
      Vec3 w = m_.points[v] - pa;
      double t = dot(w, d) / len2;
      // t * len is the distance from a along the segment; points within tol of either end count as
      // that endpoint, not as a split.
      if (t * len <= tol_ || (1 - t) * len <= tol_) continue;
      if (length(w - d * t) <= tol_) out.push_back({t, v});
    }
    // Sorting by parameter orders the split points from a to b, so checkSolid can walk them as
    // consecutive sub-edges.
    std::sort(out.begin(), out.end());
  }

 private:
  const ResultMesh& m_;
  double tol_;
  std::vector<std::pair<double, int>> sorted_[3];
};

// Only ever sets ok to false; loops that fail the size or index test are skipped, so the later
// tests never index out of range.
void checkLoopShapes(const ResultMesh& m, double tol, ProblemLog& log, bool& ok) {
  const int nv = int(m.points.size());
  for (size_t l = 0; l < m.loops.size(); l++) {
    const auto& loop = m.loops[l];
    std::string where = "loop " + std::to_string(l);
    if (loop.size() < 3) {
      log.add("loop with fewer than 3 points", where);
      ok = false;
      continue;
    }
    bool indicesOk = true;
    for (int v : loop)
      if (v < 0 || v >= nv) indicesOk = false;
    if (!indicesOk) {
      log.add("point index out of range", where);
      ok = false;
      continue;
    }
    for (size_t i = 0; i < loop.size(); i++)
      if (m.points[loop[i]] == m.points[loop[(i + 1) % loop.size()]]) {
        log.add("zero-length edge", where + " at " + fmtPoint(m.points[loop[i]]));
        ok = false;
      }
    Vec3 n = loopNormal(m, loop);
    double nl = length(n);
    // A zero normal means collinear or coincident points; the plane test needs a unit normal, so
    // the loop is skipped.
    if (nl == 0) {
      log.add("loop with zero area", where);
      ok = false;
      continue;
    }
    n = n * (1.0 / nl);
    const Vec3& p0 = m.points[loop[0]];
    for (int v : loop) {
      // Distance from the plane through the first point; only the first point that is off the
      // plane is reported for each loop.
      double dist = std::fabs(dot(m.points[v] - p0, n));
      if (dist > tol) {
        log.add("non-planar loop", where + ": point " + fmtPoint(m.points[v]) + " is " +
                                       std::to_string(dist) + " off the plane");
        ok = false;
        break;
      }
    }
  }
}

}  // namespace

bool readResultOFF(const std::string& path, ResultMesh& out, std::string* error) {
  out = ResultMesh();
  std::ifstream in(path);
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what;
    return false;
  };
  if (!in) return fail("cannot open");
  std::string line;
  if (!std::getline(in, line) || line != "OFF") return fail("first line is not \"OFF\"");
  long nv, nf, zero;
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "%ld %ld %ld", &nv, &nf, &zero) != 3 ||
      nv < 0 || nf < 0)
    return fail("bad counts line \"" + line + "\"");
  for (long i = 0; i < nv; i++) {
    Vec3 p;
    char extra;
    if (!std::getline(in, line) ||
        std::sscanf(line.c_str(), "%lf %lf %lf %c", &p.x, &p.y, &p.z, &extra) != 3)
      return fail("bad vertex line " + std::to_string(i + 3) + " \"" + line + "\"");
    out.points.push_back(p);
  }
  for (long i = 0; i < nf; i++) {
    if (!std::getline(in, line)) return fail("missing facet line " + std::to_string(i));
    std::istringstream ls(line);
    long n;
    std::vector<int> loop;
    std::array<double, 3> col;
    bool ok = bool(ls >> n) && n >= 0;
    for (long k = 0; ok && k < n; k++) {
      long v;
      ok = bool(ls >> v);
      loop.push_back(int(v));
    }
    // A facet line must hold exactly three colour values after its n indices; indices are not
    // range-checked here, checkLoopShapes does that.
    ok = ok && bool(ls >> col[0] >> col[1] >> col[2]);
    std::string rest;
    if (!ok || (ls >> rest))
      return fail("bad facet line " + std::to_string(nv + 3 + i) + " \"" + line + "\"");
    out.loops.push_back(loop);
    out.colors.push_back(col);
  }
  // An empty line after the last facet is accepted, and nothing after it is read.
  if (std::getline(in, line) && !line.empty()) return fail("text after the last facet line");
  return true;
}

ResultMesh toResultMesh(const Mesh& m) {
  ResultMesh r;
  r.points = m.points;
  r.loops = m.facets;
  r.colors.assign(m.facets.size(), {0, 0, 0});
  return r;
}

double signedVolume(const ResultMesh& m) {
  solx::Box b;
  for (const Vec3& p : m.points) b.extend(p);
  // Centring on the bounding-box midpoint keeps the terms small for meshes far from the origin;
  // for a closed mesh the exact volume does not depend on the centre.
  Vec3 c = m.points.empty() ? Vec3() : (b.min + b.max) * 0.5;
  double v = 0;
  for (const auto& loop : m.loops) {
    if (loop.size() < 3) continue;
    Vec3 p0 = m.points[loop[0]] - c;
    for (size_t i = 1; i + 1 < loop.size(); i++)
      v += dot(p0, cross(m.points[loop[i]] - c, m.points[loop[i + 1]] - c));
  }
  return v / 6;
}

double signedVolume(const Mesh& m) { return signedVolume(toResultMesh(m)); }

SolidReport checkSolid(const ResultMesh& m, double relTol) {
  SolidReport r;
  ProblemLog log{r.problems, {}};
  solx::Box b;
  for (const Vec3& p : m.points) {
    b.extend(p);
    r.maxAbsCoord = std::max({r.maxAbsCoord, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  }
  const double diag = m.points.empty() ? 0 : length(b.max - b.min);
  // Example: relTol 1e-9 on a unit cube, diagonal about 1.732, gives tol about 1.7e-9.
  const double tol = relTol * diag;

  r.wellFormed = true;
  checkLoopShapes(m, tol, log, r.wellFormed);
  // Area, volume and edge pairing need valid indices and loops that are not degenerate, so the
  // report returns early.
  if (!r.wellFormed) {
    log.summarize();
    return r;
  }
  for (const auto& loop : m.loops) r.area += 0.5 * length(loopNormal(m, loop));
  r.volume = signedVolume(m);

  // Count split directed edges; key = from * npoints + to on canonical points.
  const std::vector<int> canon = mergeEqualPoints(m);
  PointsOnSegment onSegment(m, canon, tol);
  const uint64_t np = m.points.size();
  std::unordered_map<uint64_t, int> count;
  std::vector<std::pair<double, int>> inner;
  for (const auto& loop : m.loops)
    for (size_t i = 0; i < loop.size(); i++) {
      int a = canon[loop[i]], c = canon[loop[(i + 1) % loop.size()]];
      // An edge passing through other points is cut at them, so it still pairs with the shorter
      // edges of neighbouring loops. Example: a->c with b on it counts a->b and b->c.
      onSegment.find(a, c, inner);
      r.tJunctionSplits += inner.size();
      int from = a;
      for (const auto& tv : inner) {
        // from is promoted to uint64_t, so from * np + to is a distinct key for every ordered
        // pair.
        count[from * np + tv.second]++;
        from = tv.second;
      }
      count[from * np + c]++;
    }
  std::vector<uint64_t> keys;
  for (const auto& kv : count) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());  // deterministic report order
  for (uint64_t k : keys) {
    uint64_t a = k / np, c = k % np;
    auto it = count.find(c * np + a);
    int back = it == count.end() ? 0 : it->second;
    int fwd = count[k];
    // Only the excess on this key's side is counted, and the reverse key then has back > fwd and
    // adds nothing. Example: a->b used twice and b->a once adds 1.
    if (fwd > back) {
      r.unpairedEdges += fwd - back;
      log.add("unpaired directed edge",
              fmtPoint(m.points[a]) + " -> " + fmtPoint(m.points[c]) + " used " +
                  std::to_string(fwd) + " times, reverse " + std::to_string(back) + " times");
    }
  }
  r.closed = r.unpairedEdges == 0;
  log.summarize();
  return r;
}

ResultMesh toResultMesh(const solimix::Result& r) {
  ResultMesh m;
  for (size_t i = 0; i + 2 < r.vertices.size(); i += 3)
    m.points.push_back(Vec3(r.vertices[i], r.vertices[i + 1], r.vertices[i + 2]));
  for (const solimix::Result::Facet& f : r.facets)
    for (const std::vector<int32_t>& loop : f.loops) {
      m.loops.emplace_back(loop.begin(), loop.end());
      m.colors.push_back({0, 0, 0});
    }
  return m;
}

ResultMesh roundedAsWritten(ResultMesh m, int digits) {
  char text[64];
  for (Vec3& p : m.points)
    for (int k = 0; k < 3; k++) {
      // Printing with %.*g and parsing back gives the coordinates that a writer with that many
      // digits would store.
      std::snprintf(text, sizeof text, "%.*g", digits, p[k]);
      p[k] = std::strtod(text, nullptr);
    }
  return m;
}

ResultMesh toResultMesh(const solimix::Mesh& m) {
  ResultMesh out;
  for (size_t i = 0; i + 2 < m.coords.size(); i += 3)
    out.points.push_back(Vec3(m.coords[i], m.coords[i + 1], m.coords[i + 2]));
  for (const std::vector<int32_t>& f : m.facets) {
    out.loops.emplace_back(f.begin(), f.end());
    out.colors.push_back({0, 0, 0});
  }
  return out;
}

std::string solidProblems(const ResultMesh& m, double expectedVolume, double relTol,
                          double absTol) {
  SolidReport r = checkSolid(m);
  // A negative absTol selects a default of area times largest coordinate times 5e-10; for a unit
  // sphere (area about 12.57) that is about 6.3e-9.
  if (absTol < 0) absTol = r.area * 5e-10 * r.maxAbsCoord;
  const double err = std::fabs(r.volume - expectedVolume);
  const double allowed = relTol * std::fabs(expectedVolume) + absTol;
  if (r.wellFormed && r.closed && err <= allowed) return "";
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "volume %.15g, expected %.15g (error %.3g, relative %.3g, allowed %.3g); "
                "%zu points, %zu loops, %zu T-junction splits, %zu unpaired edges\n",
                r.volume, expectedVolume, err, expectedVolume != 0 ? err / std::fabs(expectedVolume) : err,
                allowed, m.points.size(), m.loops.size(), r.tJunctionSplits, r.unpairedEdges);
  std::string what = !r.wellFormed ? "malformed loops; "
                     : !r.closed   ? "not closed / inconsistently oriented; "
                                   : "wrong volume; ";
  return what + buf + r.problems;
}

std::string closedSolidProblems(const ResultMesh& m, double* volume) {
  SolidReport r = checkSolid(m);
  // The volume is handed back whether or not the solid passes.
  if (volume) *volume = r.volume;
  if (r.wellFormed && r.closed) return "";
  return (r.wellFormed ? "not closed / inconsistently oriented: " : "malformed loops: ") +
         std::to_string(r.unpairedEdges) + " unpaired edges\n" + r.problems;
}

}  // namespace solx_test
