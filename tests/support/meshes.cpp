// Mesh generators and transforms for tests, benchmarks and fuzz targets.
#include "tests/support/meshes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "core/CSG.h"

namespace solx_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

Vec3 normalized(const Vec3& v) { return v * (1.0 / solx::length(v)); }

// Newell sum over indexed vertices, left unnormalised because only its sign against a direction is
// used in this file.
Vec3 newellNormal(const Mesh& m, const std::vector<int>& f) {
  Vec3 n;
  for (size_t i = 0; i < f.size(); i++) {
    const Vec3& a = m.points[f[i]];
    const Vec3& b = m.points[f[(i + 1) % f.size()]];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n;
}

Vec3 facetCentroid(const Mesh& m, const std::vector<int>& f) {
  Vec3 c;
  for (int i : f) c += m.points[i];
  return c * (1.0 / f.size());
}

// For meshes that are star-shaped around `centre`: turn every facet so that
// its normal points away from the centre.
void orientOutwardFrom(Mesh& m, const Vec3& centre) {
  // A facet is reversed when its normal points back toward centre as seen from the facet centroid.
  // A facet whose plane passes through centre gives 0 and keeps its order.
  for (auto& f : m.facets)
    if (solx::dot(newellNormal(m, f), facetCentroid(m, f) - centre) < 0)
      std::reverse(f.begin(), f.end());
}

}  // namespace

size_t Mesh::triangleCount() const {
  size_t n = 0;
  // A fan-triangulated n-gon has n − 2 triangles; facets with fewer than two vertices count 0.
  for (const auto& f : facets) n += f.size() >= 2 ? f.size() - 2 : 0;
  return n;
}

solx::Box Mesh::bbox() const {
  solx::Box b;
  for (const Vec3& p : points) b.extend(p);
  return b;
}

double Random::uniform() {
  // The two draws give 27 and 26 bits. hi scaled up past lo's 26 bits plus lo forms a 53-bit
  // integer, which the final factor maps into [0, 1).
  uint64_t hi = gen_() >> 5, lo = gen_() >> 6;  // 27 + 26 bits
  return (hi * 67108864.0 + lo) * (1.0 / 9007199254740992.0);
}

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

