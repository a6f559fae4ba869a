// Log sinks: journald through libsystemd, or one stderr line per message.
#include "platform/Log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace tarnwick::platform {

namespace {

int priority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
    }
    return LOG_INFO;
}

bool journaldRuns() {
    // Decided once: a process does not move between a journald and a plain system.
    static const bool runs = [] {
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return runs;
}

void writeStderr(const LogLine& line) {
    // One write per line, so that lines of several threads do not interleave.
    std::string text = line.subsystem + " [" + line.category + "] " +
                       std::string(logLevelName(line.level)) + ": " + line.message + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            return;  // Nowhere left to report a failing stderr.
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Captures {
    std::mutex mutex;
    std::vector<LogCapture*> active;
};

Captures& captures() {
    static Captures c;
    return c;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::error:
            return "error";
    }
    return "info";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, const std::string& message) const {
    LogLine line{subsystem_, category_, level, message};
    {
        auto& c = captures();
        std::lock_guard lock(c.mutex);
        for (LogCapture* capture : c.active) {
            capture->append(line);
        }
    }
    // TARNWICK_LOG_STDERR keeps the lines on the terminal of someone running the program by hand.
    if (journaldRuns() && std::getenv("TARNWICK_LOG_STDERR") == nullptr) {
        // The message is an argument, never the format.
        int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority(level),
                                 "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(), "CATEGORY=%s",
                                 category_.c_str(), nullptr);
        if (rc >= 0) {
            return;
        }
    }
    writeStderr(line);
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture() : state_(std::make_unique<State>()) {
    auto& c = captures();
    std::lock_guard lock(c.mutex);
    c.active.push_back(this);
}

LogCapture::~LogCapture() {
    {
        auto& c = captures();
        std::lock_guard lock(c.mutex);
        c.active.erase(std::remove(c.active.begin(), c.active.end(), this), c.active.end());
    }
}

void LogCapture::append(const LogLine& line) {
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(line);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const LogLine& l) { return l.message.find(text) != std::string::npos; });
}

}  // namespace tarnwick::platform
