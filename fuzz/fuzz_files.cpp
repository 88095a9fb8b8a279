// Fuzz target of file handling and the result writers, in process through
// the command line: the input after its first two bytes is written to a
// file and combined with a fixture mesh. The first byte picks the reader
// (OFF, combined OFF, OBJ, STL, PLY, or the contour file beside a fixture
// calibration), the operation and the result format (OFF, OBJ, STL, PLY);
// the second picks the output form (default, shrink, all vertices, facet
// loops as polygons or triangles), the diagnostic files, and the
// perturbation with its revert.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_cli_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
  solx_fuzz::Workspace::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t how = data[0], out = data[1];
  static const char* const kOps[] = {"-inter", "-union", "-xor", "-diff"};
  static const char* const kOutputs[] = {"out.off", "out.obj", "out.stl", "out.ply"};
  std::vector<std::string> args{"-O", kOutputs[(how >> 5) & 3]};
  const int reader = how & 7;
  std::string input = "in.off";
  switch (reader) {
    case 1: args.push_back("-incombined"); break;
    case 2:
      input = "in.obj";
      args.push_back("-inobj");
      break;
    case 3:
      input = "in.txt";
      args.push_back("-contours");
      break;
    case 4: input = "in.stl"; break;
    case 5: input = "in.ply"; break;
    default: break;
  }
  const int op = (how >> 3) & 3;
  args.push_back(kOps[op]);
  if (op == 3) args.push_back("1");
  switch (out & 7) {
    case 1: args.push_back("-shrink"); break;
    case 2: args.push_back("-keepAllVertices"); break;
    case 3: args.push_back("-tess"); break;
    case 4: args.push_back("-tess3"); break;
    default: break;
  }
  if (out & 8) args.insert(args.end(), {"-trimesh", "tri.off", "-vertices", "v.txt"});
  if (out & 16) args.insert(args.end(), {"-combined", "comb.off"});
  if (out & 32) args.insert(args.end(), {"-random.rotation", "-random.translation", "0.001"});
  if (out & 64) args.insert(args.end(), {"-random.revert", (out & 128) ? "3" : "7"});
  if (out & 128) args.push_back("-random.auto");
  if (how & 128) args.insert(args.end(), {"-precision", "17"});
  args.push_back(input);
  if (reader == 3)
    args.push_back("calib.txt");
  else if (reader == 2)
    args.push_back("c.obj");
  else if (reader != 1)
    args.push_back("b.off");
  solx_fuzz::Workspace& ws = solx_fuzz::Workspace::instance();
  ws.enter();
  solx_fuzz::Workspace::write(input.c_str(), data + 2, size - 2);
  ws.leave();
  int status = ws.run(args);
  if (status != 0 && status != 1) __builtin_trap();
  return 0;
}
