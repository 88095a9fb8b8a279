// Visual hulls end to end (in process; through the binary with its contour
// files where the command line's fallback, jitter or messages are tested):
// known objects are projected by calibrated pinhole
// cameras written here, their silhouettes (2-D convex hulls of the projected
// vertices) and the 3x4 matrices go to the contour and calibration files, and
// the hull computed with "-contours" is checked against an independent
// oracle: the intersection of the silhouette cones' half-spaces, clipped
// from a large box (the cones of convex silhouettes are convex).
//
// Notation: camera c has centre C, rotation R (rows: image right, image
// down, viewing direction) and intrinsics K = [[f 0 cx] [0 f cy] [0 0 1]];
// P = K [R | -R C]. The ray of pixel (x, y) is C + l R^T K^-1 (x, y, 1), l > 0.
//
// Silhouettes also come as an image tracer writes them (integer pixels,
// collinear runs, repeated points), checked against the cones of their
// corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "solimix/solimix.h"
#include "tests/support/cameras.h"
#include "tests/support/convex_oracle.h"
#include "tests/support/gtest/expect_solid.h"
#include "tests/support/meshes.h"
#include "tests/support/run.h"

namespace solx_test {
namespace {

constexpr double kF = 1000, kCx = 500, kCy = 400;

// The kit's camera with this file's intrinsics.
struct Camera : PinholeCamera {
  Camera(const Vec3& centre, const Vec3& target, const Vec3& up)
      : PinholeCamera(centre, target, up, kF, kCx, kCy) {}
};

using Contour = std::vector<std::pair<double, double>>;

std::string format(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// Counter-clockwise 2-D convex hull (monotone chain).
Contour convexHull2D(Contour pts) {
  std::sort(pts.begin(), pts.end());
  auto turn = [](const std::pair<double, double>& o, const std::pair<double, double>& a,
                 const std::pair<double, double>& b) {
    return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
  };
  Contour h(2 * pts.size());
  size_t k = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    while (k >= 2 && turn(h[k - 2], h[k - 1], pts[i]) <= 0) k--;
    h[k++] = pts[i];
  }
  for (size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && turn(h[k - 2], h[k - 1], pts[i]) <= 0) k--;
    h[k++] = pts[i];
  }
  h.resize(k - 1);
  return h;
}

Contour silhouette(const Camera& cam, const Mesh& m) {
  Contour pts;
  for (const Vec3& p : m.points) pts.push_back(cam.project(p));
  return convexHull2D(pts);
}

// The contour scaled about its vertex average: a silhouette slightly larger
// than the object's, whose cones no longer pass through object vertices.
Contour dilated(const Contour& c, double factor) {
  double cx = 0, cy = 0;
  for (const auto& p : c) cx += p.first / double(c.size()), cy += p.second / double(c.size());
  Contour d;
  for (const auto& p : c) d.push_back({cx + (p.first - cx) * factor, cy + (p.second - cy) * factor});
  return d;
}

// Half-space of the cone side through pixels a, b: normal d_a x d_b through C.
HalfSpace sideHalfSpace(const Camera& cam, const std::pair<double, double>& a, const std::pair<double, double>& b) {
  Vec3 n = cross(cam.ray(a.first, a.second), cam.ray(b.first, b.second));
  n = n * (1 / length(n));
  return {n, dot(n, cam.C)};
}

// Orients the contour so that the cone's side facets face away from `inside`
// (a point in the cone): the facet (apex, b[k-1], b[k]) has the normal
// d[k-1] x d[k]. For a hole, `inside` is a point of the hole's cone and the
// facets must face it.
Contour oriented(const Camera& cam, Contour c, const Vec3& inside, bool hole) {
  HalfSpace h = sideHalfSpace(cam, c[0], c[1]);
  bool facesAway = dot(h.n, inside) < h.d;
  if (facesAway == hole) std::reverse(c.begin(), c.end());
  return c;
}

std::vector<HalfSpace> coneHalfSpaces(const Camera& cam, const Contour& c) {
  std::vector<HalfSpace> hs;
  for (size_t k = 0; k < c.size(); k++) hs.push_back(sideHalfSpace(cam, c[(k + c.size() - 1) % c.size()], c[k]));
  return hs;
}

double clippedVolume(const std::vector<HalfSpace>& hs) {
  Polytope p = polytopeFromMesh(box(Vec3(-50, -50, -50), Vec3(50, 50, 50)));
  for (const HalfSpace& h : hs) p = clip(p, h);
  return volume(p);
}

struct View {
  Camera cam;
  std::vector<Contour> contours;  // already oriented
};

struct Files {
  std::string contours, calib;
};

Files writeInput(const TempDir& dir, const std::vector<View>& views) {
  std::ostringstream cal, con;
  cal.precision(17);
  con.precision(17);
  for (size_t c = 0; c < views.size(); c++) {
    for (double v : views[c].cam.P) cal << v << " ";
    cal << "\n";
    for (const Contour& k : views[c].contours) {
      con << c << " " << k.size() << "\n";
      for (const auto& p : k) con << p.first << " " << p.second << "\n";
    }
  }
  Files f{dir.file("contours.txt"), dir.file("calib.txt")};
  writeFile(f.contours, con.str());
  writeFile(f.calib, cal.str());
  return f;
}

RunResult runHull(const Files& f, const std::string& out, double depth, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-contours", "-contourdepth", format(depth), "-O", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(f.contours);
  args.push_back(f.calib);
  return runSolimix(args);
}

// The views as the library takes them: one camera per view, its contours
// as flat point lists tagged with the view's number.
void toLibraryViews(const std::vector<View>& views, std::vector<solimix::Camera>& cameras,
                    std::vector<solimix::Contour>& contours) {
  for (size_t v = 0; v < views.size(); v++) {
    solimix::Camera cam;
    std::copy(views[v].cam.P, views[v].cam.P + 12, cam.P);
    cameras.push_back(cam);
    for (const Contour& k : views[v].contours) {
      solimix::Contour contour;
      contour.camera = int(v);
      for (const auto& p : k) contour.points.insert(contour.points.end(), {p.first, p.second});
      contours.push_back(contour);
    }
  }
}

// The hull computed in process: the views' contours and cameras, cones
// `depth` long, with the command line's options "-random.rotation
// -random.translation <t>" (default revert) when given. The result as the
// default result file holds it (ten digits).
ResultMesh computeHull(const std::vector<View>& views, double depth,
                       const std::vector<std::string>& options = {}) {
  std::vector<solimix::Camera> cameras;
  std::vector<solimix::Contour> contours;
  toLibraryViews(views, cameras, contours);
  solimix::Settings settings;
  for (size_t i = 0; i < options.size(); i++) {
    if (options[i] == "-random.rotation") {
      settings.randomRotation = true;
      settings.revert = 7;
    } else if (options[i] == "-random.translation" && i + 1 < options.size()) {
      settings.randomTranslation = std::stod(options[++i]);
      settings.revert = 7;
    } else {
      ADD_FAILURE() << "no setting for " << options[i];
    }
  }
  const solimix::Result r =
      solimix::visualHull(solimix::Operation::intersection(), contours, cameras, depth, settings);
  return roundedAsWritten(toResultMesh(r));
}

// Every point inside or on the (convex) result: behind every loop's plane.
::testing::AssertionResult containsPoints(const ResultMesh& r, const std::vector<Vec3>& pts, double tol) {
  for (const auto& loop : r.loops) {
    Vec3 n, c;
    for (size_t i = 0; i < loop.size(); i++) {
      const Vec3& a = r.points[size_t(loop[i])];
      const Vec3& b = r.points[size_t(loop[(i + 1) % loop.size()])];
      n += cross(a, b);
      c += a;
    }
    n = n * (1 / length(n));
    double d = dot(n, c * (1.0 / double(loop.size())));
    for (const Vec3& p : pts)
      if (dot(n, p) - d > tol)
        return ::testing::AssertionFailure() << "point (" << p.x << " " << p.y << " " << p.z << ") is "
                                             << dot(n, p) - d << " outside a result facet";
  }
  return ::testing::AssertionSuccess();
}

std::vector<View> viewsAround(const Mesh& object, int ncam, double distance) {
  std::vector<View> views;
  Vec3 centre = centroidOfPoints(object);
  for (int i = 0; i < ncam; i++) {
    // Spiral over the sphere: directions spread in latitude and longitude.
    Vec3 dir = spiralDirection(i, ncam);
    Camera cam(centre + dir * distance, centre, upFor(dir));
    views.push_back({cam, {oriented(cam, silhouette(cam, object), centre, false)}});
  }
  return views;
}

// Exact silhouettes put every object vertex seen on a rim on the side edges
// of several cones at once: degenerate input, run with the random
// perturbation and its revert. Silhouettes dilated by a slightly different
// factor per camera are in general position and run as they are.
struct Variant {
  const char* name;
  double dilation;  // camera c scales its contours by 1 + dilation (1 + c / 3)
  std::vector<std::string> options;
};
const Variant kExactPerturbed = {"exact silhouettes, perturbed", 0, {"-random.rotation", "-random.translation", "1e-6"}};
const Variant kGeneric = {"dilated silhouettes", 1e-5, {}};

std::vector<View> dilatedViews(std::vector<View> views, double dilation) {
  for (size_t c = 0; c < views.size(); c++)
    for (Contour& k : views[c].contours) k = dilated(k, 1 + dilation * (1 + double(c) / 3));
  return views;
}

double oracleVolume(const std::vector<View>& views) {
  std::vector<HalfSpace> hs;
  for (const View& v : views)
    for (const HalfSpace& h : coneHalfSpaces(v.cam, v.contours[0])) hs.push_back(h);
  return clippedVolume(hs);
}

// A silhouette as a tracer of a segmented image writes it: integer pixel
// coordinates, every pixel along the outline (long collinear runs) and some
// pixels written twice or three times in a row. The outline is the convex
// hull of the pixels around every projected point (so the silhouette holds
// the object with a pixel to spare), oriented like `oriented` would; its
// corners, without the pixels between them, give the oracle's cone.
struct ImageSilhouette {
  Contour corners;  // oriented convex polygon, integer coordinates
  Contour traced;   // the contour file's points
};

ImageSilhouette imageSilhouette(const Camera& cam, const Mesh& object, const Vec3& inside) {
  Contour pixels;
  for (const Vec3& p : object.points) {
    auto q = cam.project(p);
    for (double dx : {-1.0, 2.0})
      for (double dy : {-1.0, 2.0}) pixels.push_back({std::floor(q.first) + dx, std::floor(q.second) + dy});
  }
  ImageSilhouette s;
  s.corners = oriented(cam, convexHull2D(pixels), inside, false);
  size_t written = 0;
  for (size_t k = 0; k < s.corners.size(); k++) {
    const auto& a = s.corners[k];
    const auto& b = s.corners[(k + 1) % s.corners.size()];
    long dx = long(b.first - a.first), dy = long(b.second - a.second);
    long g = std::max(1L, std::__gcd(std::labs(dx), std::labs(dy)));
    for (long i = 0; i < g; i++, written++) {
      std::pair<double, double> p(a.first + double(i * dx / g), a.second + double(i * dy / g));
      s.traced.push_back(p);
      if (written % 7 == 3) s.traced.push_back(p);
      if (written % 23 == 5) s.traced.insert(s.traced.end(), 2, p);
    }
  }
  return s;
}

}  // namespace

