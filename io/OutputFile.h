// An output file written in full or not at all: data goes to a temporary
// file beside the target, renamed over it by commit(). Dropped without
// commit (an error on the way), the temporary file is removed.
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
  std::string path_;
  std::string tmp_;
  FILE* f_ = nullptr;
};

}  // namespace solx