Vec3 Random::inBall(double radius) {
  for (;;) {
    // Rejection sampling in the cube [−1, 1]³ gives points uniform in the ball; about 52% of tries
    // are accepted.
    Vec3 p(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    if (solx::dot(p, p) <= 1) return p * radius;
  }
}

Vec3 Random::onSphere() {
  for (;;) {
    Vec3 p = inBall(1.0);
    double l = solx::length(p);
    // Points near the origin are rejected so that normalising does not magnify rounding; the
    // direction of a uniform ball point is uniform on the sphere.
    if (l > 0.1) return p * (1.0 / l);
  }
}

Mesh box(const Vec3& lo, const Vec3& hi) {
  Mesh m;
  for (int i = 0; i < 8; i++)
    m.points.push_back(Vec3(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z));
  // Facets in order −z, +z, −y, +y, −x, +x, each counter-clockwise seen from outside.
  m.facets = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  return m;
}

Mesh icosphere(int subdivisions, double radius, const Vec3& centre) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  // The points (±1, ±t, 0) and their cyclic shifts are the vertices of a regular icosahedron,
  // projected onto the unit sphere below.
  std::vector<Vec3> p = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0},
                         {0, -1, t}, {0, 1, t},  {0, -1, -t}, {0, 1, -t},
                         {t, 0, -1}, {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
  for (Vec3& v : p) v = normalized(v);
  std::vector<std::vector<int>> f = {
      {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
      {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
      {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (int s = 0; s < subdivisions; s++) {
    // mid caches each edge's midpoint under its sorted vertex pair. The two triangles sharing an
    // edge therefore get the same new vertex, and the mesh stays closed. Each level multiplies the
    // triangle count by 4: 20, 80, 320.
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      p.push_back(normalized(p[a] + p[b]));
      int idx = int(p.size()) - 1;
      mid[key] = idx;
      return idx;
    };
    std::vector<std::vector<int>> nf;
    for (const auto& tri : f) {
      int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
      nf.push_back({tri[0], a, c});
      nf.push_back({tri[1], b, a});
      nf.push_back({tri[2], c, b});
      nf.push_back({a, b, c});
    }
    f.swap(nf);
  }
  Mesh m;
  for (const Vec3& v : p) m.points.push_back(centre + v * radius);
  m.facets = f;
  // Winding is set by orienting from the centre rather than taken from the lists above.
  orientOutwardFrom(m, centre);
  return m;
}

Mesh uvSphere(int nlat, int nlon, double radius, const Vec3& centre) {
  // nlat − 1 rings of nlon points plus two poles give 2·nlon·(nlat − 1) triangles; nlat 2, nlon 3
  // gives 5 points and 6 triangles.
  if (nlat < 2 || nlon < 3) throw std::invalid_argument("uvSphere: nlat >= 2, nlon >= 3");
  Mesh m;
  m.points.push_back(centre + Vec3(0, 0, radius));
  for (int i = 1; i < nlat; i++) {
    double th = kPi * i / nlat;
    for (int j = 0; j < nlon; j++) {
      double ph = 2 * kPi * j / nlon;
      m.points.push_back(centre + Vec3(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph),
                                       std::cos(th)) * radius);
    }
  }
  m.points.push_back(centre + Vec3(0, 0, -radius));
  const int south = int(m.points.size()) - 1;
  // Ring i is numbered from 1 and starts after the north pole; j = nlon wraps to the ring's first
  // point.
  auto ring = [&](int i, int j) { return 1 + (i - 1) * nlon + (j % nlon); };
  for (int j = 0; j < nlon; j++) {
    m.facets.push_back({0, ring(1, j), ring(1, j + 1)});
    m.facets.push_back({south, ring(nlat - 1, j + 1), ring(nlat - 1, j)});
    for (int i = 1; i + 1 < nlat; i++) {
      m.facets.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
      m.facets.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
    }
  }
  orientOutwardFrom(m, centre);
  return m;
}

Mesh uvSphereWithTriangles(int triangles, double radius, const Vec3& centre) {
  int nlat = 2;
  while (4 * nlat * (nlat - 1) < triangles) nlat++;
  return uvSphere(nlat, 2 * nlat, radius, centre);
}

Mesh torus(double R, double r, int nu, int nv, const Vec3& centre) {
  Mesh m;
  for (int i = 0; i < nu; i++) {
    double u = 2 * kPi * i / nu;
    for (int j = 0; j < nv; j++) {
      double v = 2 * kPi * j / nv;
      // Distance from the z axis of the point at tube angle v.
      double w = R + r * std::cos(v);
      m.points.push_back(centre + Vec3(w * std::cos(u), w * std::sin(u), r * std::sin(v)));
    }
  }
  // Both indices wrap, so the last row and column join the first.
  auto at = [&](int i, int j) { return (i % nu) * nv + (j % nv); };
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      // Quads split in two triangles: the program expects planar facets.
      m.facets.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.facets.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  // Outward means away from the tube's centre circle.
  for (auto& f : m.facets) {
    Vec3 c = facetCentroid(m, f) - centre;
    double l = std::sqrt(c.x * c.x + c.y * c.y);
    // axis is the point of the tube's centre circle in the direction of the centroid; c − axis
    // points out of the tube there.
    Vec3 axis(c.x * R / l, c.y * R / l, 0);
    if (solx::dot(newellNormal(m, f), c - axis) < 0) std::reverse(f.begin(), f.end());
  }
  return m;
}

Mesh cylinder(int n, double r, double z0, double z1) {
  Mesh m;
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < n; i++) {
      double a = 2 * kPi * i / n;
      m.points.push_back(Vec3(r * std::cos(a), r * std::sin(a), k ? z1 : z0));
    }
  std::vector<int> bottom, top;
  for (int i = 0; i < n; i++) {
    // The bottom ring is listed in reverse so the cap is counter-clockwise seen from below. Side
    // quads i, j, n + j, n + i are counter-clockwise from outside.
    bottom.push_back(n - 1 - i);
    top.push_back(n + i);
    int j = (i + 1) % n;
    m.facets.push_back({i, j, n + j, n + i});
  }
  m.facets.push_back(bottom);
  m.facets.push_back(top);
  return m;
}

Mesh uvSphereQuads(int nlat, int nlon, double radius, const Vec3& centre) {
  // Keeps uvSphere's points and pole fans but replaces each band's two triangles with one quad.
  // The quad is planar, since its two rings are horizontal circles sampled at the same angles.
  Mesh m = uvSphere(nlat, nlon, radius, centre);
  const int south = int(m.points.size()) - 1;
  auto ring = [&](int i, int j) { return 1 + (i - 1) * nlon + (j % nlon); };
  m.facets.clear();
  for (int j = 0; j < nlon; j++) {
    m.facets.push_back({0, ring(1, j), ring(1, j + 1)});
    m.facets.push_back({south, ring(nlat - 1, j + 1), ring(nlat - 1, j)});
    for (int i = 1; i + 1 < nlat; i++)
      m.facets.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1), ring(i, j + 1)});
  }
  orientOutwardFrom(m, centre);
  return m;
}

