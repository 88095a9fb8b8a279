// Shared pieces of the whole-process benchmarks: timing the solimix binary
// through the test kit's process runner, medians, the common command-line
// options and the working directory. Header-only because every bench/*.cpp
// is built as its own program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace solx_bench {

struct Run {
  double ms = 0;
  double cpuMs = 0;  // user + system time of the child
  long rssKiB = 0;  // peak resident set of the child
  int status = -1;  // exit status, 128 + signal when killed, -1 when not started
};

// Runs `bin args` with its standard output sent to stdoutPath (standard
// error stays this program's); the wall time includes process start-up,
// since that is part of what a user waits for.
inline Run spawnTimed(const std::string& bin, const std::vector<std::string>& args,
                      const std::string& stdoutPath = "/dev/null") {
  solx_test::RunOptions options;
  options.stdoutPath = stdoutPath;
  options.captureStderr = false;
  Run r;
  solx_test::RunResult run;
  try {
    run = solx_test::runProgram(bin, args, options);
  } catch (const std::runtime_error&) {
    return r;  // not started
  }
  r.ms = run.wallMs;
  r.cpuMs = run.cpuMs;
  r.rssKiB = run.maxRssKiB;
  r.status = run.signal ? 128 + run.signal : run.exitStatus;
  return r;
}

// Wall time of one run in ms, or a negative value when it failed.
inline double timedMs(const std::string& bin, const std::vector<std::string>& args) {
  Run r = spawnTimed(bin, args);
  return r.status == 0 ? r.ms : -1;
}

// The solimix built next to the bench directory of this build tree.
inline std::string defaultBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "solimix";
  std::string self(buf, size_t(n));
  return self.substr(0, self.rfind('/')) + "/../solimix";
}

// Second line of an OFF file: the vertex, facet and edge counts.
inline std::string outputHeader(const std::string& path) {
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  return l2;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

inline double median(const std::vector<double>& v) { return stats(v).median; }

// Options every benchmark takes, and the directory its files go to.
struct Common {
  std::string dir, bin = defaultBinary();
  int runs = 5;
  bool ownDir = false;  // made here, so removed at the end

  // Consumes argv[i] (and its value) when it is --dir, --runs or --binary.
  bool parse(int argc, char** argv, int& i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--binary" && i + 1 < argc) bin = argv[++i];
    else return false;
    return true;
  }

  // Checks the binary, then creates the directory (a fresh one under
  // $TMPDIR named after `name` when --dir was not given). False: exit with 2.
  bool prepare(const char* name) {
    if (access(bin.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "solimix binary not found: %s (use --binary)\n", bin.c_str());
      return false;
    }
    if (!dir.empty()) {
      mkdir(dir.c_str(), 0755);
      return true;
    }
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return false;
    dir = b.data();
    ownDir = true;
    return true;
  }

  // Removes the directory if it was made here (it must be empty by then).
  void finish() const {
    if (ownDir) rmdir(dir.c_str());
  }
};

// Parses "--name VALUE" as an int at argv[i].
inline bool intOption(int argc, char** argv, int& i, const char* name, int& value) {
  if (std::string(argv[i]) != name || i + 1 >= argc) return false;
  value = std::atoi(argv[++i]);
  return true;
}

}  // namespace solx_bench
