// The destination side of the ranged download.
#include "kit/RangedDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "kit/DecimalInteger.h"
#include "kit/PathEncoding.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/FileIO.h"

namespace tarnwick::kit {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& destination, const char* what,
                         std::errc code) {
    throw std::filesystem::filesystem_error(what, destination, std::make_error_code(code));
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto start = parseDecimalDigits(value.substr(0, dash));
    const auto end = parseDecimalDigits(value.substr(dash + 1, slash - dash - 1));
    const std::string_view totalText = value.substr(slash + 1);
    // A byte at END means a size of END + 1, which must fit as well.
    if (!start || !end || *start > *end || *end == std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    ContentRange range{.start = *start, .end = *end, .total = std::nullopt};
    if (totalText != "*") {
        range.total = parseDecimalDigits(totalText);
        if (!range.total || *range.total <= *end)
            return std::nullopt;
    }
    return range;
}

RangedDownload::RangedDownload(std::filesystem::path destination, std::string requestPath,
                               TransferProgress progress)
    : destination_(std::move(destination)),
      requestPath_(std::move(requestPath)),
      progress_(std::move(progress)) {
    struct stat existing {};
    if (::lstat(destination_.c_str(), &existing) == 0) {
        // Starting over removes what is there, and resuming appends to it: neither may reach
        // through a link or into a folder.
        if (S_ISDIR(existing.st_mode)) {
            refuse(destination_, "download destination is a folder", std::errc::is_a_directory);
        }
        if (S_ISLNK(existing.st_mode)) {
            refuse(destination_, "download destination is a symbolic link",
                   std::errc::too_many_symbolic_link_levels);
        }
        existing_ = existing.st_size;
    }
}

std::optional<std::string> RangedDownload::rangeHeader() const {
    if (existing_ <= 0)
        return std::nullopt;
    return "bytes=" + std::to_string(existing_) + "-";
}

void RangedDownload::onHead(const platform::HttpResponse& head) {
    headSeen_ = true;
    if (head.status < 200 || head.status > 206) {
        throw UnifiDriveError::http(head.status, requestPath_, "");
    }
    const std::string rangeText = head.headers.value("Content-Range").value_or("");
    std::optional<ContentRange> range;
    if (head.status == 206) {
        if (existing_ == 0) {
            throw UnifiDriveError::badResponse("206 Partial Content without a Range request");
        }
        range = parseContentRange(rangeText);
        if (!range || range->start != existing_) {
            throw UnifiDriveError::badResponse("206 Content-Range '" + rangeText +
                                               "' does not resume at " + std::to_string(existing_));
        }
        expected_ = range->end + 1;
    }
    const bool append = range.has_value();
    const std::int64_t start = append ? existing_ : 0;
    if (const auto lengthText = head.headers.value("Content-Length")) {
        const auto length = parseDecimalDigits(*lengthText);
        // The sum is checked before it is made: start + length must fit in 64 bits.
        if (!length || *length > std::numeric_limits<std::int64_t>::max() - start) {
            throw UnifiDriveError::badResponse("invalid Content-Length '" + *lengthText + "'");
        }
        if (range && range->end + 1 - range->start != *length) {
            throw UnifiDriveError::badResponse("206 Content-Range '" + rangeText +
                                               "' does not span Content-Length " + *lengthText);
        }
        expected_ = start + *length;
    }
    total_ = expected_.value_or(start);

    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (!append) {
        // Only this one entry goes, never a tree; should the removal fail, the truncation still
        // keeps an old tail from surviving behind the new bytes.
        ::unlink(destination_.c_str());
        flags |= O_TRUNC;
    }
    file_ = platform::UniqueFd(::open(destination_.c_str(), flags, 0644));
    if (!file_)
        platform::throwErrno("open");
    if (append && ::lseek(file_.get(), 0, SEEK_END) < 0)
        platform::throwErrno("seek");
    written_ = start;
    buffer_.reserve(kBlockSize);
}

void RangedDownload::onBytes(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kBlockSize - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + take);
        bytes.remove_prefix(take);
        if (buffer_.size() == kBlockSize)
            writeBlock();
    }
}

void RangedDownload::writeBlock() {
    platform::writeAll(file_.get(), std::string_view(buffer_.data(), buffer_.size()));
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    // Without an announced length the total keeps pace: a report never runs past its total.
    total_ = std::max(total_, written_);
    if (progress_)
        progress_(written_, total_);
}

void RangedDownload::finish(const platform::HttpResponse& response) {
    if (!headSeen_)
        onHead(response);
    if (!buffer_.empty())
        writeBlock();
    if (expected_ && written_ != *expected_) {
        file_.reset();
        throw UnifiDriveError::badResponse(
            std::string(written_ < *expected_ ? "truncated" : "over-delivered") +
            " download: got " + std::to_string(written_) + " of " + std::to_string(*expected_) +
            " bytes");
    }
    file_.reset();
}

}  // namespace tarnwick::kit