TEST(VisualHull, ConvexObjectsSeenByFourToTwelveCameras) {
  struct Case {
    const char* name;
    Mesh object;
    int ncam;
    std::vector<Variant> variants;
  };
  for (const Case& c : std::vector<Case>{
           {"random polytope, 4 cameras", randomConvex(14, 5, 1.0, Vec3(0.1, -0.2, 0.3)), 4,
            {kGeneric, kExactPerturbed}},
           {"turned box, 6 cameras", rotate(box(Vec3(-1, -0.6, -0.4), Vec3(1, 0.6, 0.4)), 3u), 6,
            {kGeneric, kExactPerturbed}},
           {"random polytope, 12 cameras", randomConvex(20, 9), 12, {kGeneric}},
       }) {
    for (const Variant& variant : c.variants) {
      SCOPED_TRACE(std::string(c.name) + ", " + variant.name);
      std::vector<View> views = dilatedViews(viewsAround(c.object, c.ncam, 6), variant.dilation);
      const ResultMesh result = computeHull(views, 9, variant.options);
      double expected = oracleVolume(views);
      EXPECT_GE(expected, std::fabs(signedVolume(c.object)) * (1 - 1e-12));
      EXPECT_TRUE(isValidSolid(result, expected, 1e-7));
      EXPECT_TRUE(containsPoints(result, c.object.points, 1e-7));
    }
  }
}

