// Structured fuzz target of the library: the input bytes choose the size,
// place and orientation of two convex polyhedra in general position
// (stretched icosahedra, or hulls of random points in a ball); their union
// and intersection are computed through the public API. Both must be closed
// solids by the test kit's validator (every directed edge paired with its
// reverse), with vol(A u B) + vol(A n B) = vol(A) + vol(B).
#include <solimix/solimix.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/meshes.h"
#include "tests/support/solid_check.h"

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

// p: size, three angles, centre, per-axis stretch (stays convex), kind, seed.
Mesh solid(const double* p) {
  Mesh m = p[10] < 0.5
               ? solx_test::icosphere(0, p[0])
               : solx_test::randomConvex(8 + int(p[11] * 16), uint32_t(p[11] * 65536), p[0]);
  m = solx_test::scale(m, Vec3(p[7], p[8], p[9]));
  m = solx_test::rotate(m, solx_test::rotationFromAngles(p[1], p[2], p[3]));
  return solx_test::translate(m, Vec3(p[4], p[5], p[6]));
}

void require(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 24 parameters from 2 bytes each; odd offsets keep facets out of
  // special position (no two meshes share a plane, an edge or a vertex).
  double p[24];
  for (int i = 0; i < 24; i++) {
    unsigned b = 2 * size_t(i) + 1 < size ? unsigned(data[2 * i]) << 8 | data[2 * i + 1] : unsigned(i) * 977u;
    p[i] = (double(b) + 0.3183098861837907) / 65536.0;
  }
  const double a[12] = {0.5 + p[0], 6.3 * p[1], 6.3 * p[2], 6.3 * p[3], p[4] - 0.5, p[5] - 0.5,
                        p[6] - 0.5, 0.6 + p[7], 0.6 + p[8], 0.6 + p[9], p[20],      p[21]};
  const double b[12] = {0.5 + p[10] + 1e-3,
                        6.3 * p[11] + 0.0123,
                        6.3 * p[12] + 0.0457,
                        6.3 * p[13] + 0.0789,
                        p[14] - 0.5 + 0.0031,
                        p[15] - 0.5 + 0.0017,
                        p[16] - 0.5 + 0.0029,
                        0.6 + p[17],
                        0.6 + p[18],
                        0.6 + p[19],
                        p[22],
                        p[23]};
  const Mesh ma = solid(a), mb = solid(b);
  const double va = solx_test::signedVolume(ma), vb = solx_test::signedVolume(mb);
  std::vector<solimix::Mesh> meshes{solx_test::toApi(ma), solx_test::toApi(mb)};
  solimix::Result u = solimix::compute(solimix::Operation::unite(), meshes);
  solimix::Result i = solimix::compute(solimix::Operation::intersection(), meshes);
  // Exact input in general position: any registered error is a finding too.
  require(u.errors.empty() && i.errors.empty(), "errors registered", "");
  double vu = 0, vi = 0;
  const std::string openU = solx_test::closedSolidProblems(solx_test::toResultMesh(u), &vu);
  const std::string openI = solx_test::closedSolidProblems(solx_test::toResultMesh(i), &vi);
  require(openU.empty(), "union not a closed solid", openU);
  require(openI.empty(), "intersection not a closed solid", openI);
  const double gap = std::fabs(vu + vi - va - vb);
  require(gap <= 1e-9 * (va + vb), "volumes do not add up", std::to_string(gap));
  return 0;
}
