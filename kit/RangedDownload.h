// The local side of one ranged download: where to resume, the checks on the device's answer
// before the destination is touched, and the destination written in whole 1 MiB blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/TransferCallbacks.h"
#include "platform/UniqueFd.h"
#include "platform/http/HttpResponse.h"

namespace tarnwick::kit {

// "bytes START-END/TOTAL" of a 206 answer, TOTAL "*" when the device does not say.
struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // the last byte, inclusive
    std::optional<std::int64_t> total;
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The value read strictly: the unit "bytes", one space, decimal digits only, START <= END and
// END < TOTAL. None for anything else.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The steps of one call, each driven by the request's own events:
//   construct: refuse a folder or a symbolic link at the destination, N = its size
//   -> send with "Range: bytes=N-" when N > 0 -> onHead: judge status, Content-Range and
//   Content-Length (digits only; a 206 must resume at N and its range must span exactly the
//   announced length), then start over (remove, create) or append -> onBytes: buffer and write each
//   full 1 MiB block -> finish: write the rest and compare with the announced length.
// A failure of the stream drops the partial block, so the file holds N + k MiB and the next call
// resumes there. The caller promises that an existing destination is its own partial copy.
class RangedDownload {
public:
    static constexpr std::size_t kBlockSize = 1024 * 1024;

    // `requestPath` is quoted by the errors. Throws std::filesystem::filesystem_error when the
    // destination is a folder or a symbolic link.
    RangedDownload(std::filesystem::path destination, std::string requestPath,
                   TransferProgress progress);

    // N: the bytes the destination already holds.
    std::int64_t startOffset() const { return existing_; }
    // "bytes=N-" when there is something to resume.
    std::optional<std::string> rangeHeader() const;

    void onHead(const platform::HttpResponse& head);
    void onBytes(std::string_view bytes);
    // The end of the stream; `response` is the whole answer, judged here if its head was not.
    void finish(const platform::HttpResponse& response);

private:
    void writeBlock();

    std::filesystem::path destination_;
    std::string requestPath_;
    TransferProgress progress_;
    std::int64_t existing_ = 0;
    // From Content-Length (start + length) or, for a 206 without it, from Content-Range's end.
    std::optional<std::int64_t> expected_;
    std::int64_t written_ = 0;  // bytes now in the file, the start included
    std::int64_t total_ = 0;    // the second figure of every progress report, never below written_
    bool headSeen_ = false;
    platform::UniqueFd file_;
    std::vector<char> buffer_;
};

}  // namespace tarnwick::kit