TEST(VisualHull, FarAxisCamerasApproachTheBox) {
  Vec3 half(1, 0.5, 0.75);
  Mesh object = box(-half, half);
  double boxVolume = 8 * half.x * half.y * half.z;
  double previousExcess = INFINITY;
  for (double distance : {1e2, 1e4}) {
    SCOPED_TRACE(distance);
    std::vector<View> views;
    for (Camera cam : {Camera(Vec3(distance, 0, 0), Vec3(), Vec3(0, 0, 1)),
                       Camera(Vec3(0, distance, 0), Vec3(), Vec3(0, 0, 1)),
                       Camera(Vec3(0, 0, distance), Vec3(), Vec3(0, 1, 0))})
      views.push_back({cam, {oriented(cam, silhouette(cam, object), Vec3(), false)}});
    views = dilatedViews(views, 1e-7);
    double volume = 0;
    ASSERT_EQ(closedSolidProblems(computeHull(views, 1.5 * distance), &volume), "");
    EXPECT_NEAR(volume, oracleVolume(views), 1e-7 * boxVolume);
    double excess = (volume - boxVolume) / boxVolume;
    EXPECT_GE(excess, -1e-9);
    EXPECT_LT(excess, 10 / distance);  // the cones' spread over the box depth
    EXPECT_LT(excess, previousExcess / 10);
    previousExcess = excess;
  }
}

