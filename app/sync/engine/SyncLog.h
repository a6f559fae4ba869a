// The sync jobs' log files: one plain-text log per job ("<UPPER-UUID>.log") and one general log
// ("app.log") under $XDG_STATE_HOME/Tarnwick/jobs, each line time-stamped, each file trimmed to
// the size the preferences allow and the whole set capped at start-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app {

// Every write (append, trim, clear, delete, prune) runs on one writer thread in the order of the
// calls, so the lines of one job keep their order; callers never wait for the disk. Nothing
// queued is lost: the destructor drains the queue before the thread ends. Readers run on the
// caller's thread; trims replace files atomically, so a reader never sees half a trim.
class SyncLog {
public:
    static constexpr const char* appKey = "app";

    struct Options {
        // Empty: $XDG_STATE_HOME/Tarnwick/jobs.
        std::filesystem::path folder;
        // Where "syncLog.maxMB" is read; none: the process's standard defaults.
        platform::Defaults* defaults = nullptr;
    };

    // The process's log, made on first use and drained when the process ends.
    static SyncLog& shared();

    explicit SyncLog(Options options);
    ~SyncLog();
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;

    const std::filesystem::path& jobsDir() const { return jobsDir_; }
    // The job's file ("" or none: the general log). An id that is no UUID has no file (the empty
    // path): every call naming it writes, reads and removes nothing.
    std::filesystem::path fileOf(const std::optional<std::string>& jobID) const;

    // Stamps the line now and queues it. CR and LF inside the text are written as "\r" and "\n",
    // so that a name taken from a server can never begin a line of its own.
    void append(const std::string& text, const std::optional<std::string>& jobID = std::nullopt);
    // The whole file, or "" when it is missing or not UTF-8.
    std::string read(const std::optional<std::string>& jobID) const;
    // The general log (label "app") and each named job's log, line by line in time order, each
    // line behind "[label]  ".
    std::string readMerged(const std::map<std::string, std::string>& names,
                           std::size_t maxCharsPerFile) const;
    void clear(const std::optional<std::string>& jobID);
    void deleteLog(const std::optional<std::string>& jobID);
    // The job is gone: its log is removed, and lines for it appended after this call are dropped
    // (a run of the job may still be ending, or be left to end after the store has gone).
    void retire(const std::string& jobID);
    // Removes the logs of jobs not in `keeping`, then the oldest job logs while all of them
    // together are above 16 times the size limit ("app.log" never counts and always stays).
    void pruneLogs(const std::set<std::string>& keeping);

    // The size limit of one file: max(1, "syncLog.maxMB") million bytes when that is an integer,
    // else 2,000,000; limited so that 16 times it always fits.
    std::int64_t maxLogBytes() const;

    // Returns once every write queued before the call has run.
    void waitIdle();

private:
    void post(std::function<void()> work);
    void run();
    // `newest`: the line just appended, kept whatever else goes.
    void trim(const std::filesystem::path& file, const std::string& newest);

    std::filesystem::path jobsDir_;
    platform::Defaults* defaults_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::set<std::filesystem::path> retired_;  // the logs of deleted jobs
    bool busy_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

// The text with CR and LF written as "\r" and "\n".
std::string escapeLineBreaks(const std::string& text);

}  // namespace tarnwick::app
