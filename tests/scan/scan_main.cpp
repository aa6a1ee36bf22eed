// The main of test programs that run the scan pipeline (link zelk_scan_main
// instead of GoogleTest's): runs the tests, then stops the pipeline as the
// server stops it and ends. The worker pool and the named-lock table the
// pipeline reaches are bound for the whole run, as the process object binds
// them in the server, and outlive the pipeline.
#include <gtest/gtest.h>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "scan/pipeline.h"
#include "scan/scan_env.h"

int main(int argc, char** argv) {
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  zelk::keylock::BoundTable namedLocks;
  ::testing::InitGoogleTest(&argc, argv);
  int code = 0;
  {
    zelk::scantest::BoundPipeline pipeline;
    code = RUN_ALL_TESTS();
  }
  zelk::scantest::RemoveScanRoots();
  return code;
}
