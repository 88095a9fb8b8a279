// Where the trace of a run goes. The kernels never print directly: they
// format through the store's Trace, whose writer the caller chooses (the
// command line writes to standard output, a library caller may collect the
// text or drop it).
#pragma once

#include <cstddef>

namespace solx {

class Trace {
 public:
  // Receives each formatted piece of text, in order.
  using Writer = void (*)(void* context, const char* text, size_t size);

  Trace() = default;  // standard output
  Trace(Writer writer, void* context) : writer_(writer), context_(context) {}

  void print(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void write(const char* text, size_t size) const {
    if (writer_) writer_(context_, text, size);
  }
  bool silent() const { return writer_ == nullptr; }

  static Trace toStandardOutput() { return Trace(); }
  static Trace discard() { return Trace(nullptr, nullptr); }

 private:
  static void writeStandardOutput(void*, const char* text, size_t size);

  Writer writer_ = &writeStandardOutput;
  void* context_ = nullptr;
};

}  // namespace solx
