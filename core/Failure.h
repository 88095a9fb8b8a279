// A fatal problem with the input or an output file: the message names the
// file and the problem; the driver prints it on standard error and exits 1.
#pragma once

#include <stdexcept>
#include <string>

namespace solx {

struct Failure : std::runtime_error {
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// printf-style message builder for Failure texts.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace solx
