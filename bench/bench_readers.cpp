// Reader throughput: writes a large closed triangle mesh (a torus, ~100 MB
// of OFF text) to a temporary directory in every input format (OFF with
// six-digit "%g" and seventeen-digit coordinates, OBJ, STL binary and
// ASCII, PLY binary of both byte orders and ASCII) and times each reader on
// a first load in a fresh process (the program runs itself with --load), as
// a user's run sees it: the page faults of the input buffer and of the
// tables count. Medians of --runs processes, as wall time and as the child
// thread's CPU time (the figure to read on a busy machine), and the child's
// peak resident memory (the input's buffer or mapping and the tables). With
// --baseline another build of this program (e.g. of an older commit) runs
// alternately with this one, so before/after ratios come from one run. Then
// parsing alone into a warm store, and the topology (CSG::afterLoad).
//
// With --threads N the stores of the fresh processes have N threads (the
// default: the number of cores, as a run of the program); a baseline build
// that has no such option ignores it.
//
// Usage: bench_readers [--runs N] [--threads N] [--baseline BENCH_READERS] [--keep DIR]
//                      [torus rings around] [ring points]   (default 1600 800)
//        bench_readers [--threads N] --load off6|off17|obj|stlbin|stltext|plyle|plybe|plytext FILE
//                      [--warm [LOADS]]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_common.h"
#include "core/CSG.h"
#include "core/Failure.h"
#include "load/load.h"

using namespace solx;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of this thread (user + system): meaningful on a busy machine.
double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

struct Torus {
  int nu, nv;
  Vec3 point(int i) const {
    const int u = i / nv, v = i % nv;
    const double a = 2 * M_PI * u / nu, b = 2 * M_PI * v / nv;
    return {(3 + std::cos(b)) * std::cos(a), (3 + std::cos(b)) * std::sin(a), std::sin(b)};
  }
  int vertexCount() const { return nu * nv; }
  int facetCount() const { return 2 * nu * nv; }
  // Triangle t, counter-clockwise seen from outside.
  void triangle(int t, int out[3]) const {
    const int q = t / 2, u = q / nv, v = q % nv;
    const int u1 = (u + 1) % nu, v1 = (v + 1) % nv;
    const int a = u * nv + v, b = u1 * nv + v, c = u1 * nv + v1, d = u * nv + v1;
    if (t % 2 == 0) {
      out[0] = a, out[1] = b, out[2] = c;
    } else {
      out[0] = a, out[1] = c, out[2] = d;
    }
  }
};

void writeOff(const Torus& m, const std::string& path, const char* coordFormat) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw Failure("cannot create " + path);
  std::fprintf(f, "OFF\n%d %d 0\n", m.vertexCount(), m.facetCount());
  for (int i = 0; i < m.vertexCount(); i++) {
    const Vec3 p = m.point(i);
    std::fprintf(f, coordFormat, p.x, p.y, p.z);
  }
  int t[3];
  for (int i = 0; i < m.facetCount(); i++) {
    m.triangle(i, t);
    std::fprintf(f, "3 %d %d %d\n", t[0], t[1], t[2]);
  }
  std::fclose(f);
}

void writeObj(const Torus& m, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw Failure("cannot create " + path);
  std::fprintf(f, "# torus\n");
  for (int i = 0; i < m.vertexCount(); i++) {
    const Vec3 p = m.point(i);
    std::fprintf(f, "v %g %g %g\n", p.x, p.y, p.z);
  }
  int t[3];
  for (int i = 0; i < m.facetCount(); i++) {
    m.triangle(i, t);
    std::fprintf(f, "f %d %d %d\n", t[0] + 1, t[1] + 1, t[2] + 1);
  }
  std::fclose(f);
}

void putBytes(FILE* f, const void* p, size_t n, bool big) {
  unsigned char b[8];
  std::memcpy(b, p, n);
  if (big) std::reverse(b, b + n);
  std::fwrite(b, 1, n, f);
}

