// An output file written in full or not at all: data goes to a temporary
// file beside the target, renamed over it by commit(). Dropped without
// commit (an error on the way), or when the process is stopped by SIGINT,
// SIGTERM or SIGHUP, the temporary file is removed.
//
// A symbolic link is followed: its target is written and the link stays.
// Targets that are not regular files (a named pipe, a device, the terminal)
// are written directly, and so is a path that names the file of standard
// output or standard error (/dev/stdout), through that stream: renaming
// over them would replace the entry instead of writing into it.
#pragma once

#include <cstdio>
#include <string>

namespace solx {

class OutputFile {
 public:
  // Throws Failure ("cannot open output file <path>: <reason>") on failure.
  explicit OutputFile(const char* path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  FILE* get() const { return f_; }
  // Flushes, closes and renames; throws Failure when any write failed.
  void commit();

 private:
  void openDirect(int sharedFd);
  void openTemporary();
  void discardTemporary();

  std::string path_;    // as given, for messages
  std::string target_;  // the path with its symbolic links resolved
  std::string tmp_;     // empty when writing directly
  FILE* f_ = nullptr;
  int slot_ = -1;       // entry of the signal-time cleanup list
};

}  // namespace solx
