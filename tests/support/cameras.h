// Calibrated pinhole cameras for visual-hull scenes, and the silhouette of a
// sphere they look at.
//
// Notation: camera centre C, rotation R (rows: image right, image down,
// viewing direction), intrinsics K = [[f 0 cx] [0 f cy] [0 0 1]],
// P = K [R | -R C]. The ray of pixel (x, y) is C + l R^T K^-1 (x, y, 1), l > 0.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Vector.h"

namespace solx_test {

using solx::Vec3;

using ImagePoint = std::pair<double, double>;

struct PinholeCamera {
  Vec3 C;
  Vec3 rows[3];  // R
  double f, cx, cy;
  double P[12];

  // Looks from `centre` at `target`; `up` must not be parallel to the view.
  PinholeCamera(const Vec3& centre, const Vec3& target, const Vec3& up, double focal = 1000,
                double principalX = 640, double principalY = 480);
  ImagePoint project(const Vec3& X) const;
  Vec3 ray(double x, double y) const;  // direction, not unit length
};

// Direction i of n spread over the sphere on a spiral (|z| <= 0.9).
Vec3 spiralDirection(int i, int n);
// An up vector for a camera looking along the unit vector `view`: +z, or +x
// when the view is within about 25 degrees of vertical.
Vec3 upFor(const Vec3& view);
// The 12 numbers of P on one line, "%.17g" separated by spaces.
std::string calibrationLine(const PinholeCamera& cam);
// Silhouette of a sphere of `radius` whose centre the camera looks at from
// `distance`: a circle of npt points starting at angle `phase`, clockwise in
// the image (y down), the winding the cone builder takes for an outline.
std::vector<ImagePoint> sphereSilhouette(const PinholeCamera& cam, double radius, double distance,
                                         int npt, double phase = 0);

}  // namespace solx_test
