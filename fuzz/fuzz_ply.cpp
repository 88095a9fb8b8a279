// libFuzzer target: the PLY reader, then the topology.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  solx_fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  solx_fuzz::readThenTopology(0, [&](solx::CSG& csg) {
    solx::loadPLYFromMemory(csg, reinterpret_cast<const char*>(data), size, "fuzz.ply");
  });
  return 0;
}