Mesh griddedBox(const Vec3& lo, const Vec3& hi, int n) {
  if (n < 1) throw std::invalid_argument("griddedBox: n >= 1");
  Mesh m;
  std::map<std::array<int, 3>, int> index;
  // Grid coordinates 0..n per axis map linearly onto lo..hi, and the cache makes faces sharing an
  // edge or corner reuse vertices.
  auto point = [&](std::array<int, 3> g) {
    auto it = index.find(g);
    if (it != index.end()) return it->second;
    Vec3 p;
    for (int k = 0; k < 3; k++) p[k] = lo[k] + (hi[k] - lo[k]) * g[size_t(k)] / n;
    m.points.push_back(p);
    return index[g] = int(m.points.size()) - 1;
  };
  for (int a = 0; a < 3; a++)
    for (int side = 0; side <= n; side += n)
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          int b = (a + 1) % 3, c = (a + 2) % 3;
          auto g = [&](int u, int v) {
            std::array<int, 3> r;
            r[size_t(a)] = side;
            r[size_t(b)] = u;
            r[size_t(c)] = v;
            return point(r);
          };
          m.facets.push_back({g(i, j), g(i + 1, j), g(i + 1, j + 1)});
          m.facets.push_back({g(i, j), g(i + 1, j + 1), g(i, j + 1)});
        }
  orientOutwardFrom(m, (lo + hi) * 0.5);
  return m;
}

Mesh cylinderAlong(int axis, int n, double r, const Vec3& centre, double halfLength) {
  // A z-aligned cylinder centred on the origin, before the axis exchange and the shift.
  Mesh m = cylinder(n, r, -halfLength, halfLength);
  for (Vec3& p : m.points) {
    Vec3 q = p;
    // z goes to `axis`; a cyclic exchange keeps the orientation.
    if (axis == 0) q = Vec3(p.z, p.x, p.y);
    else if (axis == 1) q = Vec3(p.y, p.z, p.x);
    p = q + centre;
  }
  return m;
}

std::vector<Mesh> torusPieces(double R, double r, int nu, int nv, const Vec3& centre) {
  // Each piece joins meridian ring i to ring i + 1 (wrapping) with nv quads and closes both ends
  // with flat ring caps. Neighbouring pieces share a cap.
  Mesh t = torus(R, r, nu, nv, centre);
  std::vector<Mesh> pieces;
  for (int i = 0; i < nu; i++) {
    Mesh p;
    for (int s = 0; s < 2; s++)
      for (int j = 0; j < nv; j++) p.points.push_back(t.points[size_t(((i + s) % nu) * nv + j)]);
    std::vector<int> cap0, cap1;
    for (int j = 0; j < nv; j++) {
      int k = (j + 1) % nv;
      p.facets.push_back({j, nv + j, nv + k, k});
      cap0.push_back(j);
      cap1.push_back(nv + j);
    }
    p.facets.push_back(cap0);
    p.facets.push_back(cap1);
    // Winding is set from the piece's own vertex average.
    orientOutwardFrom(p, centroidOfPoints(p));
    pieces.push_back(p);
  }
  return pieces;
}

Mesh bipyramid(int n, double r, const Vec3& c, double zLow, double zHigh) {
  Mesh m;
  for (int i = 0; i < n; i++) {
    double a = 2 * kPi * i / n;
    m.points.push_back(c + Vec3(r * std::cos(a), r * std::sin(a), 0));
  }
  // The apices sit over the ring centre at absolute heights zLow and zHigh, while the ring lies at
  // c.z.
  m.points.push_back(Vec3(c.x, c.y, zLow));
  m.points.push_back(Vec3(c.x, c.y, zHigh));
  for (int i = 0; i < n; i++) {
    int j = (i + 1) % n;
    m.facets.push_back({n, j, i});
    m.facets.push_back({n + 1, i, j});
  }
  orientOutwardFrom(m, c);
  return m;
}

