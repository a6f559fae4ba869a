// The one error type for work that stopped because its task was cancelled.
#pragma once

#include <stdexcept>

namespace tarnwick::platform {

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace tarnwick::platform
