// The destination side of the ranged download.
#include "kit/RangedDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kit/DecimalInteger.h"
#include "kit/PathEncoding.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"

namespace tarnwick::kit {

namespace {

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            platform::throwErrno("write");
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void refuse(const std::filesystem::path& destination, const char* what,
                         std::errc code) {
    throw std::filesystem::filesystem_error(what, destination, std::make_error_code(code));
}

// The first position of "bytes A-B/T": the text after six characters, split at "-" without
// empty pieces, its first piece.
std::optional<std::int64_t> contentRangeStart(std::string_view value) {
    if (value.size() <= 6)
        return std::nullopt;
    std::string_view rest = value.substr(6);
    while (!rest.empty() && rest.front() == '-')
        rest.remove_prefix(1);
    return parseDecimalInt64(rest.substr(0, rest.find('-')));
}

}  // namespace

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
    bool append = false;
    if (head.status == 206) {
        if (existing_ == 0) {
            throw UnifiDriveError::badResponse("206 Partial Content without a Range request");
        }
        const std::string range = head.headers.value("Content-Range").value_or("");
        if (contentRangeStart(range) != existing_) {
            throw UnifiDriveError::badResponse("206 Content-Range '" + range +
                                               "' does not resume at " + std::to_string(existing_));
        }
        append = true;
    }
    const std::int64_t start = append ? existing_ : 0;
    if (const auto lengthText = head.headers.value("Content-Length")) {
        const auto length = parseDecimalInt64(*lengthText);
        if (!length || *length < 0) {
            throw UnifiDriveError::badResponse("invalid Content-Length '" + *lengthText + "'");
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
    writeAll(file_.get(), buffer_.data(), buffer_.size());
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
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

// ---- the client's download operation ----

namespace tarnwick::kit {

void UnifiDriveClient::download(const std::string& driveID, const std::string& path,
                                const std::filesystem::path& to, TransferProgress progress,
                                std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = "/proxy/drive/api/v2/drives/" +
                                    driveSegment(driveID, "drive id") + "/files/" +
                                    percentEncodePathTwice(path) + "/content";
    RangedDownload destination(to, requestPath, std::move(progress));
    Headers headers;
    if (auto range = destination.rangeHeader())
        headers.emplace_back("Range", std::move(*range));
    const Prepare hooks = [&destination](platform::HttpRequest& r) {
        r.onResponseHead = [&destination](const platform::HttpResponse& head) {
            destination.onHead(head);
        };
        r.onBodyBytes = [&destination](std::string_view bytes) { destination.onBytes(bytes); };
    };
    destination.finish(
        transfer("GET", requestPath, headers, hooks, std::chrono::seconds(60), stop));
}

}  // namespace tarnwick::kit