Mesh fanCone(int n, double r, const Vec3& c, double height) {
  Mesh m;
  for (int i = 0; i < n; i++) {
    double a = 2 * kPi * i / n;
    m.points.push_back(c + Vec3(r * std::cos(a), r * std::sin(a), 0));
  }
  // The base is a fan of n triangles around the centre point, not one n-gon.
  m.points.push_back(c);
  m.points.push_back(c + Vec3(0, 0, height));
  for (int i = 0; i < n; i++) {
    int j = (i + 1) % n;
    m.facets.push_back({n, j, i});
    m.facets.push_back({n + 1, i, j});
  }
  // Not star-shaped around the base centre (it lies on the base): orient
  // from a point inside.
  orientOutwardFrom(m, c + Vec3(0, 0, height * 0.25));
  return m;
}

Mesh convexHull(const std::vector<Vec3>& pts) {
  const int n = int(pts.size());
  Mesh m;
  std::vector<int> remap(n, -1);
  auto use = [&](int i) {
    if (remap[i] < 0) {
      remap[i] = int(m.points.size());
      m.points.push_back(pts[i]);
    }
    return remap[i];
  };
  // Every triple whose plane has all other points on one side is a hull facet, so the loops test
  // every triple against every point, O(n⁴).
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      for (int k = j + 1; k < n; k++) {
        Vec3 nrm = solx::cross(pts[j] - pts[i], pts[k] - pts[i]);
        int pos = 0, neg = 0, zero = 0;
        // Stops once points on both sides are seen.
        for (int l = 0; l < n && !(pos && neg); l++) {
          if (l == i || l == j || l == k) continue;
          double s = solx::dot(nrm, pts[l] - pts[i]);
          (s > 0 ? pos : s < 0 ? neg : zero)++;
        }
        if (pos && neg) continue;
        // A fourth point in a facet's plane would give duplicate or overlapping facets, so it
        // throws instead.
        if (zero) throw std::invalid_argument("convexHull: points not in generic position");
        // Points on the normal's side mean it faces inward, so the triple is reversed.
        if (pos) m.facets.push_back({i, k, j});
        else m.facets.push_back({i, j, k});
      }
  // Only hull points are copied, renumbered in the order the facets first use them.
  for (auto& f : m.facets)
    for (int& v : f) v = use(v);
  return m;
}

Mesh randomConvex(int npoints, uint32_t seed, double radius, const Vec3& centre) {
  Random rnd(seed);
  std::vector<Vec3> pts;
  for (int i = 0; i < npoints; i++) pts.push_back(centre + rnd.inBall(radius));
  return convexHull(pts);
}

Mesh bumpySphere(int subdivisions, double radius, const Vec3& centre, double amplitude,
                 double frequency, double phase) {
  Mesh m = icosphere(subdivisions, 1.0);
  for (Vec3& p : m.points) {
    double s = std::sin(frequency * p.x + phase) * std::sin(frequency * p.y) *
               std::sin(frequency * p.z);
    // Each unit point is moved along its own direction to radius·(1 + amplitude·s), where s lies
    // in [−1, 1].
    p = centre + p * (radius * (1 + amplitude * s));
  }
  return m;
}

Vec3 Mat3::apply(const Vec3& v) const {
  return Vec3(m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
              m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
              m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z);
}

Mat3 randomRotation(uint32_t seed) {
  // Shoemake's uniform random unit quaternion.
  Random rnd(seed);
  double u1 = rnd.uniform(), u2 = rnd.uniform(), u3 = rnd.uniform();
  // a² + b² = 1, so (x, y, z, w) is a unit quaternion; the matrix below is its rotation.
  double a = std::sqrt(1 - u1), b = std::sqrt(u1);
  double x = a * std::sin(2 * kPi * u2), y = a * std::cos(2 * kPi * u2);
  double z = b * std::sin(2 * kPi * u3), w = b * std::cos(2 * kPi * u3);
  Mat3 r;
  r.m[0][0] = 1 - 2 * (y * y + z * z);
  r.m[0][1] = 2 * (x * y - z * w);
  r.m[0][2] = 2 * (x * z + y * w);
  r.m[1][0] = 2 * (x * y + z * w);
  r.m[1][1] = 1 - 2 * (x * x + z * z);
  r.m[1][2] = 2 * (y * z - x * w);
  r.m[2][0] = 2 * (x * z - y * w);
  r.m[2][1] = 2 * (y * z + x * w);
  r.m[2][2] = 1 - 2 * (x * x + y * y);
  return r;
}

static Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      r.m[i][j] = 0;
      for (int k = 0; k < 3; k++) r.m[i][j] += a.m[i][k] * b.m[k][j];
    }
  return r;
}

