// Process runner and temporary directories for tests.
#include "tests/support/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process environment; every spawned child gets it unchanged, so TMPDIR and SOLIMIX_SPAWN_LOG
// reach it too.
extern char** environ;

namespace solx_test {

namespace {

// Set through setTestFailedCheck; while it is null, TempDir's destructor removes its directory
// whenever keep() was not called.
bool (*testFailed)() = nullptr;

// One line per run to $SOLIMIX_SPAWN_LOG; O_APPEND keeps the lines of
// test programs running at once whole.
void logSpawn(const std::string& program, const RunResult& r) {
  const char* path = std::getenv("SOLIMIX_SPAWN_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  char line[512];
  // snprintf returns the untruncated length, so a very long program path gives n >= 512; the write
  // is then capped at 511 bytes, and that line loses its newline.
  int n = std::snprintf(line, sizeof line, "%.3f %.3f %s\n", r.wallMs, r.cpuMs, program.c_str());
  if (n > 0) (void)!write(fd, line, size_t(std::min(n, int(sizeof line) - 1)));
  close(fd);
}

std::string tmpRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::string solimixBinary() { return SOLIMIX_BINARY; }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  TempDir io("solimix-run");
  io.keep();  // removed below, also when the calling test fails
  // An empty stdoutPath means capture: output goes to a file in the run directory and is read back
  // into RunResult::out after the child ends.
  const bool captureOut = options.stdoutPath.empty();
  const std::string outPath = captureOut ? io.file("stdout") : options.stdoutPath;
  const std::string errPath = io.file("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Without this action the child inherits this process's descriptor 2, and errPath is never
  // created.
  if (options.captureStderr)
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv borrows the strings' buffers, so program and args must stay alive through posix_spawn;
  // exec needs the terminating null.
  argv.push_back(nullptr);

  RunResult r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::error_code ec;
  if (rc != 0) {
    std::filesystem::remove_all(io.path(), ec);
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
  }
  int status = 0;
  struct rusage ru;
  // The wait is retried when a signal interrupts it; wait4 also fills ru with the child's resource
  // use.
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Example: user 1 s 200000 us plus system 0 s 300000 us gives 1000 + 500 = 1500 ms.
  r.cpuMs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  r.maxRssKiB = ru.ru_maxrss;
  // Without WUNTRACED, wait4 returns only for a child that has ended, so one branch applies and
  // the other field keeps its default (-1 or 0).
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (captureOut) r.out = readFile(outPath);
  if (options.captureStderr) r.err = readFile(errPath);
  std::filesystem::remove_all(io.path(), ec);
  logSpawn(program, r);
  return r;
}

int spawnProgram(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams go to /dev/null, so waitProgram can report only how the child ended.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signal dispositions survive exec, so a parent that ignores these signals would pass
  // that on; POSIX_SPAWN_SETSIGDEF gives the child their default action so they can stop it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
  return int(pid);
}

RunResult waitProgram(int pid) {
  RunResult r;
  int status = 0;
  // No resource usage or timing is gathered here, so wallMs, cpuMs and maxRssKiB stay 0.
  while (waitpid(pid_t(pid), &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

RunResult runSolimix(const std::vector<std::string>& args) {
  return runProgram(solimixBinary(), args);
}

std::string describe(const RunResult& r) {
  std::ostringstream s;
  if (r.signal) s << "killed by signal " << r.signal;
  else s << "exit status " << r.exitStatus;
  // Each stream is cut to its first 4000 characters to keep failure messages short.
  s << "\n--- stdout ---\n" << r.out.substr(0, 4000) << "\n--- stderr ---\n" << r.err.substr(0, 4000);
  return s.str();
}

void setTestFailedCheck(bool (*failed)()) { testFailed = failed; }

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = tmpRoot() + "/" + tag + "-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (keep_) return;
  // keep() takes precedence; otherwise a failed test keeps the directory and prints its path.
  if (testFailed && testFailed()) {
    std::fprintf(stderr, "keeping the files of the failed test in %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened streams nothing, so the result is the empty string, not an
  // exception.
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Checked after the write, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace solx_test
