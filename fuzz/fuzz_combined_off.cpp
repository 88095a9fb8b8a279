// libFuzzer target: the combined OFF reader, then the topology. The store
// starts with 60 meshes so that the 64-mesh limit is reached within a file.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  solx_fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  solx_fuzz::readThenTopology(60, [&](solx::CSG& csg) {
    solx::loadOFFFromMemory(csg, reinterpret_cast<const char*>(data), size, "fuzz.off", true);
  });
  return 0;
}
