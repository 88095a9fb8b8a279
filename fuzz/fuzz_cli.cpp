// Fuzz target of the command line, in process: the input is split into
// arguments at white space (at most 40); the fixture files a.off, b.off,
// c.obj, m.off, calib.txt and contours.txt sit in the working folder, and
// outputs named by the arguments land there too. Arguments holding '/' are
// dropped so that no run reads or writes outside the folder. Every
// argument list must end in a status of 0 or 1, never a crash or a hang.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_cli_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
  solx_fuzz::Workspace::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur.find('/') == std::string::npos) args.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < size && args.size() < 40; i++) {
    unsigned char c = data[i];
    if (std::isspace(c) || c == 0)
      flush();
    else
      cur += char(c);
  }
  if (args.size() < 40) flush();
  int status = solx_fuzz::Workspace::instance().run(args);
  if (status != 0 && status != 1) __builtin_trap();
  return 0;
}
