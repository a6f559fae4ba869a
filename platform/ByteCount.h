// File-style byte counts (decimal units) wherever sizes are shown or logged: transfer speeds, free
// space, the sync jobs' log lines and summaries.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

// Decimal units (1 KB = 1000 bytes) as a file manager shows sizes: "0 bytes", "1 byte",
// "999 bytes", "12 KB", "2.5 MB", "1.23 GB". Trailing zeros of the fraction are dropped. The
// decimal separator is always ".", whatever the process locale.
std::string formatByteCount(std::int64_t bytes);

}  // namespace tarnwick::platform
