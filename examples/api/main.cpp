// The union of two boxes built in memory: [0,2]^3 and [1,3]^3 overlap in a
// unit cube, so the union holds 8 + 8 - 1 = 15: 14 box corners and 6 points
// where edges cross faces, 12 facets.
#include <solimix/solimix.h>

#include <cstdio>
#include <vector>

namespace {

solimix::Mesh box(double lo, double hi) {
  solimix::Mesh m;
  for (int i = 0; i < 8; i++)
    m.coords.insert(m.coords.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
  // Vertex i has bits x=1, y=2, z=4; facets counter-clockwise from outside.
  m.facets = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  return m;
}

}  // namespace

int main() {
  std::vector<solimix::Mesh> meshes{box(0, 2), box(1, 3)};
  try {
    solimix::Result r = solimix::compute(solimix::Operation::parse("-union"), meshes);
    std::printf("union: %zu vertices, %zu facets, volume %g\n", r.vertices.size() / 3, r.facets.size(),
                solimix::volume(r));
    for (const solimix::Result::ErrorCount& e : r.errors) std::printf("  %d times %s\n", e.count, e.text.c_str());
    return r.errors.empty() ? 0 : 1;
  } catch (const solimix::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