Mat3 rotationFromAngles(double ax, double ay, double az) {
  Mat3 rx, ry, rz;
  rx.m[1][1] = std::cos(ax), rx.m[1][2] = -std::sin(ax), rx.m[2][1] = std::sin(ax), rx.m[2][2] = std::cos(ax);
  ry.m[0][0] = std::cos(ay), ry.m[0][2] = std::sin(ay), ry.m[2][0] = -std::sin(ay), ry.m[2][2] = std::cos(ay);
  rz.m[0][0] = std::cos(az), rz.m[0][1] = -std::sin(az), rz.m[1][0] = std::sin(az), rz.m[1][1] = std::cos(az);
  // R = Rz·Ry·Rx: applied to a vector, rx acts first, then ry, then rz.
  return multiply(rz, multiply(ry, rx));
}

Mesh rotate(const Mesh& m, const Mat3& r, const Vec3& about) {
  Mesh out = m;
  // Rotation about `about`: move it to the origin, rotate, move back.
  for (Vec3& p : out.points) p = about + r.apply(p - about);
  return out;
}

Mesh rotate(const Mesh& m, uint32_t seed, const Vec3& about) {
  return rotate(m, randomRotation(seed), about);
}

Mesh translate(const Mesh& m, const Vec3& t) {
  Mesh out = m;
  for (Vec3& p : out.points) p += t;
  return out;
}

Mesh scale(const Mesh& m, double s, const Vec3& about) {
  Mesh out = m;
  for (Vec3& p : out.points) p = about + (p - about) * s;
  return out;
}

Mesh scale(const Mesh& m, const Vec3& s) {
  Mesh out = m;
  for (Vec3& p : out.points) p = Vec3(p.x * s.x, p.y * s.y, p.z * s.z);
  // A negative product of the factors mirrors the mesh and turns its facets inside out. Reversing
  // every facet restores outward winding, e.g. for s = (−1, 1, 1).
  if (s.x * s.y * s.z < 0) out = flipped(out);
  return out;
}

Mesh flipped(const Mesh& m) {
  Mesh out = m;
  for (auto& f : out.facets) std::reverse(f.begin(), f.end());
  return out;
}

Vec3 centroidOfPoints(const Mesh& m) {
  Vec3 c;
  for (const Vec3& p : m.points) c += p;
  // An empty mesh gives the origin.
  return m.points.empty() ? c : c * (1.0 / m.points.size());
}

void writeOFF(const Mesh& m, const std::string& path, int digits) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("writeOFF: cannot create " + path);
  // OFF header: vertex count, facet count and 0 edges.
  std::fprintf(f, "OFF\n%zu %zu 0\n", m.points.size(), m.facets.size());
  for (const Vec3& p : m.points)
    std::fprintf(f, "%.*g %.*g %.*g\n", digits, p.x, digits, p.y, digits, p.z);
  for (const auto& fc : m.facets) {
    std::fprintf(f, "%zu", fc.size());
    for (int i : fc) std::fprintf(f, " %d", i);
    std::fputc('\n', f);
  }
  // fclose flushes the buffer, so a failed write is reported here.
  if (std::fclose(f) != 0) throw std::runtime_error("writeOFF: cannot write " + path);
}

solimix::Mesh toApi(const Mesh& m) {
  solimix::Mesh out;
  // Coordinates are flattened to x, y, z per point.
  for (const Vec3& p : m.points) out.coords.insert(out.coords.end(), {p.x, p.y, p.z});
  for (const std::vector<int>& f : m.facets) out.facets.emplace_back(f.begin(), f.end());
  return out;
}

std::vector<solimix::Mesh> toApi(const std::vector<Mesh>& meshes) {
  std::vector<solimix::Mesh> out;
  for (const Mesh& m : meshes) out.push_back(toApi(m));
  return out;
}

void appendToStore(solx::CSG& csg, const Mesh& m) {
  // base shifts this mesh's facet indices past the vertices already in the store.
  const int base = int(csg.vertices.size());
  for (const Vec3& p : m.points) {
    csg.vertices.emplace_back();
    csg.vertices.back().coords = p;
  }
  for (const auto& f : m.facets) {
    csg.facets.emplace_back();
    solx::Facet& fc = csg.facets.back();
    // The mesh number is the count before this call, so meshes are numbered in the order they are
    // appended.
    fc.meshno = csg.nmesh;
    for (int i : f) fc.vertexNos.push_back(base + i);
  }
  // The end of this mesh's vertex range; nmesh goes up last so that the facets above took the old
  // value.
  csg.meshVertexEnd.push_back(int(csg.vertices.size()));
  csg.nmesh++;
}

}  // namespace solx_test