// A frame (a box with a square hole along z): the camera on the z axis sees
// an outer square and a hole, two contours of one camera forming one cone
// mesh; the hull is the frame, up to the cones' spread.
struct FrameScene {
  static constexpr double distance = 1e3;
  std::vector<View> views;
  double volume;  // (X and Y and outer Z cone) minus its part in the hole's cone
};

FrameScene frameScene() {
  const double distance = FrameScene::distance;
  Mesh outer = box(Vec3(-1, -1, -0.5), Vec3(1, 1, 0.5));
  Mesh hole = box(Vec3(-0.4, -0.4, -0.5), Vec3(0.4, 0.4, 0.5));
  Camera cx(Vec3(distance, 0, 0), Vec3(), Vec3(0, 0, 1)), cy(Vec3(0, distance, 0), Vec3(), Vec3(0, 0, 1)),
      cz(Vec3(0, 0, distance), Vec3(), Vec3(0, 1, 0));
  Vec3 inFrame(0.7, 0.7, 0);
  std::vector<View> views = dilatedViews(
      {
          {cx, {oriented(cx, silhouette(cx, outer), inFrame, false)}},
          {cy, {oriented(cy, silhouette(cy, outer), inFrame, false)}},
          {cz,
           {oriented(cz, silhouette(cz, outer), inFrame, false),
            oriented(cz, silhouette(cz, hole), Vec3(), true)}},
      },
      1e-5);
  std::vector<HalfSpace> all;
  for (const View& view : views)
    for (const HalfSpace& h : coneHalfSpaces(view.cam, view.contours[0])) all.push_back(h);
  std::vector<HalfSpace> inHole = all;
  for (HalfSpace h : coneHalfSpaces(cz, views[2].contours[1])) inHole.push_back({-h.n, -h.d});
  return {views, clippedVolume(all) - clippedVolume(inHole)};
}

TEST(VisualHull, SilhouetteWithAHole) {
  const FrameScene frame = frameScene();
  const ResultMesh result = computeHull(frame.views, 1.5 * FrameScene::distance);
  EXPECT_NEAR(frame.volume, 4 - 0.64, 1e-2);
  EXPECT_TRUE(isValidSolid(result, frame.volume, 1e-7));
}

