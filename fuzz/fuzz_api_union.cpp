// Structured fuzz target of the library: the input bytes choose the size,
// place and orientation of two convex polyhedra (icosahedra, so closed and
// convex by construction) in general position; their union and intersection
// are computed through the public API and must be closed (the loops' area
// vectors sum to zero) with vol(A u B) + vol(A n B) = vol(A) + vol(B).
#include <solimix/solimix.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Unit icosahedron: 12 vertices, 20 triangles counter-clockwise from outside.
solimix::Mesh icosahedron(const double* p) {
  const double t = (1 + std::sqrt(5.0)) / 2;
  const double v[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  const int f[20][3] = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
                        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
  // p: radius, three angles, centre, per-axis stretch (stays convex).
  const double ca = std::cos(p[1]), sa = std::sin(p[1]), cb = std::cos(p[2]), sb = std::sin(p[2]);
  const double cc = std::cos(p[3]), sc = std::sin(p[3]);
  const double R[9] = {cb * cc, -cb * sc, sb, sa * sb * cc + ca * sc, -sa * sb * sc + ca * cc, -sa * cb,
                       -ca * sb * cc + sa * sc, ca * sb * sc + sa * cc, ca * cb};
  solimix::Mesh m;
  for (const auto& q : v) {
    double s[3] = {q[0] * p[0] * p[7], q[1] * p[0] * p[8], q[2] * p[0] * p[9]};
    for (int i = 0; i < 3; i++) m.coords.push_back(R[3 * i] * s[0] + R[3 * i + 1] * s[1] + R[3 * i + 2] * s[2] + p[4 + i]);
  }
  for (const auto& tri : f) m.facets.push_back({tri[0], tri[1], tri[2]});
  return m;
}

// Sum of the loops' area vectors: zero for a closed surface.
double openness(const solimix::Result& r) {
  double a[3] = {0, 0, 0}, total = 0;
  for (const solimix::Result::Facet& f : r.facets)
    for (const std::vector<int32_t>& loop : f.loops)
      for (size_t i = 0; i < loop.size(); i++) {
        const double* p = &r.vertices[3 * size_t(loop[i])];
        const double* q = &r.vertices[3 * size_t(loop[(i + 1) % loop.size()])];
        const double c[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
        for (int k = 0; k < 3; k++) a[k] += c[k];
        total += std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]);
      }
  return total == 0 ? 0 : (std::fabs(a[0]) + std::fabs(a[1]) + std::fabs(a[2])) / total;
}

// The input mesh read as a result: its volume by the same sum, computed
// without the kernel.
solimix::Result asResult(const solimix::Mesh& m) {
  solimix::Result r;
  r.vertices = m.coords;
  for (const std::vector<int32_t>& f : m.facets) r.facets.push_back({{f}, 0, 0});
  return r;
}

void require(bool ok, const char* what, double x) {
  if (ok) return;
  std::fprintf(stderr, "%s (%.17g)\n", what, x);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 20 parameters from 2 bytes each; odd offsets keep facets out of
  // special position (no two meshes share a plane, an edge or a vertex).
  double p[20];
  for (int i = 0; i < 20; i++) {
    unsigned b = 2 * size_t(i) + 1 < size ? unsigned(data[2 * i]) << 8 | data[2 * i + 1] : unsigned(i) * 977u;
    p[i] = (double(b) + 0.3183098861837907) / 65536.0;
  }
  const double a[10] = {0.5 + p[0], 6.3 * p[1], 6.3 * p[2], 6.3 * p[3], p[4] - 0.5, p[5] - 0.5, p[6] - 0.5,
                        0.6 + p[7], 0.6 + p[8], 0.6 + p[9]};
  const double b[10] = {0.5 + p[10] + 1e-3, 6.3 * p[11] + 0.0123, 6.3 * p[12] + 0.0457, 6.3 * p[13] + 0.0789,
                        p[14] - 0.5 + 0.0031, p[15] - 0.5 + 0.0017, p[16] - 0.5 + 0.0029,
                        0.6 + p[17], 0.6 + p[18], 0.6 + p[19]};
  std::vector<solimix::Mesh> meshes{icosahedron(a), icosahedron(b)};
  const double va = solimix::volume(asResult(meshes[0])), vb = solimix::volume(asResult(meshes[1]));
  solimix::Result u = solimix::compute(solimix::Operation::unite(), meshes);
  solimix::Result i = solimix::compute(solimix::Operation::intersection(), meshes);
  // Exact input in general position: any registered error is a finding too.
  require(u.errors.empty() && i.errors.empty(), "errors registered", double(u.errors.size() + i.errors.size()));
  require(openness(u) < 1e-9, "union open", openness(u));
  require(openness(i) < 1e-9, "intersection open", openness(i));
  const double gap = std::fabs(solimix::volume(u) + solimix::volume(i) - va - vb);
  require(gap <= 1e-9 * (va + vb), "volumes do not add up", gap);
  return 0;
}
