// Fuzz target of the contour and calibration readers: the input is split at
// its first zero byte into a calibration file and a contour file. Accepted
// cones also go through the whole computation (intersection), which must
// cope with whatever cones the reader lets through.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bitvectors.h"
#include "fuzz/fuzz_common.h"
#include "kdtree/kdtree.h"

namespace {

std::string writeTemp(const char* tag, const uint8_t* data, size_t size) {
  std::string path = "/tmp/fuzz_contours_" + std::to_string(getpid()) + tag;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return path;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (solx_fuzz::silenceStdout(), true);
  (void)quiet;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t calibSize = zero ? size_t(zero - data) : size / 2;
  size_t rest = zero ? calibSize + 1 : calibSize;
  std::string calib = writeTemp("_calib", data, calibSize);
  std::string contours = writeTemp("_contours", data + rest, size - rest);
  {
    solx::CSG csg{solx::CSGParameters{}};
    bool loaded = true;
    try {
      solx::loadContours(csg, contours.c_str(), calib.c_str(), 10.0, 0.0, 0, -1, nullptr);
    } catch (const solx::Failure&) {
      loaded = false;
    }
    if (loaded && csg.nmesh > 0 && csg.facets.size() < 2000) {
      solx::CSGIntersection op(csg.nmesh);
      csg.buildRoot();
      csg.exploreTree(op);
      csg.makeFacets(op);
    }
  }
  std::remove(calib.c_str());
  std::remove(contours.c_str());
  return 0;
}