TEST(VisualHull, MalformedInputStopsWithItsMessage) {
  Camera cam(Vec3(0, 0, 10), Vec3(), Vec3(0, 1, 0));
  std::ostringstream m;
  m.precision(17);
  for (double v : cam.P) m << v << " ";
  std::string calib = m.str() + "\n" + m.str() + "\n";
  std::string contour = "0 3\n10 10\n10 30\n30 20\n";
  struct Case {
    const char* name;
    std::string calib, contour;  // "" = file missing
    std::vector<std::string> extra;
    std::string message;  // "@" stands for the directory
  };
  for (const Case& c : std::vector<Case>{
           {"missing calibration", "", contour, {}, "could not open calib file @/calib.txt"},
           {"missing contours", calib, "", {}, "could not open contour file @/contours.txt"},
           {"incomplete matrix", calib + "1 2 3\n", contour, {}, "could not parse calib file"},
           {"unknown camera", calib, contour + "2 3\n1 1\n2 2\n3 1\n", {}, "meshes in countour file that are not in calib"},
           {"two points", calib, "0 2\n1 1\n2 2\n", {}, "contour should have at least 3 pts"},
           {"repeated first point", calib, "0 4\n1 1\n2 2\n1 1\n3 1\n", {}, "self-intersecting contour"},
           {"point without y", calib, "0 3\n1 1\n2 2\n3\n", {}, "could not read point 2"},
           {"camera list beyond calibration", calib, contour, {"-contourcams", "0,5"}, "-contourcams: camera 5 does not exist, the calibration file @/calib.txt has 2 cameras"},
           {"singular matrix", "0 0 0 0 0 0 0 0 0 0 0 0\n", contour, {}, "could not invert calib matrix"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir("badhull");
    Files f{dir.file("contours.txt"), dir.file("calib.txt")};
    if (!c.calib.empty()) writeFile(f.calib, c.calib);
    if (!c.contour.empty()) writeFile(f.contours, c.contour);
    RunResult r = runHull(f, dir.file("out.off"), 20, c.extra);
    std::string expected = c.message;
    size_t at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << describe(r);
    EXPECT_NE(r.err.find(expected), std::string::npos) << describe(r);
    EXPECT_FALSE(fileExists(dir.file("out.off")));
  }
}

// Silhouettes from images: a UV sphere and a turned box seen by 8 to 16
// cameras, their outlines traced pixel by pixel with repeats. The cones'
// sides are coplanar in runs and cameras share outline pixels' rays only by
// accident; with the fallback or a jitter the hull must be closed, hold the
// object and match the cones of the outlines' corners.
TEST(VisualHull, ImageContoursFromEightToSixteenCameras) {
  struct Case {
    const char* name;
    Mesh object;
    int ncam;
  };
  for (const Case& c : std::vector<Case>{
           {"UV sphere, 8 cameras", uvSphere(12, 24, 1.0), 8},
           {"turned box, 12 cameras", rotate(box(Vec3(-1, -0.6, -0.4), Vec3(1, 0.6, 0.4)), 5u), 12},
           {"random polytope, 16 cameras", randomConvex(24, 3, 1.0, Vec3(0.2, 0.1, -0.1)), 16},
       }) {
    Vec3 centre = centroidOfPoints(c.object);
    std::vector<View> traced, corners;
    for (const View& v : viewsAround(c.object, c.ncam, 6)) {
      ImageSilhouette s = imageSilhouette(v.cam, c.object, centre);
      traced.push_back({v.cam, {s.traced}});
      corners.push_back({v.cam, {s.corners}});
    }
    double expected = oracleVolume(corners);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-random.auto"}, std::vector<std::string>{"-random.jitter", "1e-6"}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + options[0]);
      TempDir dir("imagehull");
      Files f = writeInput(dir, traced);
      RunResult r = runHull(f, dir.file("out.off"), 9, options);
      ASSERT_EQ(r.exitStatus, 0) << describe(r);
      EXPECT_EQ(r.out.find("The result may be open"), std::string::npos) << r.out;
      // A jitter of 1e-6 pixel tilts the cones' sides by about 1e-9.
      expectValidSolid(dir.file("out.off"), expected, 1e-7);
      ResultMesh result;
      std::string error;
      ASSERT_TRUE(readResultOFF(dir.file("out.off"), result, &error)) << error;
      EXPECT_TRUE(containsPoints(result, c.object.points, 1e-7));
    }
  }
}

// A box seen by cameras on a ring around it: its vertical edges are on the
// outline of several views at once, so sides of different cones meet along
// one line. Exact silhouettes, no margin.
TEST(VisualHull, BoxEdgesOnTheOutlineOfSeveralCameras) {
  Mesh object = box(Vec3(-1, -0.5, -0.75), Vec3(1, 0.5, 0.75));
  std::vector<View> views;
  for (int i = 0; i < 8; i++) {
    double phi = 2 * M_PI * i / 8 + 0.1;
    Camera cam(Vec3(6 * std::cos(phi), 6 * std::sin(phi), i % 2 ? 2.0 : -2.0), Vec3(), Vec3(0, 0, 1));
    views.push_back({cam, {oriented(cam, silhouette(cam, object), Vec3(), false)}});
  }
  double expected = oracleVolume(views);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-random.auto"}, std::vector<std::string>{"-random.jitter", "1e-6"}}) {
    SCOPED_TRACE(options[0]);
    TempDir dir("edgehull");
    Files f = writeInput(dir, views);
    RunResult r = runHull(f, dir.file("out.off"), 9, options);
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_EQ(r.out.find("The result may be open"), std::string::npos) << r.out;
    expectValidSolid(dir.file("out.off"), expected, 1e-7);
    ResultMesh result;
    std::string error;
    ASSERT_TRUE(readResultOFF(dir.file("out.off"), result, &error)) << error;
    EXPECT_TRUE(containsPoints(result, object.points, 1e-6));
  }
}

