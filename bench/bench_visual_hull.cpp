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
//                     [--cases CxP,...] [--threads T] [--keep]
//
// --threads passes -parallel.nt T (default 1: the targets are for one
// thread, and the default of every core would let a second core hide
// single-thread cost); --cases picks cases by cameras x points (e.g. 16x500,32x2000); --keep
// leaves each case's files in the directory as calib-CxP.txt and
// contours-CxP.txt (for profiling or comparing outputs) and its result as
// out-CxP.off.
//
// Camera c: centre C, rotation R (rows: image right, image down, viewing
// direction), K = [[f 0 cx] [0 f cy] [0 0 1]], P = K [R | -R C]; the ray of
// pixel (x, y) is R^T K^-1 (x, y, 1).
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

namespace {

using solx::Vec3;
using solx_bench::outputHeader;

constexpr double kF = 1000, kCx = 640, kCy = 480;
constexpr double kPi = 3.14159265358979323846;

Vec3 unit(const Vec3& v) { return v * (1 / length(v)); }

struct Camera {
  Vec3 C, rows[3];
  double P[12];

  Camera(const Vec3& centre, const Vec3& target, const Vec3& up) : C(centre) {
    Vec3 fwd = unit(target - centre);
    Vec3 right = unit(cross(fwd, up));
    Vec3 down = cross(fwd, right);
    rows[0] = right, rows[1] = down, rows[2] = fwd;
    const double K[3][3] = {{kF, 0, kCx}, {0, kF, kCy}, {0, 0, 1}};
    for (int i = 0; i < 3; i++) {
      Vec3 kr = rows[0] * K[i][0] + rows[1] * K[i][1] + rows[2] * K[i][2];
      P[4 * i] = kr.x, P[4 * i + 1] = kr.y, P[4 * i + 2] = kr.z;
      P[4 * i + 3] = -dot(kr, C);
    }
  }

  Vec3 ray(double x, double y) const {
    return rows[0] * ((x - kCx) / kF) + rows[1] * ((y - kCy) / kF) + rows[2];
  }
};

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
  // Image radius of the sphere's silhouette: the tangent cone's half-angle
  // is asin(radius / distance).
  const double rho = kF * std::tan(std::asin(radius / distance));
  for (int i = 0; i < ncam; i++) {
    // Spiral over the sphere of directions.
    double z = 0.9 - 1.8 * (i + 0.5) / ncam, r = std::sqrt(1 - z * z), phi = 2.39996323 * i;
    Vec3 dir(r * std::cos(phi), r * std::sin(phi), z);
    Camera cam(dir * distance, Vec3(), std::fabs(z) < 0.9 ? Vec3(0, 0, 1) : Vec3(1, 0, 0));
    for (int k = 0; k < 12; k++) std::fprintf(cal, "%.17g%c", cam.P[k], k == 11 ? '\n' : ' ');
    // A per-camera phase keeps the sample points of different cameras from
    // lining up.
    const double phase = 0.6180339887 * i;
    std::vector<double> xs, ys;
    for (int k = 0; k < npt; k++) {
      double t = phase + 2 * kPi * k / npt;
      xs.push_back(kCx + rho * std::cos(t));
      ys.push_back(kCy + rho * std::sin(t));
    }
    // Side facet (apex, b[k-1], b[k]) has the normal d[k-1] x d[k]: it must
    // face away from the sphere's centre.
    Vec3 n = cross(cam.ray(xs[0], ys[0]), cam.ray(xs[1], ys[1]));
    if (dot(n, Vec3() - cam.C) > 0) {
      std::reverse(xs.begin(), xs.end());
      std::reverse(ys.begin(), ys.end());
    }
    std::fprintf(con, "%d %d\n", i, npt);
    for (int k = 0; k < npt; k++) std::fprintf(con, "%.17g %.17g\n", xs[size_t(k)], ys[size_t(k)]);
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
  bool keep = false;
  int threads = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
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
                   "[--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!o.prepare("bench_visual_hull")) return 2;
  const std::string &dir = o.dir, &bin = o.bin;
  const int runs = o.runs;
  std::printf("solimix %s, %d runs per case, %d thread%s; unit sphere, cameras at distance 4\n",
              bin.c_str(), runs, threads, threads == 1 ? "" : "s");
  std::printf("%8s %8s %12s %10s %10s %12s  %s\n", "cameras", "points", "median ms", "min ms",
              "max ms", "median cpu", "result header");
  int failures = 0;
  for (const auto& [ncam, npt] : cases) {
    const std::string tag = keep ? "-" + std::to_string(ncam) + "x" + std::to_string(npt) : "";
    const std::string calib = dir + "/calib" + tag + ".txt",
                      contours = dir + "/contours" + tag + ".txt",
                      out = dir + "/out" + tag + ".off";
    writeScene(calib, contours, ncam, npt, 1.0, 4.0);
    const std::vector<std::string> args = {
        "-contours", contours, calib, "-parallel.nt", std::to_string(threads), "-O", out};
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
