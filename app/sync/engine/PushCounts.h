// The counters of one run of a sync job, and the one way the push engine writes its event and
// failure lines and its progress texts.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace tarnwick::app {

class SyncLog;

// One per run, used by the run's thread alone. A counter changes before its line is written, so
// the progress text of the line already includes the event.
class PushCounts {
public:
    PushCounts(std::string jobID, SyncLog& log, std::function<void(const std::string&)> onProgress);

    std::string jobID;
    std::int64_t pushed = 0;
    std::int64_t overwritten = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
    std::int64_t bytesMoved = 0;
    std::int64_t pruned = 0;
    std::int64_t bytesPruned = 0;
    std::function<void(const std::string&)> onProgress;

    // "Pushed P, overwritten O, skipped S[, pruned N[ (bytes)]][, failed F][ (bytes)]".
    std::string summary() const;
    // "TAG  path"; progress "Tag <last component>  ·  <summary>".
    void logLine(const std::string& tag, const std::string& path);
    // "FAIL  path: <error>"; progress "Failed <last component>  ·  <summary>".
    void logFailure(const std::string& path, const std::exception& error);
    // A line of the job's log with no counter and no progress text.
    void append(const std::string& text);
    void progress(const std::string& text) const;

private:
    SyncLog& log_;
};

// The text after the last "/" that is not a trailing one; "/" for the root, "" for "".
std::string lastPathComponent(const std::string& path);

}  // namespace tarnwick::app