namespace {

// Convex objects seen by cameras around them, whose hull the convex oracle
// gives; the first two are small enough for every method's test.
struct ConvexHullCase {
  const char* name;
  Mesh object;
  int ncam;
};

std::vector<ConvexHullCase> convexHullCases() {
  return {
      {"random polytope, 4 cameras", randomConvex(14, 5, 1.0, Vec3(0.1, -0.2, 0.3)), 4},
      {"turned box, 6 cameras", rotate(box(Vec3(-1, -0.6, -0.4), Vec3(1, 0.6, 0.4)), 3u), 6},
      {"random polytope, 12 cameras", randomConvex(20, 9), 12},
      {"UV sphere, 16 cameras", uvSphere(16, 32, 1.0), 16},
  };
}

}  // namespace

// The same hulls through the library, in process: contours and cameras in
// memory, the volume of the clipped cones.
TEST(VisualHull, LibraryCallGivesTheClippedConesVolume) {
  const std::vector<ConvexHullCase> cases = convexHullCases();
  for (const ConvexHullCase& c : std::vector<ConvexHullCase>(cases.begin(), cases.begin() + 2)) {
    SCOPED_TRACE(c.name);
    std::vector<View> views = dilatedViews(viewsAround(c.object, c.ncam, 6), kGeneric.dilation);
    std::vector<solimix::Camera> cameras;
    std::vector<solimix::Contour> contours;
    toLibraryViews(views, cameras, contours);
    solimix::Result r = solimix::visualHull(solimix::Operation::intersection(), contours, cameras, 9);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(isValidSolid(toResultMesh(r), oracleVolume(views), 1e-9));
    EXPECT_NEAR(solimix::volume(r), oracleVolume(views), 1e-9 * oracleVolume(views));
  }
}

}  // namespace solx_test

