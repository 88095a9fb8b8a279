// Side-by-side whole-process benchmark against a peer program (the CGAL
// corefinement one of bench/peers, built with -DSOLIMIX_PEERS=ON): writes
// the scenes, then runs solimix and the peer alternately, three runs each by
// default, and prints their median wall and CPU times, the ratios, the peak
// resident sets and whether the volumes of the two results agree (relative
// difference under 1e-6).
//
//   bench_peers --peer PATH [--dir D] [--runs N] [--binary PATH] [--quick]
//
// Scenes: 8 icospheres of 81,920 triangles (radius 1, centres within 0.5 of
// the origin, random rotations, 17-digit coordinates) intersected; 8 bumpy
// spheres of 5,120 triangles united; 2 icospheres of 327,680 triangles
// intersected (--quick leaves the last one out). Exits 1 when a run fails or
// the volumes disagree.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/meshes.h"

namespace {

using solx_test::Mesh;
using solx_test::Vec3;

struct Scene {
  std::string name, op;
  std::vector<std::string> files;
  long bytes = 0;
};

Scene writeScene(const std::string& dir, const std::string& name, const std::string& op,
                 const std::vector<Mesh>& meshes) {
  static int scenes = 0;
  Scene s{name, op, {}, 0};
  const std::string tag = dir + "/scene" + std::to_string(scenes++) + "_";
  for (size_t i = 0; i < meshes.size(); i++) {
    std::string path = tag + std::to_string(i) + ".off";
    solx_test::writeOFF(meshes[i], path, 17);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    s.bytes += long(in.tellg());
    s.files.push_back(path);
  }
  return s;
}

// count icospheres of 20 * 4^sub triangles, radius 1, centres in the ball
// of radius 0.5, each randomly rotated.
std::vector<Mesh> icospheres(int count, int sub, uint32_t seed) {
  Mesh base = solx_test::icosphere(sub, 1.0);
  solx_test::Random rnd(seed);
  std::vector<Mesh> out;
  for (int i = 0; i < count; i++) {
    Vec3 c = rnd.inBall(0.5);
    out.push_back(solx_test::translate(solx_test::rotate(base, seed * 31u + uint32_t(i)), c));
  }
  return out;
}

std::vector<Mesh> blobs(int count, int sub) {
  solx_test::Random rnd(77);
  std::vector<Mesh> out;
  for (int i = 0; i < count; i++)
    out.push_back(solx_test::bumpySphere(sub, 0.6, rnd.inBall(0.7), 0.15, 5.0, 0.7 * i));
  return out;
}

// Volume enclosed by an OFF file's facets (fans from the first corner), by
// the divergence theorem; NaN when the file cannot be read.
double volumeOfOFF(const std::string& path) {
  std::ifstream in(path);
  std::string magic;
  long nv = 0, nf = 0, ne = 0;
  if (!(in >> magic >> nv >> nf >> ne)) return NAN;
  std::vector<Vec3> v(static_cast<size_t>(nv));
  for (auto& p : v)
    if (!(in >> p.x >> p.y >> p.z)) return NAN;
  double six = 0;
  std::vector<long> idx;
  for (long f = 0; f < nf; f++) {
    long k = 0;
    if (!(in >> k) || k < 0) return NAN;
    idx.resize(size_t(k));
    for (auto& i : idx)
      if (!(in >> i) || i < 0 || i >= nv) return NAN;
    std::string colour;
    std::getline(in, colour);  // whatever follows the indices on the line
    for (long j = 1; j + 1 < k; j++) {
      const Vec3 &a = v[size_t(idx[0])], &b = v[size_t(idx[size_t(j)])], &c = v[size_t(idx[size_t(j + 1)])];
      six += a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
    }
  }
  return six / 6;
}

}  // namespace

int main(int argc, char** argv) {
  solx_bench::Common o;
  o.runs = 3;
  std::string peer;
  bool quick = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (o.parse(argc, argv, i)) continue;
    if (a == "--peer" && i + 1 < argc) peer = argv[++i];
    else if (a == "--quick") quick = true;
    else {
      std::fprintf(stderr, "usage: %s --peer PATH [--dir D] [--runs N] [--binary PATH] [--quick]\n", argv[0]);
      return 2;
    }
  }
  if (peer.empty() || access(peer.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "peer program not found: '%s' (use --peer)\n", peer.c_str());
    return 2;
  }
  if (!o.prepare("bench_peers")) return 2;
  const std::string& dir = o.dir;

  std::printf("%-29s %8s | %10s %10s %7s | %10s %10s %7s | %9s %9s | %s\n", "case", "input MB", "solimix ms",
              "peer ms", "ratio", "solimix cpu", "peer cpu", "ratio", "solimix MB", "peer MB", "volumes");
  int failures = 0;
  auto run = [&](const Scene& s) {
    const std::string outS = dir + "/out_solimix.off", outP = dir + "/out_peer.off";
    std::vector<std::string> argsS = {"-O", outS}, argsP = {s.op, "-O", outP};
    if (s.op != "-inter") argsS.insert(argsS.begin(), s.op);
    for (const auto& f : s.files) argsS.push_back(f), argsP.push_back(f);
    std::vector<double> ts, tp, cs, cp;
    long rs = 0, rp = 0;
    bool ok = true;
    for (int r = 0; r < o.runs; r++) {  // alternating, so that both see the same machine
      solx_bench::Run a = solx_bench::spawnTimed(o.bin, argsS);
      solx_bench::Run b = solx_bench::spawnTimed(peer, argsP);
      ok = ok && a.status == 0 && b.status == 0;
      ts.push_back(a.ms), tp.push_back(b.ms), cs.push_back(a.cpuMs), cp.push_back(b.cpuMs);
      rs = std::max(rs, a.rssKiB), rp = std::max(rp, b.rssKiB);
    }
    const double vs = volumeOfOFF(outS), vp = volumeOfOFF(outP);
    const bool agree = std::fabs(vs - vp) <= 1e-6 * std::fabs(vp);
    const double ms = solx_bench::median(ts), mp = solx_bench::median(tp);
    const double msc = solx_bench::median(cs), mpc = solx_bench::median(cp);
    std::printf("%-29s %8.1f | %10.0f %10.0f %6.2fx | %10.0f %10.0f %6.2fx | %9.0f %9.0f | %s (%.9g, %.9g)\n",
                s.name.c_str(), s.bytes / 1e6, ms, mp, mp / ms, msc, mpc, mpc / msc, rs / 1024.0, rp / 1024.0,
                !ok ? "RUN FAILED" : agree ? "agree" : "DIFFER", vs, vp);
    std::fflush(stdout);
    if (!ok || !agree) failures++;
    for (const auto& f : s.files) std::remove(f.c_str());
    std::remove(outS.c_str());
    std::remove(outP.c_str());
  };
  run(writeScene(dir, "8 x 81920 icospheres -inter", "-inter", icospheres(8, 6, 4242)));
  run(writeScene(dir, "8 x 5120 blobs -union", "-union", blobs(8, 4)));
  if (!quick) run(writeScene(dir, "2 x 327680 icospheres -inter", "-inter", icospheres(2, 7, 99)));
  std::printf("ratio = peer / solimix, whole process, median of %d runs alternating; cpu = user + system\n"
              "(the figure to read on a busy machine); MB = peak resident set\n",
              o.runs);
  o.finish();
  return failures ? 1 : 0;
}
