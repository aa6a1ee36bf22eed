// The main of test programs that run the scan pipeline (link zelk_scan_main
// instead of GoogleTest's): runs the tests, then ends as the server ends.
#include <gtest/gtest.h>

#include "scan/scan_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  zelk::scantest::ExitProgram(code);
}
