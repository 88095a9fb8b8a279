// Silhouette cones: contour and calibration input, one cone mesh per group of
// contours of a camera.
//
// Notation: P = 3x4 projection matrix of a camera, M = P with the row
// (0 0 0 1) appended, Minv = M^-1. The optical centre is O = Minv column 3;
// the pixel (x, y) at depth parameter s is O + s * Minv3x3 (x, y, 1). Each
// contour gives one apex vertex at O and one base vertex per point; its side
// facets (apex, b[k-1], b[k]) are open at the base.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "cones/cones.h"
#include "core/Failure.h"
#include "core/RandomGenerator.h"
#include "core/facet_plane.h"
#include "load/reader_support.h"

namespace solx {

namespace {

// Both files are read whole and scanned in memory with the readers' scanf
// rules ("%d", "%lf"), which give the values scanf gives, bit for bit.
// Nothing after a '\0' byte can be scanned (it is neither blank nor part of
// a number), so a stream is read up to its first '\0' only: /dev/zero ends
// the reading at once, as it did for scanf.
Text readInput(const char* path, const char* what) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(format("could not open %s file %s", what, path));
  Text t;
  // A regular file is read into a buffer of its size at once: growing by
  // doubling would copy a large contour file several times over.
  size_t cap = size_t(1) << 16;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      uint64_t(st.st_size) < kMaxStreamBytes)
    cap = std::max(cap, size_t(st.st_size) + 2);
  try {
    t.bytes.reset(new char[cap]);
    for (;;) {
      if (t.size + 1 == cap) {
        if (t.size >= kMaxStreamBytes)
          throw Failure(format("cannot read %s: more than %zu MiB", path, kMaxStreamBytes >> 20));
        std::unique_ptr<char[]> bigger(new char[cap * 2]);
        std::memcpy(bigger.get(), t.bytes.get(), t.size);
        t.bytes = std::move(bigger);
        cap *= 2;
      }
      const ssize_t n = ::read(fd, t.bytes.get() + t.size, cap - 1 - t.size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(format("cannot read %s: %s", path, std::strerror(errno)));
      if (n == 0) break;
      const bool nul = std::memchr(t.bytes.get() + t.size, '\0', size_t(n)) != nullptr;
      t.size += size_t(n);
      if (nul) break;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  t.bytes[t.size] = '\0';
  return t;
}

// "%d": scanf converts with strtol (saturating at the long range) and stores
// the result's low 32 bits in the int.
bool scanCount(const char*& p, int& value) {
  p = skipBlanks<false>(p);
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!isDigit(*p)) return false;
  const uint64_t limit = neg ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
  uint64_t x = 0;
  bool saturated = false;
  do {
    const uint64_t digit = uint64_t(*p - '0');
    if (!saturated && x > (limit - digit) / 10) saturated = true;
    if (!saturated) x = x * 10 + digit;
    ++p;
  } while (isDigit(*p));
  if (saturated) x = limit;
  const uint64_t asLong = neg ? ~x + 1 : x;  // two's complement of the long
  value = int(int32_t(uint32_t(asLong)));
  return true;
}

bool scanNumber(const char*& p, double& value) { return scanReal<double, false>(p, value); }

struct Camera {
  double P[12];
};

std::vector<Camera> readCalibration(const char* path) {
  const Text text = readInput(path, "calib");
  const char* p = text.begin();
  std::vector<Camera> cams;
  for (;;) {
    Camera c;
    if (!scanNumber(p, c.P[0])) break;  // end of the matrices
    for (int i = 1; i < 12; i++)
      if (!scanNumber(p, c.P[i])) throw Failure("could not parse calib file");
    for (double x : c.P)
      if (!std::isfinite(x))
        throw Failure(format("calibration file %s: matrix of camera %zu holds a number that is "
                             "not finite",
                             path, cams.size()));
    cams.push_back(c);
  }
  return cams;
}

// The cameras named by the options must exist in the calibration file.
void checkCamera(int camno, int ncam, const char* option, const char* calibFile) {
  if (camno < 0 || camno >= ncam)
    throw Failure(format("%s: camera %d does not exist, the calibration file %s has %d cameras",
                         option, camno, calibFile, ncam));
}

// Entry c >= 0: camera c is selected (its position in the range or list).
std::vector<int> selectCameras(int ncam, int rangeFirst, int rangeEnd, const std::vector<int>* cams,
                               const char* calibFile, const Trace& trace) {
  if (rangeEnd == -1) rangeEnd = ncam;
  std::vector<int> sel(size_t(ncam), -1);
  if (rangeFirst != 0 || rangeEnd != ncam) {
    if (rangeFirst < rangeEnd) {
      checkCamera(rangeFirst, ncam, "-contourrange", calibFile);
      checkCamera(rangeEnd - 1, ncam, "-contourrange", calibFile);
    }
    for (int c = rangeFirst; c < rangeEnd; c++) {
      trace.print("adding cam %d\n", c);
      sel[size_t(c)] = c - rangeFirst;
    }
  } else if (cams) {
    for (int c : *cams) checkCamera(c, ncam, "-contourcams", calibFile);
    for (size_t i = 0; i < cams->size(); i++) {
      int c = (*cams)[i];
      trace.print("adding cam %d\n", c);
      sel[size_t(c)] = int(i);
    }
  } else {
    for (int c = 0; c < ncam; c++) sel[size_t(c)] = c;
  }
  return sel;
}

// Reads one contour's points (jittered) into pts, closed by its first point.
// Contours traced from images repeat points: a point equal to the one
// before it (as written in the file) would give a cone side of zero width,
// or two sides a jitter apart, and leave the hull open; it is dropped. Its
// jitter is drawn all the same, so that the jitter of the other points does
// not depend on the repeats.
void readContour(const char*& p, const char* path, int camno, int npt, double jitter,
                 std::vector<double>& pts, RandomGenerator& rng) {
  double x0 = 0, y0 = 0, xPrev = 0, yPrev = 0;
  int kept = 0;
  for (int i = 0; i < npt; i++) {
    double x, y;
    if (!scanNumber(p, x) || !scanNumber(p, y))
      throw Failure(format("could not read point %d of a contour of camera %d in contour file %s", i, camno,
                           path));
    bool repeat = i > 0 && x == xPrev && y == yPrev;
    xPrev = x;
    yPrev = y;
    x += (rng.draw() - 0.5) * jitter;
    y += (rng.draw() - 0.5) * jitter;
    if (repeat) continue;
    if (!std::isfinite(x) || !std::isfinite(y))
      throw Failure(format("contour file %s: point %d of a contour of camera %d is not a finite "
                           "number",
                           path, i, camno));
    if (i == 0) {
      x0 = x;
      y0 = y;
    } else if (x == x0 && y == y0) {
      throw Failure("self-intersecting contour");
    }
    pts.push_back(x);
    pts.push_back(y);
    kept++;
  }
  if (kept < 3) throw Failure("contour should have at least 3 pts");
  pts.push_back(x0);
  pts.push_back(y0);
}

// 3x3 minor of the 4x4 matrix m (row-major) without row r and column c.
double minor3(const double* m, int r, int c) {
  double a[9];
  int k = 0;
  for (int i = 0; i < 4; i++) {
    if (i == r) continue;
    for (int j = 0; j < 4; j++)
      if (j != c) a[k++] = m[4 * i + j];
  }
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
         a[2] * (a[3] * a[7] - a[4] * a[6]);
}

double cofactor(const double* m, int r, int c) { return ((r + c) & 1 ? -1 : 1) * minor3(m, r, c); }

int appendConeVertex(CSG& csg, const Vec3& p) {
  appendVertex(csg.vertices, p);
  return int(csg.vertices.size()) - 1;
}

// Side facets of the contour whose apex is `apex` and base vertices
// apex+1 .. end-1.
void closeCone(CSG& csg, int m, int apex, int end) {
  int b0 = apex + 1, nb = end - b0;
  size_t F = csg.facets.size();
  if (csg.verbosity > 2)
    csg.trace.print("   making cone from top %d, basis %d:%d, first facet %zd\n", apex, b0, end, F);
  for (int k = 0; k < nb; k++) {
    Facet& f = appendFacet(csg.facets);
    f.meshno = m;
    f.vertexNos.push_back(apex);
    f.vertexNos.push_back(b0 + (k + nb - 1) % nb);
    f.vertexNos.push_back(b0 + k);
    f.opposite.push_back(int32_t(F + size_t((k + 1) % nb)));
    f.opposite.push_back(int32_t(F + size_t((k - 1 + nb) % nb)));
    f.opposite.push_back(-1);
    computeFacetPlane(f, csg.vertices);
    Vertex& b = csg.vertices[size_t(b0 + k)];
    b.facetNos.push_back(-1);
    b.facetNos.push_back(-1);
    csg.vertices[size_t(apex)].facetNos.push_back(int32_t(F + size_t(k)));
  }
}

// Vertices the cone of these points appends: one apex per contour and one
// base vertex per point that is not a contour's closing repeat.
size_t coneVertexCount(size_t npt, const double* pts) {
  size_t added = 0;
  bool open = false;
  double x0 = 0, y0 = 0;
  for (size_t i = 0; i < npt; i++) {
    double x = pts[2 * i], y = pts[2 * i + 1];
    if (open && x == x0 && y == y0) {
      open = false;
      continue;
    }
    if (!open) {
      open = true;
      x0 = x;
      y0 = y;
      added++;  // the apex
    }
    added++;
  }
  return added;
}

// Room for all the cones before any is built, so that the tables move at
// most once instead of at every cone. The vertex table gets exactly the
// capacity that appending one vertex at a time would give (the next power
// of two): its capacity is part of the statistics printout. At most one
// side facet per point.
void reserveConeTables(CSG& csg, size_t vertices, size_t facets) {
  const size_t need = csg.vertices.size() + vertices;
  if (need > csg.vertices.capacity()) {
    size_t cap = 1;
    while (cap < need) cap *= 2;
    csg.vertices.reserve(cap);
    adviseHugePages(csg.vertices.data() + csg.vertices.size(),
                    (csg.vertices.capacity() - csg.vertices.size()) * sizeof(Vertex));
  }
  reserveWithHugePages(csg.facets, facets);
}

}  // namespace

bool invert4x4(double* out, const double* in, const Trace& trace) {
  double det = 0;
  for (int j = 0; j < 4; j++) det += in[j] * cofactor(in, 0, j);
  if (det == 0) {
    trace.print("Singular matrix in invert4x4");
    return false;
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = cofactor(in, j, i) / det;
  return true;
}

void makeCone(CSG& csg, int npt, const double* pts, const double* P, double depth) {
  int m = csg.nmesh;
  if (csg.verbosity > 1) csg.trace.print("adding %d contour points as mesh %d\n", npt, m);
  if (csg.nmesh >= kMaxMeshes)
    throw Failure(format("cannot combine more than %d meshes (cone %d)", kMaxMeshes, m + 1));
  double M[16], Minv[16];
  for (int i = 0; i < 12; i++) M[i] = P[i];
  M[12] = M[13] = M[14] = 0;
  M[15] = 1;
  if (!invert4x4(Minv, M, csg.trace)) throw Failure("could not invert calib matrix");
  Vec3 O(Minv[3], Minv[7], Minv[11]), axis(Minv[2], Minv[6], Minv[10]);
  double s = depth / length(axis);
  if (csg.verbosity > 2)
    csg.trace.print("optical centre of cam %d: %g %g %g z axis: %g %g %g\n", m, O.x, O.y, O.z, axis.x, axis.y, axis.z);

  int apex = -1;
  double x0 = 0, y0 = 0;
  for (int i = 0; i < npt; i++) {
    double x = pts[2 * i], y = pts[2 * i + 1];
    if (apex >= 0 && x == x0 && y == y0) {  // back at the first point: close
      closeCone(csg, m, apex, int(csg.vertices.size()));
      apex = -1;
      continue;
    }
    if (apex < 0) {
      apex = appendConeVertex(csg, O);
      x0 = x;
      y0 = y;
    }
    Vec3 p;
    for (int k = 0; k < 3; k++) p[k] = (Minv[4 * k] * x + Minv[4 * k + 1] * y + Minv[4 * k + 2]) * s + Minv[4 * k + 3];
    appendConeVertex(csg, p);
  }
  // A contour not closed by a repeat of its first point is closed here.
  if (apex >= 0 && int(csg.vertices.size()) - apex > 3) closeCone(csg, m, apex, int(csg.vertices.size()));
  csg.nmesh++;
  csg.nInputVertices = int(csg.vertices.size());
  csg.meshVertexEnd.push_back(int32_t(csg.vertices.size()));
}

void loadContours(CSG& csg, const char* contourFile, const char* calibFile, double depth, double jitter,
                  int rangeFirst, int rangeEnd, const std::vector<int>* cams) {
  std::vector<Camera> calib = readCalibration(calibFile);
  int ncam = int(calib.size());
  if (csg.verbosity > 1) csg.trace.print("loaded %zd calibation matrices from %s\n", calib.size(), calibFile);
  std::vector<int> sel = selectCameras(ncam, rangeFirst, rangeEnd, cams, calibFile, csg.trace);

  const Text text = readInput(contourFile, "contour");
  // The groups of selected cameras are read first and built after, so that
  // the tables are sized once; a failure met while reading comes after the
  // groups finished before it are built, as when each was built at once.
  struct Group {
    int camera;
    size_t begin, end;  // x y pairs in pts
  };
  std::vector<Group> groups;
  std::vector<double> pts;  // every selected group's points, x y pairs
  size_t groupBegin = 0;
  const char* p = text.begin();
  int group = -1;
  auto finishGroup = [&]() {
    if (group < 0 || sel[size_t(group)] < 0) {
      pts.resize(groupBegin);
      return;
    }
    if (csg.nmesh + int(groups.size()) >= kMaxMeshes)
      throw Failure(format("cannot combine more than %d meshes (contour file %s holds cone %d)",
                           kMaxMeshes, contourFile, kMaxMeshes + 1));
    groups.push_back({group, groupBegin / 2, pts.size() / 2});
    groupBegin = pts.size();
  };
  std::exception_ptr failure;
  try {
    int camno, npt;
    while (scanCount(p, camno) && scanCount(p, npt)) {
      if (camno < 0 || camno >= ncam)
        throw Failure("meshes in countour file that are not in calib");
      if (npt <= 2) throw Failure("contour should have at least 3 pts");
      if (camno != group) {
        finishGroup();
        group = camno;
      }
      readContour(p, contourFile, camno, npt, jitter, pts, csg.random);
    }
    finishGroup();
  } catch (const Failure&) {
    failure = std::current_exception();
  }
  size_t vertices = 0, facets = 0;
  for (const Group& g : groups) {
    vertices += coneVertexCount(g.end - g.begin, pts.data() + 2 * g.begin);
    facets += g.end - g.begin;
  }
  reserveConeTables(csg, vertices, facets);
  for (const Group& g : groups)
    makeCone(csg, int(g.end - g.begin), pts.data() + 2 * g.begin, calib[size_t(g.camera)].P, depth);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace solx
