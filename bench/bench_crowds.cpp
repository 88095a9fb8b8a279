// Whole-process benchmark of crowded scenes: many identical meshes, or
// meshes whose facets are parallel and very close. Such scenes put more
// polygons than a leaf should hold into cells that no split can separate
// (identical meshes are computed once; near copies are not).
// Each case runs `solimix -O out.off ...` end to end, stopped after a time
// limit; prints the median wall time, the exit status and the number of
// error kinds listed.
//
//   bench_crowds [--dir D] [--runs N] [--binary PATH] [--limit SECONDS]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/meshes.h"

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

struct Case {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> options;
};

// Writes `m` once and names it n times.
std::vector<std::string> copies(const std::string& dir, const std::string& name, const Mesh& m, int n) {
  std::string path = dir + "/" + name + ".off";
  solx_test::writeOFF(m, path);
  return std::vector<std::string>(size_t(n), path);
}

// n unit cubes, cube i moved by i * 1e-4 along dir.
std::vector<std::string> steppedCubes(const std::string& dir, const std::string& name, int n, const Vec3& d) {
  std::vector<std::string> files;
  for (int i = 0; i < n; i++) {
    Vec3 o = d * (i * 1e-4);
    std::string path = dir + "/" + name + std::to_string(i) + ".off";
    solx_test::writeOFF(solx_test::box(o, o + Vec3(1, 1, 1)), path);
    files.push_back(path);
  }
  return files;
}

std::vector<Case> cases(const std::string& dir) {
  const Mesh ico = solx_test::icosphere(0), sphere = solx_test::icosphere(2);
  const std::vector<std::string> perturb = {"-random.rotation", "-random.translation", "1e-6"};
  std::vector<Case> c;
  for (int n : {9, 10, 20}) c.push_back({std::to_string(n) + " icosahedra", copies(dir, "ico", ico, n), {}});
  for (const std::vector<std::string>& op :
       std::vector<std::vector<std::string>>{{"-inter"}, {"-union"}, {"-xor"}, {"-diff", "1"}}) {
    std::string name = op[0] + (op.size() > 1 ? " " + op[1] : "");
    c.push_back({"64 icospheres " + name, copies(dir, "sphere", sphere, 64), op});
    std::vector<std::string> p = perturb;
    p.insert(p.end(), op.begin(), op.end());
    c.push_back({"64 icospheres perturbed " + name, copies(dir, "sphere", sphere, 64), p});
  }
  for (int n : {16, 24})
    c.push_back({std::to_string(n) + " cubes 1e-4 apart", steppedCubes(dir, "diag", n, Vec3(1, 1, 1)), {}});
  c.push_back({"24 cubes 1e-4 apart, max_in_leaf 200", steppedCubes(dir, "diag", 24, Vec3(1, 1, 1)),
               {"-kdtree.max_in_leaf", "200"}});
  c.push_back({"24 cubes 1e-4 apart along x", steppedCubes(dir, "alongx", 24, Vec3(1, 0, 0)), {}});
  return c;
}

int errorKinds(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.rfind("Encountered errors", 0) == 0) listing = true;
    else if (listing && line.find(" times ") != std::string::npos) n++;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  solx_bench::Common o;
  o.runs = 3;
  int limit = 120;
  for (int i = 1; i < argc; i++) {
    if (o.parse(argc, argv, i) || solx_bench::intOption(argc, argv, i, "--limit", limit)) continue;
    std::fprintf(stderr, "usage: %s [--dir D] [--runs N] [--binary PATH] [--limit SECONDS]\n", argv[0]);
    return 2;
  }
  if (!o.prepare("bench_crowds")) return 2;
  std::printf("solimix %s, files in %s, %d runs per case, stopped after %d s\n", o.bin.c_str(),
              o.dir.c_str(), o.runs, limit);
  const std::string log = o.dir + "/stdout.txt";
  for (const Case& c : cases(o.dir)) {
    std::vector<std::string> args = {std::to_string(limit), o.bin, "-O", o.dir + "/out.off"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), c.files.begin(), c.files.end());
    std::vector<double> ms;
    solx_bench::Run r;
    for (int i = 0; i < o.runs; i++) {
      r = solx_bench::spawnTimed("/usr/bin/timeout", args, log);
      ms.push_back(r.ms);
      if (r.status == 124) break;  // one run past the limit says enough
    }
    const solx_bench::Stats t = solx_bench::stats(ms);
    if (r.status == 124)
      std::printf("  %-40s stopped after %d s\n", c.name.c_str(), limit);
    else
      std::printf("  %-40s median %9.1f ms (min %.1f, max %.1f), exit %d, %d error kinds, result %s\n",
                  c.name.c_str(), t.median, t.min, t.max, r.status, errorKinds(log),
                  solx_bench::outputHeader(o.dir + "/out.off").c_str());
  }
  std::remove(log.c_str());
  std::remove((o.dir + "/out.off").c_str());
  if (o.ownDir) {
    // The generated meshes go with the directory.
    std::string cmd = "rm -f '" + o.dir + "'/*.off";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  o.finish();
  return 0;
}
