/*
 * Writes a file via a temporary sibling named from the path, ".tmp" and the process id; commit()
 * flushes, closes and renames it over the target, while destruction without commit closes and
 * deletes it.
 */
#include "io/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/Failure.h"

namespace solx {

OutputFile::OutputFile(const char* path) : path_(path) {
  tmp_ = path_ + ".tmp" + std::to_string(getpid());
  f_ = std::fopen(tmp_.c_str(), "w");
  if (!f_) throw Failure(format("cannot open output file %s: %s", path, std::strerror(errno)));
}

OutputFile::~OutputFile() {
  if (f_) {
    std::fclose(f_);
    std::remove(tmp_.c_str());
  }
}

void OutputFile::commit() {
  bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
  // fclose runs even after a failed flush, so the stream is always closed.
  ok = (std::fclose(f_) == 0) && ok;
  // Cleared before any throw, so the destructor never closes the stream a second time.
  f_ = nullptr;
  if (!ok) {
    // Saved before remove() can change errno.
    int err = errno;
    std::remove(tmp_.c_str());
    throw Failure(format("cannot write output file %s: %s", path_.c_str(), std::strerror(err)));
  }
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    std::remove(tmp_.c_str());
    throw Failure(format("cannot write output file %s: %s", path_.c_str(), std::strerror(err)));
  }
}

}  // namespace solx
