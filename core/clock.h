#pragma once

namespace solx {
// Wall-clock milliseconds (calendar time, millisecond resolution). Only
// differences of two readings are meaningful.
double getMilliseconds();
}  // namespace solx
