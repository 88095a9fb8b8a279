// Where the trace of a run goes. The kernels never print directly: they
// format through the store's Trace, whose writer the caller chooses (the
// command line writes to standard output, a library caller may collect the
// text or drop it).
//
// Work done in parallel must print in the order of the sequential run: a
// task captures the text of its sink in a TraceBuffer while it runs on a
// thread, and the buffers are written out in the sequential order once the
// tasks are done. Vertex numbers are not known before that: a buffer holds
// them as marks, numbered from the task's first new vertex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace solx {

class Trace;

class TraceBuffer {
 public:
  void append(const char* text, size_t size) { text_.append(text, size); }
  // A new vertex's number: the task's i-th new vertex.
  void markVertex(int32_t i) { marks_.push_back({text_.size(), i}); }
  bool empty() const { return text_.empty() && marks_.empty(); }
  // Writes the text to `out`, each mark as base + i.
  void writeTo(const Trace& out, int64_t base) const;
  // Appends the text to `out`, the marks shifted by `shift` vertices.
  void appendTo(TraceBuffer& out, int32_t shift) const;
  void clear() {
    text_.clear();
    marks_.clear();
  }

 private:
  struct Mark {
    size_t at;
    int32_t vertex;
  };
  std::string text_;
  std::vector<Mark> marks_;
};

class Trace {
 public:
  // Receives each formatted piece of text, in order.
  using Writer = void (*)(void* context, const char* text, size_t size);

  Trace() = default;  // standard output
  Trace(Writer writer, void* context) : writer_(writer), context_(context) {}

  void print(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void write(const char* text, size_t size) const;
  bool silent() const { return writer_ == nullptr; }
  // The buffer capturing this sink on the calling thread, or null.
  TraceBuffer* capturedBy() const;

  static Trace toStandardOutput() { return Trace(); }
  static Trace discard() { return Trace(nullptr, nullptr); }

  // While a Capture lives, text sent to `sink` from this thread goes to
  // `buffer` (copies of the sink included). Captures nest; each restores
  // the one before it.
  class Capture {
   public:
    Capture(const Trace& sink, TraceBuffer& buffer);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

   private:
    friend class Trace;
    Writer writer_;
    void* context_;
    TraceBuffer* buffer_;
    const Capture* previous_;
  };

 private:
  static void writeStandardOutput(void*, const char* text, size_t size);
  void emit(const char* text, size_t size) const;

  Writer writer_ = &writeStandardOutput;
  void* context_ = nullptr;
};

}  // namespace solx
