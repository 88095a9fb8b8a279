// Speed-up from threads, measured side by side: the sphere case (8
// overlapping spheres of 80k triangles, -inter and -union) and a visual hull
// of 32 cameras (2000 contour points each) are run alternately with
// "-parallel.nt 1" and "-parallel.nt N" (default 2), with "-v 1111111111" so
// that every stage prints its time. Prints, per case, the median wall and
// CPU time of the whole process and the median of every stage's time, with
// the ratio one thread / N threads. The results of the two thread counts
// are compared byte for byte as well.
//
//   bench_threads [--dir D] [--runs N] [--binary PATH] [--threads N] [--triangles T] [--keep]
//
// --keep leaves the generated input files in D, for profiling by hand.
//
// The machine may be shared: the ratios come from runs taken in turn, and
// the load average at the start and the end is printed with them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/Vector.h"
#include "tests/support/cameras.h"
#include "tests/support/meshes.h"

namespace {

using solx::Vec3;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> writeSpheres(const std::string& dir, int count, int triangles) {
  std::vector<std::string> files;
  solx_test::Mesh base = solx_test::uvSphereWithTriangles(triangles, 1.0);
  solx_test::Random rnd(4242u + count);
  for (int i = 0; i < count; i++) {
    Vec3 c = rnd.inBall(0.5);
    solx_test::Mesh m = solx_test::translate(solx_test::rotate(base, uint32_t(977 * count + i)), c);
    files.push_back(dir + "/threads_sphere" + std::to_string(i) + ".off");
    solx_test::writeOFF(m, files.back(), 10);
  }
  return files;
}

// A unit sphere seen from distance 4 by cameras spread on a spiral, all
// looking at its centre: each silhouette is a circle of npt points.
std::vector<std::string> writeHull(const std::string& dir, int ncam, int npt) {
  const double d = 4;
  std::ostringstream cal, con;
  con.precision(17);
  for (int i = 0; i < ncam; i++) {
    const Vec3 view = solx_test::spiralDirection(i, ncam);
    const solx_test::PinholeCamera cam(view * d, Vec3(), solx_test::upFor(view));
    cal << solx_test::calibrationLine(cam);
    // A per-camera phase keeps the cameras' points apart.
    con << i << " " << npt << "\n";
    for (const solx_test::ImagePoint& p :
         solx_test::sphereSilhouette(cam, 1, d, npt, 0.6180339887 * i))
      con << p.first << " " << p.second << "\n";
  }
  std::vector<std::string> files = {dir + "/threads_contours.txt", dir + "/threads_calib.txt"};
  std::ofstream(files[0]) << con.str();
  std::ofstream(files[1]) << cal.str();
  return files;
}

struct Sample {
  double wall = 0, cpu = 0;
  std::map<std::string, double> stages;  // stage line without its number -> ms
  std::vector<std::string> order;
};

// Stage lines look like "  exploration in 12.000 ms" or "  Load input 3.000 ms".
Sample runOnce(const std::string& bin, const std::vector<std::string>& args,
               const std::string& log) {
  Sample s;
  solx_bench::Run r = solx_bench::spawnTimed(bin, args, log);
  if (r.status != 0) {
    std::fprintf(stderr, "run failed with status %d\n", r.status);
    std::exit(1);
  }
  s.wall = r.ms;
  s.cpu = r.cpuMs;
  static const std::regex kStage("^(.*?)([0-9]+\\.[0-9]+) ms$");
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kStage)) continue;
    std::string key = m[1].str();
    if (!s.stages.count(key)) s.order.push_back(key);
    s.stages[key] += std::stod(m[2].str());
  }
  return s;
}

void benchCase(const std::string& name, const std::string& bin, const std::string& dir,
               std::vector<std::string> args, int runs, int threads) {
  args.insert(args.begin(), {"-v", "1111111111"});
  const std::string nt = std::to_string(threads);
  std::vector<Sample> one, many;
  std::string out1, outN;
  for (int r = -1; r < runs; r++) {  // run -1 warms the caches, not counted
    for (int t : {1, threads}) {
      std::vector<std::string> a = {"-parallel.nt", std::to_string(t), "-O",
                                    dir + "/threads_out.off"};
      a.insert(a.end(), args.begin(), args.end());
      Sample s = runOnce(bin, a, dir + "/threads_log.txt");
      if (r < 0) continue;
      (t == 1 ? one : many).push_back(s);
      if (r == 0) (t == 1 ? out1 : outN) = slurp(dir + "/threads_out.off");
    }
  }
  auto med = [](const std::vector<Sample>& v, auto get) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(get(s));
    return solx_bench::median(x);
  };
  std::printf("%s: results %s\n", name.c_str(), out1 == outN ? "identical" : "DIFFER");
  std::printf("  %-34s %12s %12s %8s\n", "", "nt=1 ms", ("nt=" + nt + " ms").c_str(), "speed-up");
  auto row = [](const std::string& label, double a, double b) {
    std::printf("  %-34s %12.1f %12.1f %7.2fx\n", label.c_str(), a, b, b > 0 ? a / b : 0.0);
  };
  row("whole process, wall", med(one, [](const Sample& s) { return s.wall; }),
      med(many, [](const Sample& s) { return s.wall; }));
  row("whole process, cpu", med(one, [](const Sample& s) { return s.cpu; }),
      med(many, [](const Sample& s) { return s.cpu; }));
  for (const std::string& key : one.front().order) {
    auto stage = [&key](const Sample& s) {
      auto it = s.stages.find(key);
      return it == s.stages.end() ? 0.0 : it->second;
    };
    std::string label = key;
    while (!label.empty() && label[0] == ' ') label.erase(0, 1);
    row(label, med(one, stage), med(many, stage));
  }
}

}  // namespace

int main(int argc, char** argv) {
  solx_bench::Common o;
  int threads = 2, triangles = 80000;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--keep") {
      keep = true;
      continue;
    }
    if (o.parse(argc, argv, i) || solx_bench::intOption(argc, argv, i, "--threads", threads) ||
        solx_bench::intOption(argc, argv, i, "--triangles", triangles))
      continue;
    std::fprintf(stderr,
                 "usage: %s [--dir D] [--runs N] [--binary PATH] [--threads N] [--triangles T] "
                 "[--keep]\n",
                 argv[0]);
    return 2;
  }
  if (!o.prepare("bench_threads")) return 2;
  std::printf("solimix %s, %d runs per thread count, taken in turn; load average %s\n",
              o.bin.c_str(), o.runs, loadAverage().c_str());
  std::vector<std::string> spheres = writeSpheres(o.dir, 8, triangles);
  benchCase("8 spheres, -inter", o.bin, o.dir, spheres, o.runs, threads);
  std::vector<std::string> u = spheres;
  u.insert(u.begin(), "-union");
  benchCase("8 spheres, -union", o.bin, o.dir, u, o.runs, threads);
  std::vector<std::string> hull = writeHull(o.dir, 32, 2000);
  benchCase("visual hull, 32 cameras x 2000 points", o.bin, o.dir, {"-contours", hull[0], hull[1]},
            o.runs, threads);
  std::printf("load average at the end %s\n", loadAverage().c_str());
  if (!keep) {
    for (const std::string& f : spheres) std::remove(f.c_str());
    for (const std::string& f : hull) std::remove(f.c_str());
  }
  for (const char* f : {"/threads_out.off", "/threads_log.txt"}) std::remove((o.dir + f).c_str());
  o.finish();
  return 0;
}