void writeStlBinary(const Torus& m, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw Failure("cannot create " + path);
  char header[80] = "solid torus (binary all the same)";
  std::fwrite(header, 1, 80, f);
  const uint32_t n = uint32_t(m.facetCount());
  putBytes(f, &n, 4, false);
  int t[3];
  for (int i = 0; i < m.facetCount(); i++) {
    m.triangle(i, t);
    float rec[12] = {0, 0, 0};
    for (int k = 0; k < 3; k++) {
      const Vec3 p = m.point(t[k]);
      rec[3 + 3 * k] = float(p.x), rec[4 + 3 * k] = float(p.y), rec[5 + 3 * k] = float(p.z);
    }
    std::fwrite(rec, 4, 12, f);
    std::fwrite("\0\0", 1, 2, f);
  }
  std::fclose(f);
}

void writeStlAscii(const Torus& m, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw Failure("cannot create " + path);
  std::fprintf(f, "solid torus\n");
  int t[3];
  for (int i = 0; i < m.facetCount(); i++) {
    m.triangle(i, t);
    std::fprintf(f, "facet normal 0 0 0\nouter loop\n");
    for (int k = 0; k < 3; k++) {
      const Vec3 p = m.point(t[k]);
      std::fprintf(f, "vertex %g %g %g\n", p.x, p.y, p.z);
    }
    std::fprintf(f, "endloop\nendfacet\n");
  }
  std::fprintf(f, "endsolid torus\n");
  std::fclose(f);
}

// form: 0 ASCII, 1 binary little endian, 2 binary big endian.
void writePly(const Torus& m, const std::string& path, int form) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw Failure("cannot create " + path);
  const char* names[] = {"ascii", "binary_little_endian", "binary_big_endian"};
  std::fprintf(f,
               "ply\nformat %s 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
               "property float z\nelement face %d\nproperty list uchar int vertex_indices\n"
               "end_header\n",
               names[form], m.vertexCount(), m.facetCount());
  const bool big = form == 2;
  for (int i = 0; i < m.vertexCount(); i++) {
    const Vec3 p = m.point(i);
    if (form == 0) {
      std::fprintf(f, "%g %g %g\n", p.x, p.y, p.z);
      continue;
    }
    const float c[3] = {float(p.x), float(p.y), float(p.z)};
    for (float x : c) putBytes(f, &x, 4, big);
  }
  int t[3];
  for (int i = 0; i < m.facetCount(); i++) {
    m.triangle(i, t);
    if (form == 0) {
      std::fprintf(f, "3 %d %d %d\n", t[0], t[1], t[2]);
      continue;
    }
    std::fputc(3, f);
    for (int v : t) putBytes(f, &v, 4, big);
  }
  std::fclose(f);
}

double fileMB(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : 0;
}

using Reader = std::function<void(CSG&, const char*)>;

struct Format {
  const char* name;   // as given to --load
  const char* label;  // as printed
  std::string path;
  Reader read;
};

// User and system time of all threads of the process.
double processCpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-3;
}

