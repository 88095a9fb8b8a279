// Whole-process benchmark of "-kdtree.expand4inter": the intersection of 2 to
// 8 overlapping latitude/longitude spheres, timed end to end with and
// without the expansion. Prints the median wall times and their ratio per
// case (ratio < 1: the expansion is faster), and checks that both runs give
// the same result header.
//
//   bench_expand [--dir D] [--runs N] [--binary PATH] [--triangles T] [--spread S]
//
// The spheres have radius 1 and centres in a ball of radius S (default 0.8),
// so the box where all extents overlap is well inside the box of the input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/meshes.h"

using solx_bench::median;
using solx_bench::outputHeader;
using solx_test::Mesh;
using solx_test::Vec3;

int main(int argc, char** argv) {
  solx_bench::Common o;
  int triangles = 40000;
  double spread = 0.8;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (o.parse(argc, argv, i) || solx_bench::intOption(argc, argv, i, "--triangles", triangles)) continue;
    if (a == "--spread" && i + 1 < argc) spread = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--runs N] [--binary PATH] [--triangles T] [--spread S]\n", argv[0]);
      return 2;
    }
  }
  if (!o.prepare("bench_expand")) return 2;
  const std::string &dir = o.dir, &bin = o.bin;
  const int runs = o.runs;
  std::printf("solimix %s, %d runs per case, spheres of ~%d triangles, centres within %.2f\n", bin.c_str(),
              runs, triangles, spread);
  std::printf("%6s %14s %14s %8s  %s\n", "meshes", "plain ms", "expand ms", "ratio", "result header");

  const Mesh base = solx_test::uvSphereWithTriangles(triangles, 1.0);
  int failures = 0;
  for (int count : {2, 3, 4, 5, 6, 8}) {
    std::vector<std::string> files;
    solx_test::Random rnd(9173u + uint32_t(count));
    for (int i = 0; i < count; i++) {
      Vec3 c = rnd.inBall(spread);
      Mesh m = solx_test::translate(solx_test::rotate(base, uint32_t(613 * count + i)), c);
      files.push_back(dir + "/s" + std::to_string(count) + "_" + std::to_string(i) + ".off");
      solx_test::writeOFF(m, files.back(), 10);
    }
    std::string header[2];
    std::vector<double> ms[2];
    bool ok = true;
    for (int expand = 0; expand < 2 && ok; expand++) {
      std::vector<std::string> args = {"-O", dir + "/out.off"};
      if (expand) args.push_back("-kdtree.expand4inter");
      args.insert(args.end(), files.begin(), files.end());
      ok = solx_bench::timedMs(bin, args) >= 0;  // warm-up
      header[expand] = outputHeader(dir + "/out.off");
    }
    // Alternate the two variants so that machine noise hits both alike.
    for (int r = 0; r < runs && ok; r++)
      for (int expand = 0; expand < 2 && ok; expand++) {
        std::vector<std::string> args = {"-O", dir + "/out.off"};
        if (expand) args.push_back("-kdtree.expand4inter");
        args.insert(args.end(), files.begin(), files.end());
        double t = solx_bench::timedMs(bin, args);
        ok = t >= 0;
        ms[expand].push_back(t);
      }
    for (const auto& f : files) std::remove(f.c_str());
    if (!ok) {
      std::printf("%6d FAILED\n", count);
      failures++;
      continue;
    }
    const double plain = median(ms[0]), expanded = median(ms[1]);
    std::printf("%6d %14.1f %14.1f %8.3f  %s%s\n", count, plain, expanded, expanded / plain, header[0].c_str(),
                header[0] == header[1] ? "" : ("  DIFFERS with expansion: " + header[1]).c_str());
  }
  std::remove((dir + "/out.off").c_str());
  o.finish();
  return failures ? 1 : 0;
}
