// A run's counters, its summary, and its log and progress lines.
#include "app/sync/engine/PushCounts.h"

#include <cctype>

#include "app/sync/engine/SyncLog.h"
#include "platform/ByteCount.h"

namespace tarnwick::app {
namespace {

// First letter of each word upper case, the rest lower case (the tags are ASCII).
std::string capitalized(const std::string& tag) {
    std::string out = tag;
    bool start = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned value matters, since toupper and tolower are undefined for negative char
        // values other than EOF. "OVERWRITE" becomes "Overwrite".
        c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = !std::isalnum(u);
    }
    return out;
}

const std::string separator = "  \u00b7  ";

}  // namespace

std::string lastPathComponent(const std::string& path) {
    std::size_t end = path.size();
    // Stopping at one character keeps the root: "//" shrinks to "/", while "/a/b//" shrinks to
    // "/a/b" and gives "b".
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const std::string trimmed = path.substr(0, end);
    if (trimmed == "/") {
        return trimmed;
    }
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The log is held by reference and must outlive this object; the progress callback may be empty.
PushCounts::PushCounts(std::string id, SyncLog& log,
                       std::function<void(const std::string&)> progress)
    : jobID(std::move(id)), onProgress(std::move(progress)), log_(log) {}

// The wording is also a result code: ChimewireStore::succeeded is documented to look for "Pushed"
// at the start and no "failed", so the failure part may appear only when the count is above zero.
std::string PushCounts::summary() const {
    std::string s = "Pushed " + std::to_string(pushed) + ", overwritten " +
                    std::to_string(overwritten) + ", skipped " + std::to_string(skipped);
    if (pruned > 0) {
        s += ", pruned " + std::to_string(pruned);
        // The engine adds no bytes for a pruned folder, so a run that pruned only folders shows a
        // count without a size.
        if (bytesPruned > 0) {
            s += " (" + platform::formatByteCount(bytesPruned) + ")";
        }
    }
    if (failed > 0) {
        s += ", failed " + std::to_string(failed);
    }
    if (bytesMoved > 0) {
        s += " (" + platform::formatByteCount(bytesMoved) + ")";
    }
    return s;
}

void PushCounts::append(const std::string& text) {
    log_.append(text, jobID);
}

void PushCounts::progress(const std::string& text) const {
    // Calling an empty std::function would throw bad_function_call.
    if (onProgress) {
        onProgress(text);
    }
}

void PushCounts::logLine(const std::string& tag, const std::string& path) {
    append(tag + "  " + path);
    if (onProgress) {
        onProgress(capitalized(tag) + " " + lastPathComponent(path) + separator + summary());
    }
}

// Does not touch the failed counter: the caller increments it first, or the summary shown here
// would lag by one.
void PushCounts::logFailure(const std::string& path, const std::exception& error) {
    append("FAIL  " + path + ": " + error.what());
    if (onProgress) {
        onProgress("Failed " + lastPathComponent(path) + separator + summary());
    }
}

}  // namespace tarnwick::app
