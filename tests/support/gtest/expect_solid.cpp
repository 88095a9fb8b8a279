/*
 * Turns the kit's solid checks into GoogleTest assertion results. Each check returns a text
 * listing problems, and verdict maps an empty text to success and anything else to a failure
 * carrying it. File overloads read the OFF result first, fail with the reader's error message, and
 * append the file path. The expect forms wrap the path or Mesh overload in EXPECT_TRUE; a Mesh is
 * first converted with toResultMesh.
 */
#include "tests/support/gtest/expect_solid.h"

namespace solx_test {

namespace {

::testing::AssertionResult verdict(const std::string& problems) {
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems;
}

}  // namespace

::testing::AssertionResult isValidSolid(const ResultMesh& m, double expectedVolume, double relTol,
                                        double absTol) {
  return verdict(solidProblems(m, expectedVolume, relTol, absTol));
}

::testing::AssertionResult isValidSolid(const std::string& path, double expectedVolume,
                                        double relTol, double absTol) {
  ResultMesh m;
  std::string error;
  if (!readResultOFF(path, m, &error)) return ::testing::AssertionFailure() << error;
  return isValidSolid(m, expectedVolume, relTol, absTol) << " (file " << path << ")";
}

void expectValidSolid(const std::string& path, double expectedVolume, double relTol,
                      double absTol) {
  EXPECT_TRUE(isValidSolid(path, expectedVolume, relTol, absTol));
}

void expectValidSolid(const Mesh& m, double expectedVolume, double relTol, double absTol) {
  EXPECT_TRUE(isValidSolid(toResultMesh(m), expectedVolume, relTol, absTol));
}

::testing::AssertionResult isClosedSolid(const std::string& path, double* volume) {
  ResultMesh m;
  std::string error;
  if (!readResultOFF(path, m, &error)) return ::testing::AssertionFailure() << error;
  return verdict(closedSolidProblems(m, volume)) << " (file " << path << ")";
}

}  // namespace solx_test
