// The system log under a subsystem and a category: journald when it runs (unless the
// environment sets TARNWICK_LOG_STDERR), stderr otherwise, and a capture that tests read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

enum class LogLevel { debug, info, notice, error };

// The name of a level as it is printed: "debug", "info", "notice", "error".
std::string_view logLevelName(LogLevel level);

// One category of one subsystem. The subsystem is the application's identifier
// (identity::application); it becomes the journal's SYSLOG_IDENTIFIER and the category its CATEGORY
// field. Cheap to copy and safe to use from any thread. Messages go to the log as they stand: never
// pass a secret.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void debug(const std::string& message) const { log(LogLevel::debug, message); }
    void info(const std::string& message) const { log(LogLevel::info, message); }
    void notice(const std::string& message) const { log(LogLevel::notice, message); }
    void error(const std::string& message) const { log(LogLevel::error, message); }
    void log(LogLevel level, const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

struct LogLine {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// While alive, collects every line logged by any Logger of the process (lines still reach the
// log too). Captures may nest; each sees the lines logged during its own life.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Whether some captured message contains the text.
    bool contains(std::string_view text) const;

    // Called by Logger; public so that the sink needs no friendship.
    void append(const LogLine& line);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::platform
