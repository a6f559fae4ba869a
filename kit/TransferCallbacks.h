// The hooks a caller hands to the long transfers: progress reports and the pause between retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tarnwick::kit {

// Progress of a long transfer: bytes done and the total they count towards. Called on the
// transfer's own thread; a caller with a user interface moves the figures to its own.
using TransferProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Waits between two tries of a chunk. Throws platform::Cancelled when `stop` is requested while
// it waits. Tests hand in one that only records the pauses.
using RetrySleeper = std::function<void(std::chrono::milliseconds pause, std::stop_token stop)>;

// The sleeper uploads use unless told otherwise: a real wait that a stop request cuts short.
void sleepCancellably(std::chrono::milliseconds pause, std::stop_token stop);

}  // namespace tarnwick::kit
