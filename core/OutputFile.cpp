#include "core/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Failure.h"

namespace solx {

namespace {

// ------------------------------------------------- removal on signals
//
// The handler may only use async-signal-safe calls, so the temporary paths
// live in fixed storage: a slot is filled before it is marked used, and
// marked unused before it is reused.

constexpr int kCleanupSlots = 8;
constexpr size_t kCleanupPathMax = 4096;
char cleanupPaths[kCleanupSlots][kCleanupPathMax];
volatile sig_atomic_t cleanupUsed[kCleanupSlots];

extern "C" void removeTemporariesAndStop(int sig) {
  const int saved = errno;
  for (int i = 0; i < kCleanupSlots; i++)
    if (cleanupUsed[i]) ::unlink(cleanupPaths[i]);
  // SA_RESETHAND restored the default action; the signal, blocked while
  // this handler runs, ends the process as soon as the handler returns.
  ::raise(sig);
  errno = saved;
}

// Only signals still at their default action: an ignored signal (nohup) or
// one the embedding program handles stays as it is.
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = removeTemporariesAndStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : signals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int registerForCleanup(const std::string& path) {
  installCleanupHandlers();
  if (path.size() >= kCleanupPathMax) return -1;
  for (int i = 0; i < kCleanupSlots; i++) {
    if (cleanupUsed[i]) continue;
    std::memcpy(cleanupPaths[i], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    cleanupUsed[i] = 1;
    return i;
  }
  return -1;  // more open outputs than slots: no removal on signals
}

void unregisterForCleanup(int& slot) {
  if (slot < 0) return;
  cleanupUsed[slot] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot = -1;
}

// ------------------------------------------------------ target choice

// The final target of a chain of symbolic links; the path itself when it is
// no link or does not exist yet (a dangling link gives the missing target).
std::string resolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 4096) + 1);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) return p;  // changed under us: opening reports it
    std::string link(buf.data(), size_t(n));
    if (link[0] != '/') {
      const size_t slash = p.rfind('/');
      if (slash != std::string::npos) link = p.substr(0, slash + 1) + link;
    }
    p = link;
  }
  return p;  // a loop: opening fails with its own error
}

// 1 or 2 when `st` is the file of standard output or standard error.
int standardStreamOf(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat s;
    if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return fd;
  }
  return -1;
}

[[noreturn]] void cannotOpen(const std::string& path, int err) {
  throw Failure(format("cannot open output file %s: %s", path.c_str(), std::strerror(err)));
}

}  // namespace

OutputFile::OutputFile(const char* path) : path_(path) {
  struct stat st;
  if (::stat(path, &st) == 0) {
    const int stream = standardStreamOf(st);
    if (stream >= 0 || !S_ISREG(st.st_mode)) {
      openDirect(stream);
      return;
    }
  }
  target_ = resolveLinks(path_);
  openTemporary();
}

void OutputFile::openDirect(int sharedFd) {
  if (sharedFd < 0) {
    f_ = std::fopen(path_.c_str(), "w");
    if (!f_) cannotOpen(path_, errno);
    return;
  }
  // Through the stream's own file description, so that its offset and the
  // messages already printed stay in order.
  std::fflush(sharedFd == 1 ? stdout : stderr);
  const int fd = ::dup(sharedFd);
  if (fd < 0 || !(f_ = ::fdopen(fd, "w"))) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    cannotOpen(path_, err);
  }
}

// O_EXCL: never write through a file or link already there under the name.
void OutputFile::openTemporary() {
  const std::string base = target_ + ".tmp" + std::to_string(::getpid());
  for (int attempt = 0;; attempt++) {
    tmp_ = attempt == 0 ? base : base + "." + std::to_string(attempt);
    slot_ = registerForCleanup(tmp_);
    const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f_ = ::fdopen(fd, "w");
      if (f_) return;
      const int err = errno;
      ::close(fd);
      discardTemporary();
      cannotOpen(path_, err);
    }
    const int err = errno;
    unregisterForCleanup(slot_);
    tmp_.clear();
    if (err != EEXIST || attempt == 100) cannotOpen(path_, err);
  }
}

void OutputFile::discardTemporary() {
  if (!tmp_.empty()) std::remove(tmp_.c_str());
  tmp_.clear();
  unregisterForCleanup(slot_);
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
  discardTemporary();
}

void OutputFile::commit() {
  bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
  int err = errno;
  if (std::fclose(f_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  f_ = nullptr;
  if (ok && !tmp_.empty() && std::rename(tmp_.c_str(), target_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    discardTemporary();
    throw Failure(format("cannot write output file %s: %s", path_.c_str(), std::strerror(err)));
  }
  tmp_.clear();
  unregisterForCleanup(slot_);
}

}  // namespace solx
