// Peer for the whole-process benchmarks: the same boolean operation with
// CGAL's corefinement (Exact_predicates_inexact_constructions_kernel,
// Surface_mesh), the meshes folded in from left to right. Built only when
// SOLIMIX_PEERS is on; it is a yardstick, no part of solimix.
//
//   cgal_corefine [-inter | -union] -O out.off in_1.off ... in_N.off
//
// Prints the result's volume; exits 1 when a file cannot be read or written
// or when the corefinement fails.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>

namespace PMP = CGAL::Polygon_mesh_processing;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;

int main(int argc, char** argv) {
  bool unite = false;
  std::string out;
  std::vector<std::string> in;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-inter")) unite = false;
    else if (!std::strcmp(argv[i], "-union")) unite = true;
    else if (!std::strcmp(argv[i], "-O") && i + 1 < argc) out = argv[++i];
    else in.push_back(argv[i]);
  }
  if (in.empty() || out.empty()) {
    std::fprintf(stderr, "usage: %s [-inter | -union] -O out.off in_1.off ... in_N.off\n", argv[0]);
    return 2;
  }
  Mesh result;
  for (size_t i = 0; i < in.size(); i++) {
    Mesh m;
    if (!CGAL::IO::read_polygon_mesh(in[i], m)) {
      std::fprintf(stderr, "cannot read %s\n", in[i].c_str());
      return 1;
    }
    if (i == 0) {
      result = std::move(m);
      continue;
    }
    const bool ok = unite ? PMP::corefine_and_compute_union(result, m, result)
                          : PMP::corefine_and_compute_intersection(result, m, result);
    if (!ok) {
      std::fprintf(stderr, "corefinement failed at %s\n", in[i].c_str());
      return 1;
    }
  }
  if (!CGAL::IO::write_polygon_mesh(out, result, CGAL::parameters::stream_precision(17))) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("volume %.17g\n", CGAL::to_double(PMP::volume(result)));
  return 0;
}