namespace solx_test {
namespace {

// The hull computed in process with the cones intersected in the cameras'
// images (or by the default method), with whether that method ran rather
// than falling back to the kd-tree.
struct ImagesRun {
  solimix::Result result;
  bool usedImages = false;
};

ImagesRun computeInImages(const std::vector<View>& views, double depth, bool images = true) {
  std::vector<solimix::Camera> cameras;
  std::vector<solimix::Contour> contours;
  toLibraryViews(views, cameras, contours);
  solimix::Settings settings;
  settings.coneImages = images;
  settings.stageVerbosity = "0001";
  std::string trace;
  settings.trace = [&trace](const char* text, size_t size) { trace.append(text, size); };
  ImagesRun run{solimix::visualHull(solimix::Operation::intersection(), contours, cameras, depth, settings)};
  run.usedImages = trace.find("  intersection in ") != std::string::npos;
  return run;
}

// A gear-like outline around the image of `centre`: radius r (1 + a sin(k t
// + phase)) over n points, oriented so that its cone holds `centre`.
Contour gearSilhouette(const Camera& cam, const Vec3& centre, double r, double a, int k, double phase, int n) {
  const auto c = cam.project(centre);
  Contour g;
  for (int i = 0; i < n; i++) {
    const double t = 2 * M_PI * i / n;
    const double rho = r * (1 + a * std::sin(k * t + phase));
    g.push_back({c.first + rho * std::cos(t), c.second + rho * std::sin(t)});
  }
  return oriented(cam, g, centre, false);
}

}  // namespace

// Convex silhouettes: the hull is the intersection of the cones' half-spaces,
// clipped from a box; the method must run (no fallback), close the result and
// hold the object.
TEST(VisualHullInImages, ConvexSilhouettesGiveTheClippedConesVolume) {
  for (const ConvexHullCase& c : convexHullCases()) {
    SCOPED_TRACE(c.name);
    std::vector<View> views = dilatedViews(viewsAround(c.object, c.ncam, 6), kGeneric.dilation);
    const ImagesRun run = computeInImages(views, 9);
    EXPECT_TRUE(run.usedImages);
    const double expected = oracleVolume(views);
    EXPECT_TRUE(isValidSolid(toResultMesh(run.result), expected, 1e-9));
    EXPECT_NEAR(solimix::volume(run.result), expected, 1e-9 * expected);
    EXPECT_TRUE(containsPoints(roundedAsWritten(toResultMesh(run.result)), c.object.points, 1e-7));
  }
}

// The frame of VisualHull.SilhouetteWithAHole, in the images: the clipped
// cones minus the hole's.
TEST(VisualHullInImages, SilhouetteWithAHoleGivesTheFrame) {
  const FrameScene frame = frameScene();
  const ImagesRun run = computeInImages(frame.views, 1.5 * FrameScene::distance);
  EXPECT_TRUE(run.usedImages);
  EXPECT_TRUE(isValidSolid(toResultMesh(run.result), frame.volume, 1e-9));
}

// Non-convex outlines (gears of 5 to 9 teeth, 240 points each, a different
// phase per camera): no closed form, so the volume is the default method's,
// to rounding; the result must be closed and oriented.
TEST(VisualHullInImages, GearSilhouettesAgreeWithTheDefaultMethod) {
  for (int ncam : {3, 6, 10}) {
    SCOPED_TRACE(ncam);
    std::vector<View> views;
    for (int i = 0; i < ncam; i++) {
      const Vec3 dir = spiralDirection(i, ncam);
      Camera cam(dir * 6, Vec3(), upFor(dir));
      views.push_back({cam, {gearSilhouette(cam, Vec3(), 150, 0.25, 5 + i % 5, 0.7 * i, 240)}});
    }
    const ImagesRun fast = computeInImages(views, 12);
    const ImagesRun general = computeInImages(views, 12, false);
    EXPECT_TRUE(fast.usedImages);
    EXPECT_FALSE(general.usedImages);
    const double v = solimix::volume(general.result);
    EXPECT_TRUE(isValidSolid(toResultMesh(general.result), v, 1e-9));
    EXPECT_TRUE(isValidSolid(toResultMesh(fast.result), v, 1e-9));
  }
}


// The command line's -contours.images runs the method (its trace at the
// tree stage's verbosity says so) and writes a closed hull of the default
// method's volume; with another operation the kd-tree runs.
TEST(VisualHullInImages, CommandLineOption) {
  std::vector<View> views;
  for (int i = 0; i < 5; i++) {
    const Vec3 dir = spiralDirection(i, 5);
    Camera cam(dir * 6, Vec3(), upFor(dir));
    views.push_back({cam, {gearSilhouette(cam, Vec3(), 150, 0.25, 5 + i, 0.7 * i, 180)}});
  }
  const double expected = solimix::volume(computeInImages(views, 12, false).result);
  TempDir dir("imageshull");
  Files f = writeInput(dir, views);
  RunResult r = runHull(f, dir.file("out.off"), 12, {"-contours.images", "-v", "0001"});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_NE(r.out.find("Intersecting the cones in the cameras' images\n  intersection in "), std::string::npos)
      << r.out;
  expectValidSolid(dir.file("out.off"), expected, 1e-8);
  r = runHull(f, dir.file("union.off"), 12, {"-contours.images", "-union", "-v", "0001"});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(r.out.find("Intersecting the cones"), std::string::npos) << r.out;
}

}  // namespace solx_test
