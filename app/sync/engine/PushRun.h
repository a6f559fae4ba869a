// What a job store hands to one run of a job besides the job itself: where the run's progress
// texts go, the run's stop token, and whether a person started it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

namespace tarnwick::app {

struct PushRun {
    // Called on the run's own thread; a store with a user interface moves the text to its own.
    std::function<void(const std::string&)> onProgress;
    std::stop_token stop;
    // Started by the scheduler, with nobody there to vouch for a new SFTP host key.
    bool unattended = false;
};

// Runs one job to its end and returns its result text; never throws.
using RunJob = std::function<std::string(const struct PushProfile&, const PushRun&)>;

}  // namespace tarnwick::app
