// Whole-process benchmark: overlapping latitude/longitude spheres written as
// OFF files, then `solimix -O out.off s0.off ... sN.off` timed end to end
// (parsing included) over several runs. Prints the median wall time, the
// peak resident set of the child, and the per-stage times of one "-v" run.
//
//   bench_spheres [--dir D] [--runs N] [--binary PATH] [--triangles T] [--full] [--keep]
//
// --keep leaves the sphere files in D and lists the benchmarked argument
// lines in D/commands.txt (for measuring them with other tools).
//
// Targets: 8 spheres of 80k triangles intersected in under 160 ms, peak
// memory under 3x the input meshes' in-memory size (the store's vertex and
// facet tables).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/CSG.h"
#include "tests/support/meshes.h"

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

using solx_bench::outputHeader;
using solx_bench::Run;
using solx_bench::spawnTimed;

long fileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

struct SphereSet {
  std::vector<std::string> files;
  size_t vertices = 0, facets = 0;
  long bytes = 0;
};

// count spheres of about `triangles` triangles, radius 1, centres in a ball
// of radius 0.5 (so all of them overlap), each randomly rotated.
SphereSet makeSpheres(const std::string& dir, int count, int triangles) {
  SphereSet s;
  Mesh base = solx_test::uvSphereWithTriangles(triangles, 1.0);
  solx_test::Random rnd(4242u + count);
  for (int i = 0; i < count; i++) {
    Vec3 c = rnd.inBall(0.5);
    Mesh m = solx_test::translate(solx_test::rotate(base, uint32_t(977 * count + i)), c);
    std::string path = dir + "/sphere" + std::to_string(count) + "_" + std::to_string(triangles) +
                       "_" + std::to_string(i) + ".off";
    solx_test::writeOFF(m, path, 10);
    s.files.push_back(path);
    s.vertices += m.points.size();
    s.facets += m.facets.size();
    s.bytes += fileSize(path);
  }
  return s;
}

void stageTimes(const std::string& bin, std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), {"-v", "1111111111111"});
  std::string log = dir + "/verbose.txt";
  spawnTimed(bin, args, log);
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(" ms") != std::string::npos) std::printf("      %s\n", line.c_str());
}

std::vector<std::string> caseArgs(const std::string& dir, const SphereSet& s, const char* op) {
  std::vector<std::string> args = {"-O", dir + "/out.off"};
  if (*op) args.push_back(op);
  args.insert(args.end(), s.files.begin(), s.files.end());
  return args;
}

void benchCase(const std::string& bin, const std::string& dir, const SphereSet& s, const char* op,
               int runs, double targetMs) {
  const std::vector<std::string> args = caseArgs(dir, s, op);
  const std::string devnull = "/dev/null";
  Run warm = spawnTimed(bin, args, devnull);
  if (warm.status != 0) {
    std::printf("  %zu spheres %-7s FAILED (exit status %d)\n", s.files.size(), *op ? op : "-inter",
                warm.status);
    return;
  }
  std::vector<double> ms;
  long rss = warm.rssKiB;
  for (int i = 0; i < runs; i++) {
    Run r = spawnTimed(bin, args, devnull);
    ms.push_back(r.ms);
    rss = std::max(rss, r.rssKiB);
  }
  const solx_bench::Stats t = solx_bench::stats(ms);
  const double median = t.median;
  const double tables = double(s.vertices * sizeof(solx::Vertex) + s.facets * sizeof(solx::Facet));
  const double raw = double(s.vertices * 24 + s.facets * 12);
  std::printf("  %zu spheres %-7s median %8.1f ms (min %.1f, max %.1f)", s.files.size(),
              *op ? op : "-inter", median, t.min, t.max);
  if (targetMs > 0) std::printf("  target %.0f ms: %s", targetMs, median <= targetMs ? "met" : "NOT met");
  std::printf("\n      peak RSS %.1f MB = %.2fx store tables (%.1f MB), %.2fx raw mesh (%.1f MB)\n",
              rss / 1024.0, rss * 1024.0 / tables, tables / 1048576, rss * 1024.0 / raw,
              raw / 1048576);
  std::printf("      result header: %s\n", outputHeader(dir + "/out.off").c_str());
  stageTimes(bin, args, dir);
}

}  // namespace

int main(int argc, char** argv) {
  solx_bench::Common o;
  int triangles = 80000;
  bool full = false, keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (o.parse(argc, argv, i) || solx_bench::intOption(argc, argv, i, "--triangles", triangles)) continue;
    if (a == "--full") full = true;
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--runs N] [--binary PATH] [--triangles T] [--full] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!o.prepare("bench_spheres")) return 2;
  const std::string &dir = o.dir, &bin = o.bin;
  const int runs = o.runs;
  std::printf("solimix %s, files in %s, %d runs per case\n", bin.c_str(), dir.c_str(), runs);

  struct Set {
    int count, triangles;
    double targetMs;
  };
  std::vector<Set> sets = {{2, triangles, 0}, {8, triangles, triangles == 80000 ? 160.0 : 0.0}};
  if (full) {
    sets.push_back({16, 20000, 0});
    sets.push_back({2, 300000, 0});
    sets.push_back({8, 300000, 0});
  }
  std::vector<std::string> commands;
  for (const Set& set : sets) {
    SphereSet s = makeSpheres(dir, set.count, set.triangles);
    std::printf("%d spheres of %d triangles: %zu vertices, %zu facets, %.1f MB of OFF\n", set.count,
                int(s.facets / set.count), s.vertices, s.facets, s.bytes / 1048576.0);
    for (const char* op : {"", "-union"}) {
      benchCase(bin, dir, s, op, runs, *op ? 0.0 : set.targetMs);
      std::string line;
      for (const auto& a : caseArgs(dir, s, op)) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
    }
    if (!keep)
      for (const auto& f : s.files) std::remove(f.c_str());
  }
  std::remove((dir + "/out.off").c_str());
  std::remove((dir + "/verbose.txt").c_str());
  if (keep) {
    std::ofstream out(dir + "/commands.txt");
    for (const auto& c : commands) out << c << "\n";
  } else {
    o.finish();
  }
  return 0;
}
