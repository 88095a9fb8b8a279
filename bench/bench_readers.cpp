// Reader throughput: writes a large closed triangle mesh (a torus, ~100 MB
// of OFF text) to a temporary directory, times loadOFF on it (six-digit
// coordinates as written by "%g", then seventeen digits, which take the
// strtod path), the OBJ, STL (binary and ASCII) and PLY (binary of both
// byte orders and ASCII) readers on the same mesh, and the topology
// (CSG::afterLoad) on the loaded store and on a 640k-facet mesh. Times are
// the best of three, as wall time and as this thread's CPU time (the
// figure to read on a busy machine).
//
// Usage: bench_readers [torus rings around] [ring points]   (default 1600 800)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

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

// Best of three loads into fresh stores.
void timeReader(const char* label, const std::string& path,
                const std::function<void(CSG&, const char*)>& read, const Torus& m) {
  double best = 1e300, bestCpu = 1e300;
  for (int rep = 0; rep < 3; rep++) {
    CSG csg{CSGParameters{}};
    const double t0 = nowMs(), c0 = cpuMs();
    read(csg, path.c_str());
    const double t1 = nowMs(), c1 = cpuMs();
    if (int(csg.vertices.size()) != m.vertexCount() || int(csg.facets.size()) != m.facetCount()) {
      std::fprintf(stderr, "%s: wrong counts\n", label);
      std::exit(1);
    }
    best = std::min(best, t1 - t0);
    bestCpu = std::min(bestCpu, c1 - c0);
  }
  const double mb = fileMB(path);
  std::printf("%-28s %6.1f MB  wall %7.1f ms %6.1f MB/s  cpu %7.1f ms %6.1f MB/s\n", label, mb,
              best, mb / (best / 1000), bestCpu, mb / (bestCpu / 1000));
}

// Parsing alone: the store's tables keep their memory from a first load,
// so the kernel's zeroing of fresh pages is left out.
void timeWarmReload(const char* label, const std::string& path,
                    const std::function<void(CSG&, const char*)>& read) {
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
  std::printf("%-28s %6.1f MB  cpu %7.1f ms %6.1f MB/s\n", label, mb, best, mb / (best / 1000));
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

}  // namespace

int main(int argc, char** argv) {
  const Torus big{argc > 1 ? std::atoi(argv[1]) : 1600, argc > 2 ? std::atoi(argv[2]) : 800};
  const Torus small{800, 400};  // 640k facets
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_readers-XXXXXX";
  if (!mkdtemp(&dir[0])) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string off6 = dir + "/torus6.off", off17 = dir + "/torus17.off";
  const std::string obj = dir + "/torus.obj", offSmall = dir + "/small.off";
  const std::string stlBin = dir + "/torus.stl", stlText = dir + "/torus_ascii.stl";
  const std::string plyLE = dir + "/torus_le.ply", plyBE = dir + "/torus_be.ply",
                    plyText = dir + "/torus_ascii.ply";
  try {
    std::printf("writing %d vertices, %d facets in %s\n", big.vertexCount(), big.facetCount(),
                dir.c_str());
    writeOff(big, off6, "%g %g %g\n");
    writeOff(big, off17, "%.17g %.17g %.17g\n");
    writeObj(big, obj);
    writeOff(small, offSmall, "%g %g %g\n");
    writeStlBinary(big, stlBin);
    writeStlAscii(big, stlText);
    writePly(big, plyText, 0);
    writePly(big, plyLE, 1);
    writePly(big, plyBE, 2);

    auto off = [](CSG& csg, const char* p) { loadOFF(csg, p, false); };
    auto objReader = [](CSG& csg, const char* p) { addMeshFromObj(csg, p); };
    timeReader("loadOFF, %g coordinates", off6, off, big);
    timeReader("loadOFF, %.17g coordinates", off17, off, big);
    timeReader("addMeshFromObj, %g", obj, objReader, big);
    auto stl = [](CSG& csg, const char* p) { loadSTL(csg, p); };
    auto ply = [](CSG& csg, const char* p) { loadPLY(csg, p); };
    timeReader("loadSTL, binary", stlBin, stl, big);
    timeReader("loadSTL, ASCII %g", stlText, stl, big);
    timeReader("loadPLY, binary little endian", plyLE, ply, big);
    timeReader("loadPLY, binary big endian", plyBE, ply, big);
    timeReader("loadPLY, ASCII %g", plyText, ply, big);
    timeWarmReload("loadOFF into a warm store", off6, off);
    timeWarmReload("loadSTL binary, warm store", stlBin, stl);
    timeWarmReload("loadSTL ASCII, warm store", stlText, stl);
    timeWarmReload("loadPLY LE, warm store", plyLE, ply);
    timeWarmReload("loadPLY ASCII, warm store", plyText, ply);
    timeTopology(small, offSmall);
    timeTopology(big, off6);
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.what());
  }
  for (const std::string& f : {off6, off17, obj, offSmall, stlBin, stlText, plyLE, plyBE, plyText})
    std::remove(f.c_str());
  rmdir(dir.c_str());
  return 0;
}
