// Running the solimix binary (or any program) from tests and benchmarks, and
// a per-test temporary directory.
//
// With SOLIMIX_SPAWN_LOG set to a file name, every run appends one line
// "<wall ms> <cpu ms> <program>" to that file: the share of a test suite's
// time spent in spawned processes.
#pragma once

#include <string>
#include <vector>

namespace solx_test {

struct RunResult {
  int exitStatus = -1;  // exit code, or -1 when killed by a signal
  int signal = 0;       // terminating signal, 0 when it exited
  std::string out;      // standard output
  std::string err;      // standard error
  long maxRssKiB = 0;   // peak resident set of the child
  double wallMs = 0;    // wall time from spawn to exit
  double cpuMs = 0;     // user + system time of the child
};

struct RunOptions {
  // Standard output goes to this file instead of RunResult::out.
  std::string stdoutPath;
  // False: the child writes to this process's standard error.
  bool captureStderr = true;
};

// posix_spawn + wait4; stdout and stderr captured through files in TMPDIR.
// Throws std::runtime_error when the program cannot be started.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = RunOptions());
// Starts a program with its output discarded and SIGINT, SIGTERM and SIGHUP
// at their default action; returns its process id.
int spawnProgram(const std::string& program, const std::vector<std::string>& args);
// Waits for a process started by spawnProgram: its exit status or signal.
RunResult waitProgram(int pid);
// Runs the solimix binary of this build (SOLIMIX_BINARY).
RunResult runSolimix(const std::vector<std::string>& args);
std::string solimixBinary();
// "exit 0" / "signal 11" plus stdout and stderr, for failure messages.
std::string describe(const RunResult& r);

// Tells whether the current test has failed; installed by the GoogleTest
// layer (tests/support/gtest/), unset elsewhere.
void setTestFailedCheck(bool (*failed)());

// A fresh directory under TMPDIR (or /tmp), removed with its files on
// destruction unless keep() was called or the current test has failed.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "solimix");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

std::string readFile(const std::string& path);  // whole file; "" when missing
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace solx_test
