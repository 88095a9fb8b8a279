// Keeps the temporary directories of a failed test for inspection: the kit
// knows nothing of GoogleTest, so the test programs tell it.
#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace {

const bool kInstalled = [] {
  solx_test::setTestFailedCheck([] { return ::testing::Test::HasFailure(); });
  return true;
}();

}  // namespace