// One load in this (fresh) process: "wall_ms cpu_ms minor_faults vertices
// facets process_cpu_ms" on standard output (the reader may fault in its
// tables on a second thread of the store: the process's CPU time counts
// it). The page faults of the input buffer and of the tables are part of
// what a user waits for on a first load.
// With `warm`, the load is timed a second time into the same store, its
// tables cleared but keeping their memory (parsing without the page faults
// of the tables).
// `warm` > 1 loads that many times before the timed one (for profiles of
// the parse alone).
int loadOnce(const Format& f, int warm, int threads) {
  rusage r0, r1;
  CSGParameters params;
  if (threads > 0) params.parallel_nt = threads;
  CSG csg{params};
  for (int k = 0; k < warm; k++) {
    f.read(csg, f.path.c_str());
    csg.vertices.clear();
    csg.facets.clear();
    csg.meshVertexEnd.clear();
    csg.nmesh = 0;
  }
  getrusage(RUSAGE_SELF, &r0);
  const double t0 = nowMs(), c0 = cpuMs();
  try {
    f.read(csg, f.path.c_str());
  } catch (const Failure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const double t1 = nowMs(), c1 = cpuMs();
  getrusage(RUSAGE_SELF, &r1);
  std::printf("%.3f %.3f %ld %zu %zu %.3f\n", t1 - t0, c1 - c0, r1.ru_minflt - r0.ru_minflt,
              csg.vertices.size(), csg.facets.size(), processCpuMs(r1) - processCpuMs(r0));
  return 0;
}

struct Sample {
  double wall = 0, cpu = 0, processCpu = 0;
  long faults = 0;
  long peakKiB = 0;  // the child process's peak resident set
  bool ok = false;
};

// Runs `bin --load name path` and reads its line.
Sample spawnLoad(const std::string& bin, const Format& f, const Torus& m, const std::string& dir,
                 int threads) {
  const std::string out = dir + "/load.txt";
  Sample s;
  std::vector<std::string> args = {"--load", f.name, f.path};
  if (threads > 0) args.insert(args.begin(), {"--threads", std::to_string(threads)});
  const solx_bench::Run r = solx_bench::spawnTimed(bin, args, out);
  std::ifstream in(out);
  size_t nv = 0, nf = 0;
  if (r.status != 0 || !(in >> s.wall >> s.cpu >> s.faults >> nv >> nf)) return s;
  if (!(in >> s.processCpu)) s.processCpu = s.cpu;  // an older build prints no process time
  s.peakKiB = r.rssKiB;
  std::remove(out.c_str());
  s.ok = nv == size_t(m.vertexCount()) && nf == size_t(m.facetCount());
  return s;
}

// Medians over `runs` fresh processes; with a baseline binary, the two
// alternate so that both see the same machine load.
void timeFresh(const std::vector<Format>& formats, const Torus& m, const std::string& dir,
               const std::string& self, const std::string& baseline, int runs, int threads) {
  std::printf(
      "fresh process, first load: median of %d; MB/s from wall and from the loading "
      "thread's cpu time, then the process's cpu time (all threads)%s; store threads: %s\n",
      runs, baseline.empty() ? "" : "; baseline first, then this build",
      threads > 0 ? std::to_string(threads).c_str() : "default (cores)");
  for (const Format& f : formats) {
    std::vector<std::string> bins;
    if (!baseline.empty()) bins.push_back(baseline);
    bins.push_back(self);
    std::vector<std::vector<double>> wall(bins.size()), cpu(bins.size()), faults(bins.size()),
        peak(bins.size()), processCpu(bins.size());
    for (int rep = 0; rep < runs; rep++)
      for (size_t b = 0; b < bins.size(); b++) {
        const Sample s = spawnLoad(bins[b], f, m, dir, threads);
        if (!s.ok) {
          std::fprintf(stderr, "%s: load failed or wrong counts (%s)\n", f.label, bins[b].c_str());
          std::exit(1);
        }
        wall[b].push_back(s.wall);
        cpu[b].push_back(s.cpu);
        processCpu[b].push_back(s.processCpu);
        faults[b].push_back(double(s.faults));
        peak[b].push_back(double(s.peakKiB) / 1024);
      }
    const double mb = fileMB(f.path);
    for (size_t b = 0; b < bins.size(); b++) {
      const double w = solx_bench::median(wall[b]), c = solx_bench::median(cpu[b]);
      const double pc = solx_bench::median(processCpu[b]);
      std::printf(
          "%-30s %-8s %6.1f MB  wall %7.1f ms %7.1f MB/s  cpu %7.1f ms %7.1f MB/s  process cpu "
          "%7.1f ms  %7.0f faults  peak %5.0f MiB\n",
          f.label,
          bins.size() == 1 ? ""
          : b == 0         ? "before"
                           : "after",
          mb, w, mb / (w / 1000), c, mb / (c / 1000), pc, solx_bench::median(faults[b]),
          solx_bench::median(peak[b]));
    }
  }
}

// Parsing alone: the store's tables keep their memory from a first load,
// so the kernel's zeroing of fresh pages is left out.
void timeWarmReload(const char* label, const std::string& path, const Reader& read) {
  CSG csg{CSGParameters{}};
  read(csg, path.c_str());
  double best = 1e300;
  for (int rep = 0; rep < 3; rep++) {
    csg.vertices.clear();
    csg.facets.clear();
    csg.meshVertexEnd.clear();
    csg.nmesh = 0;
    const double c0 = cpuMs();
    read(csg, path.c_str());
    best = std::min(best, cpuMs() - c0);
  }
  const double mb = fileMB(path);
  std::printf("%-30s %6.1f MB  cpu %7.1f ms %6.1f MB/s\n", label, mb, best, mb / (best / 1000));
}

void timeTopology(const Torus& m, const std::string& path) {
  CSG csg{CSGParameters{}};
  loadOFF(csg, path.c_str(), false);
  const double t0 = nowMs(), c0 = cpuMs();
  csg.afterLoad();
  const double t1 = nowMs(), c1 = cpuMs();
  std::printf("afterLoad, %d facets: wall %.1f ms, cpu %.1f ms (%zu errors)\n", m.facetCount(),
              t1 - t0, c1 - c0, csg.errors.entries().size());
}

std::vector<Format> formatsIn(const std::string& dir) {
  Reader off = [](CSG& csg, const char* p) { loadOFF(csg, p, false); };
  Reader obj = [](CSG& csg, const char* p) { addMeshFromObj(csg, p); };
  Reader stl = [](CSG& csg, const char* p) { loadSTL(csg, p); };
  Reader ply = [](CSG& csg, const char* p) { loadPLY(csg, p); };
  return {
      {"off6", "loadOFF, %g coordinates", dir + "/torus6.off", off},
      {"off17", "loadOFF, %.17g coordinates", dir + "/torus17.off", off},
      {"obj", "addMeshFromObj, %g", dir + "/torus.obj", obj},
      {"stlbin", "loadSTL, binary", dir + "/torus.stl", stl},
      {"stltext", "loadSTL, ASCII %g", dir + "/torus_ascii.stl", stl},
      {"plyle", "loadPLY, binary little endian", dir + "/torus_le.ply", ply},
      {"plybe", "loadPLY, binary big endian", dir + "/torus_be.ply", ply},
      {"plytext", "loadPLY, ASCII %g", dir + "/torus_ascii.ply", ply},
  };
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string("bench_readers");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes;
  std::string baseline, keep;
  int runs = 5, threads = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (a == "--load" && i + 2 < argc) {
      // Child mode: the format's reader on one file.
      const std::string dir = std::string(argv[i + 2]);
      for (Format f : formatsIn("")) {
        if (a == "--load" && f.name == std::string(argv[i + 1])) {
          f.path = dir;
          const bool warm = i + 3 < argc && std::string(argv[i + 3]) == "--warm";
          return loadOnce(f, warm ? (i + 4 < argc ? std::max(1, std::atoi(argv[i + 4])) : 1) : 0,
                          threads);
        }
      }
      std::fprintf(stderr, "unknown format %s\n", argv[i + 1]);
      return 2;
    }
    if (a == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else sizes.push_back(a);
  }
  const Torus big{sizes.size() > 0 ? std::atoi(sizes[0].c_str()) : 1600,
                  sizes.size() > 1 ? std::atoi(sizes[1].c_str()) : 800};
  const Torus small{800, 400};  // 640k facets
  std::string dir = keep;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_readers-XXXXXX";
    if (!mkdtemp(&dir[0])) {
      std::perror("mkdtemp");
      return 1;
    }
  } else {
    mkdir(dir.c_str(), 0755);
  }
  const std::vector<Format> formats = formatsIn(dir);
  const std::string& off6 = formats[0].path;
  const std::string offSmall = dir + "/small.off";
  try {
    std::printf("writing %d vertices, %d facets in %s\n", big.vertexCount(), big.facetCount(),
                dir.c_str());
    writeOff(big, formats[0].path, "%g %g %g\n");
    writeOff(big, formats[1].path, "%.17g %.17g %.17g\n");
    writeObj(big, formats[2].path);
    writeStlBinary(big, formats[3].path);
    writeStlAscii(big, formats[4].path);
    writePly(big, formats[5].path, 1);
    writePly(big, formats[6].path, 2);
    writePly(big, formats[7].path, 0);
    writeOff(small, offSmall, "%g %g %g\n");

    timeFresh(formats, big, dir, selfPath(), baseline, runs, threads);
    timeWarmReload("loadOFF into a warm store", off6, formats[0].read);
    timeWarmReload("loadSTL binary, warm store", formats[3].path, formats[3].read);
    timeWarmReload("loadSTL ASCII, warm store", formats[4].path, formats[4].read);
    timeWarmReload("loadPLY LE, warm store", formats[5].path, formats[5].read);
    timeWarmReload("loadPLY ASCII, warm store", formats[7].path, formats[7].read);
    timeTopology(small, offSmall);
    timeTopology(big, off6);
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.what());
  }
  if (keep.empty()) {
    for (const Format& f : formats) std::remove(f.path.c_str());
    std::remove(offSmall.c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
