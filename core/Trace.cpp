/*
 * Sends trace text either to the sink's writer or, while a Capture of the same writer and context
 * is active on the calling thread, into that capture's TraceBuffer. Buffers are replayed later,
 * with their vertex marks printed as numbers.
 */
#include "core/Trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace solx {

namespace {
// The innermost capture of the calling thread.
thread_local const Trace::Capture* tCapture = nullptr;
}  // namespace

void TraceBuffer::writeTo(const Trace& out, int64_t base) const {
  size_t at = 0;
  for (const Mark& m : marks_) {
    // Text "v  ok" with a mark at 2 for vertex 3 and base 100 writes "v ", then "103", then " ok".
    if (m.at > at) out.write(text_.data() + at, m.at - at);
    out.print("%" PRId64, base + m.vertex);
    at = m.at;
  }
  if (text_.size() > at) out.write(text_.data() + at, text_.size() - at);
}

void TraceBuffer::appendTo(TraceBuffer& out, int32_t shift) const {
  const size_t origin = out.text_.size();
  out.text_ += text_;
  for (const Mark& m : marks_) out.marks_.push_back({origin + m.at, m.vertex + shift});
}

Trace::Capture::Capture(const Trace& sink, TraceBuffer& buffer)
    : writer_(sink.writer_), context_(sink.context_), buffer_(&buffer), previous_(tCapture) {
  tCapture = this;
}

Trace::Capture::~Capture() { tCapture = previous_; }

TraceBuffer* Trace::capturedBy() const {
  const Capture* c = tCapture;
  // Matching on writer and context rather than identity lets copies of the captured sink be
  // captured too.
  if (c && c->writer_ == writer_ && c->context_ == context_) return c->buffer_;
  return nullptr;
}

void Trace::writeStandardOutput(void*, const char* text, size_t size) {
  fwrite(text, 1, size, stdout);
}

void Trace::emit(const char* text, size_t size) const {
  if (TraceBuffer* b = capturedBy())
    b->append(text, size);
  else
    writer_(context_, text, size);
}

void Trace::write(const char* text, size_t size) const {
  if (writer_) emit(text, size);
}

void Trace::print(const char* fmt, ...) const {
  if (!writer_) return;
  char local[512];
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf consumes args, so a copy is kept for the second pass that formats output
  // longer than 512 bytes.
  va_copy(again, args);
  int n = vsnprintf(local, sizeof local, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (size_t(n) < sizeof local) {
    va_end(again);
    emit(local, size_t(n));
    return;
  }
  std::vector<char> big(size_t(n) + 1);
  vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  emit(big.data(), size_t(n));
}

}  // namespace solx
