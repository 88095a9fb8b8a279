// Whole-process benchmark of visual hulls: a sphere seen by 8, 16 and 32
// calibrated pinhole cameras spread over a sphere around it, each looking at
// its centre; the silhouettes are the exact images of the sphere (circles,
// since every camera looks at the centre) sampled with 200, 500 or 2000
// points. Times `solimix -contours contours.txt calib.txt -O out.off` end to
// end (process start, reading both files, the hull, writing the result) and
// prints the median wall time per case, and the median CPU time of the
// child (user + system), which a busy shared machine disturbs less.
//
//   bench_visual_hull [--dir D] [--runs N] [--binary PATH]
//                     [--cases CxP,...] [--threads T] [--images] [--keep]
//
// --threads passes -parallel.nt T (default 1: the targets are for one
// thread, and the default of every core would let a second core hide
// single-thread cost); --images adds -contours.images (the cones
// intersected in the cameras' images); --cases picks cases by cameras x points (e.g. 16x500,32x2000); --keep
// leaves each case's files in the directory as calib-CxP.txt and
// contours-CxP.txt (for profiling or comparing outputs) and its result as
// out-CxP.off.
//
// The cameras and silhouettes come from the test kit (tests/support/cameras.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "core/Vector.h"
#include "tests/support/cameras.h"

namespace {

using solx::Vec3;
using solx_bench::outputHeader;

// Writes the calibration and contour files of a sphere of the given radius
// at the origin seen by ncam cameras at distance `distance`.
void writeScene(const std::string& calibPath, const std::string& contourPath, int ncam, int npt, double radius,
                double distance) {
  FILE* cal = std::fopen(calibPath.c_str(), "w");
  FILE* con = std::fopen(contourPath.c_str(), "w");
  if (!cal || !con) {
    std::fprintf(stderr, "cannot write the scene files in the benchmark directory\n");
    std::exit(2);
  }
  for (int i = 0; i < ncam; i++) {
    const Vec3 dir = solx_test::spiralDirection(i, ncam);
    const solx_test::PinholeCamera cam(dir * distance, Vec3(), solx_test::upFor(dir));
    std::fputs(solx_test::calibrationLine(cam).c_str(), cal);
    // A per-camera phase keeps the sample points of different cameras from
    // lining up.
    std::fprintf(con, "%d %d\n", i, npt);
    for (const solx_test::ImagePoint& p :
         solx_test::sphereSilhouette(cam, radius, distance, npt, 0.6180339887 * i))
      std::fprintf(con, "%.17g %.17g\n", p.first, p.second);
  }
  std::fclose(cal);
  std::fclose(con);
}

// "16x500,32x2000" -> {(16, 500), (32, 2000)}; empty on a malformed list.
std::vector<std::pair<int, int>> parseCases(const char* s) {
  std::vector<std::pair<int, int>> cases;
  while (*s) {
    int c = 0, p = 0, n = 0;
    if (std::sscanf(s, "%dx%d%n", &c, &p, &n) != 2 || c < 1 || c > 64 || p < 3) return {};
    cases.emplace_back(c, p);
    s += n;
    if (*s == ',')
      s++;
    else if (*s)
      return {};
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  solx_bench::Common o;
  std::vector<std::pair<int, int>> cases;
  for (int ncam : {8, 16, 32})
    for (int npt : {200, 500, 2000}) cases.emplace_back(ncam, npt);
  bool keep = false, images = false;
  int threads = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--images") == 0) {
      images = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
      if (threads < 1) {
        std::fprintf(stderr, "--threads: expected a number of threads, 1 or more\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
      cases = parseCases(argv[++i]);
      if (cases.empty()) {
        std::fprintf(stderr, "--cases: expected cameras x points, e.g. 16x500,32x2000\n");
        return 2;
      }
    } else if (!o.parse(argc, argv, i)) {
      std::fprintf(stderr,
                   "usage: %s [--dir D] [--runs N] [--binary PATH] [--cases CxP,...] [--threads T] "
                   "[--images] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!o.prepare("bench_visual_hull")) return 2;
  const std::string &dir = o.dir, &bin = o.bin;
  const int runs = o.runs;
  std::printf("solimix %s, %d runs per case, %d thread%s%s; unit sphere, cameras at distance 4\n",
              bin.c_str(), runs, threads, threads == 1 ? "" : "s", images ? ", -contours.images" : "");
  std::printf("%8s %8s %12s %10s %10s %12s  %s\n", "cameras", "points", "median ms", "min ms",
              "max ms", "median cpu", "result header");
  int failures = 0;
  for (const auto& [ncam, npt] : cases) {
    const std::string tag = keep ? "-" + std::to_string(ncam) + "x" + std::to_string(npt) : "";
    const std::string calib = dir + "/calib" + tag + ".txt",
                      contours = dir + "/contours" + tag + ".txt",
                      out = dir + "/out" + tag + ".off";
    writeScene(calib, contours, ncam, npt, 1.0, 4.0);
    std::vector<std::string> args = {
        "-contours", contours, calib, "-parallel.nt", std::to_string(threads), "-O", out};
    if (images) args.insert(args.begin() + 1, "-contours.images");
    std::vector<double> ms, cpu;
    bool ok = solx_bench::timedMs(bin, args) >= 0;  // warm-up
    for (int r = 0; r < runs && ok; r++) {
      solx_bench::Run run = solx_bench::spawnTimed(bin, args);
      ok = run.status == 0;
      ms.push_back(run.ms);
      cpu.push_back(run.cpuMs);
    }
    if (!ok) {
      std::printf("%8d %8d FAILED\n", ncam, npt);
      failures++;
    } else {
      const solx_bench::Stats st = solx_bench::stats(ms);
      std::printf("%8d %8d %12.1f %10.1f %10.1f %12.1f  %s\n", ncam, npt, st.median, st.min, st.max,
                  solx_bench::median(cpu), outputHeader(out).c_str());
    }
    if (!keep)
      for (const std::string& f : {calib, contours, out}) std::remove(f.c_str());
  }
  if (!keep) o.finish();
  return failures ? 1 : 0;
}
