/*
 * Builds pinhole cameras from a centre, a target and an up vector, projects points through them
 * and back-projects pixels to rays. It also makes the view directions, up vectors, calibration
 * text and sphere outlines that test scenes use. The constructor fills rows and P once. project,
 * ray and calibrationLine only read those fields, so changing f, cx, cy or rows afterwards leaves
 * P out of step. The silhouette helper assumes the camera looks straight at the sphere centre, so
 * the outline is a circle about the principal point.
 */
#include "tests/support/cameras.h"

#include <cmath>
#include <cstdio>

namespace solx_test {

using solx::cross;
using solx::dot;
using solx::length;

PinholeCamera::PinholeCamera(const Vec3& centre, const Vec3& target, const Vec3& up, double focal,
                             double principalX, double principalY)
    : C(centre), f(focal), cx(principalX), cy(principalY) {
  Vec3 fwd = target - centre;
  fwd = fwd * (1 / length(fwd));
  // right = fwd × up and down = fwd × right give a frame with image y pointing down; down needs no
  // normalising because fwd and right are orthogonal unit vectors.
  Vec3 right = cross(fwd, up);
  right = right * (1 / length(right));
  Vec3 down = cross(fwd, right);
  rows[0] = right, rows[1] = down, rows[2] = fwd;
  const double K[3][3] = {{f, 0, cx}, {0, f, cy}, {0, 0, 1}};
  for (int i = 0; i < 3; i++) {
    // Row i of K R is K[i][0]·right + K[i][1]·down + K[i][2]·fwd; the fourth column is −(K R C)_i,
    // so P maps C to (0, 0, 0).
    Vec3 kr = rows[0] * K[i][0] + rows[1] * K[i][1] + rows[2] * K[i][2];
    P[4 * i] = kr.x, P[4 * i + 1] = kr.y, P[4 * i + 2] = kr.z;
    P[4 * i + 3] = -dot(kr, C);
  }
}

ImagePoint PinholeCamera::project(const Vec3& X) const {
  double u = P[0] * X.x + P[1] * X.y + P[2] * X.z + P[3];
  double v = P[4] * X.x + P[5] * X.y + P[6] * X.z + P[7];
  double w = P[8] * X.x + P[9] * X.y + P[10] * X.z + P[11];
  // Row 2 of K R is fwd, so w = fwd · (X − C) is the depth in front of the camera; a point in the
  // centre's depth plane gives w = 0.
  return {u / w, v / w};
}

Vec3 PinholeCamera::ray(double x, double y) const {
  // K⁻¹ (x, y, 1). For example, pixel (cx, cy) gives (0, 0, 1), and the ray is then fwd itself.
  Vec3 k((x - cx) / f, (y - cy) / f, 1);
  return rows[0] * k.x + rows[1] * k.y + rows[2] * k.z;
}

Vec3 spiralDirection(int i, int n) {
  // z falls evenly inside (−0.9, 0.9) as i goes from 0 to n − 1; with n = 2 it is 0.45, then
  // −0.45. r makes the result unit length.
  double z = 0.9 - 1.8 * (i + 0.5) / n, r = std::sqrt(1 - z * z), phi = 2.39996323 * i;
  return Vec3(r * std::cos(phi), r * std::sin(phi), z);
}

Vec3 upFor(const Vec3& view) { return std::fabs(view.z) < 0.9 ? Vec3(0, 0, 1) : Vec3(1, 0, 0); }

std::string calibrationLine(const PinholeCamera& cam) {
  std::string line;
  char buf[32];
  for (int k = 0; k < 12; k++) {
    // buf holds the longest "%.17g" form plus the separator and the terminator; the twelfth number
    // ends the line instead of taking a space.
    std::snprintf(buf, sizeof buf, "%.17g%c", cam.P[k], k == 11 ? '\n' : ' ');
    line += buf;
  }
  return line;
}

std::vector<ImagePoint> sphereSilhouette(const PinholeCamera& cam, double radius, double distance,
                                         int npt, double phase) {
  // The tangent cone's half-angle is asin(radius / distance).
  const double rho = cam.f * std::tan(std::asin(radius / distance)), pi = std::acos(-1.0);
  std::vector<ImagePoint> pts;
  for (int k = 0; k < npt; k++) {
    // t starts at phase and drops by 2π/npt per point, so the points follow decreasing angle.
    double t = phase - 2 * pi * k / npt;
    pts.push_back({cam.cx + rho * std::cos(t), cam.cy + rho * std::sin(t)});
  }
  return pts;
}

}  // namespace solx_test
