// The resumable upload and its three tus requests.
#include "kit/TusUpload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kit/CRC32.h"
#include "kit/DecimalInteger.h"
#include "kit/PathEncoding.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/Base64.h"
#include "platform/Cancelled.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::kit {

namespace {

constexpr std::size_t kHashBlock = 1024 * 1024;
constexpr int kMaxRetries = 5;

// Reads up to `length` bytes at `offset`, fewer only at the end of the file.
std::size_t readAt(int fd, char* into, std::size_t length, std::int64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, into + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            platform::throwErrno("read");
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw platform::Cancelled();
}

// A 204 that leaves the device's offset where it was (or sends it backwards, or past the end)
// would otherwise resend the same chunk for ever; it is handled as a failed try instead.
struct NoProgress {};

}  // namespace

void sleepCancellably(std::chrono::milliseconds pause, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) {
        throw platform::Cancelled();
    }
}

std::string normalizedDirectory(std::string_view directory) {
    const auto first = directory.find_first_not_of('/');
    if (first == std::string_view::npos)
        return "/";
    const auto last = directory.find_last_not_of('/');
    return "/" + std::string(directory.substr(first, last - first + 1)) + "/";
}

std::string uploadMetadata(std::string_view filename, std::string_view folder,
                           std::string_view taskID, std::string_view modifyTime,
                           std::string_view sharedDrive, std::string_view checksum) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"filename", filename},        {"dir", folder},
        {"task-id", taskID},           {"modify-time", modifyTime},
        {"shared-drive", sharedDrive}, {"checksum", checksum},
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty())
            out += ',';
        out += key;
        out += ' ';
        out += platform::base64Encode(value);
    }
    return out;
}

std::string internetDateTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

bool isRetryableUploadError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UnifiDriveError& e) {
        const auto* http = e.as<UnifiDriveError::Http>();
        return http && (http->status == 409 || http->status == 412 || http->status >= 500);
    } catch (const platform::HttpTransportError&) {
        return true;
    } catch (...) {
        return false;
    }
}

TusUpload::TusUpload(UnifiDriveClient& client, UploadRequest request, RetrySleeper sleeper)
    : client_(client), request_(std::move(request)), sleeper_(std::move(sleeper)) {
    if (!sleeper_)
        sleeper_ = sleepCancellably;
}

UploadResult TusUpload::run(std::stop_token stop) {
    // A chunk of no bytes would never move the offset and a negative one names no read at all;
    // refusing before anything is sent leaves nothing half made on the device.
    if (request_.chunkSize <= 0) {
        throw std::invalid_argument("upload chunk size must be positive, not " +
                                    std::to_string(request_.chunkSize));
    }
    const Drive drive = client_.resolveDrive(request_.driveName, stop);

    // One descriptor for the size, the time, the checksum and the bytes sent, so that they all
    // describe the same file even when the path is a symbolic link or is replaced meanwhile.
    platform::UniqueFd file(::open(request_.fileURL.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        platform::throwErrno("open");
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0)
        platform::throwErrno("fstat");
    const std::int64_t size = attributes.st_size;

    const std::string name =
        request_.filename ? *request_.filename : request_.fileURL.filename().string();
    const std::string folder = normalizedDirectory(request_.directory);

    if (request_.overwrite) {
        const std::string target = folder + name;
        if (client_.stat(drive.id, target, stop))
            client_.deleteItem(request_.driveName, target, stop);
    }

    const auto& progress = request_.progress;
    std::string checksum;
    std::int64_t progressBase = 0;
    std::int64_t progressTotal = std::max<std::int64_t>(1, size);
    if (request_.precomputedChecksum) {
        checksum = *request_.precomputedChecksum;
    } else {
        progressTotal *= 2;
        progressBase = size;
        // Only the bytes that will be announced and sent are hashed, so that a file growing
        // meanwhile still matches its own checksum.
        CRC32 crc;
        std::vector<char> block(kHashBlock);
        std::int64_t hashed = 0;
        while (hashed < size) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - hashed));
            const std::size_t got = readAt(file.get(), block.data(), want, hashed);
            if (got == 0)
                break;
            crc.update(block.data(), got);
            hashed += static_cast<std::int64_t>(got);
            if (progress)
                progress(hashed, progressTotal);
        }
        checksum = crc.hex();
    }

    const std::string metadata =
        uploadMetadata(name, folder, platform::randomUUIDString(),
                       internetDateTime(attributes.st_mtim.tv_sec), request_.driveName, checksum);
    const std::string uploadID = client_.tusCreate(size, metadata, stop);
    std::int64_t offset = client_.tusOffset(uploadID, stop);

    const auto startTime = std::chrono::steady_clock::now();
    int attempt = 0;
    while (offset < size) {
        throwIfStopped(stop);
        // The chunk is read while it is sent; a file that has shrunk meanwhile sends what is
        // left of it, and one that ends here goes to the check, as a read at its end would.
        struct stat now {};
        if (::fstat(file.get(), &now) != 0)
            platform::throwErrno("fstat");
        const std::int64_t got = std::min(
            {request_.chunkSize, size - offset, std::max<std::int64_t>(0, now.st_size - offset)});
        if (got == 0)
            break;

        std::exception_ptr failure;
        bool retryable = false;
        try {
            const std::int64_t newOffset =
                client_.tusPatchFromFile(uploadID, offset, file.get(), got, stop);
            if (newOffset <= offset || newOffset > size)
                throw NoProgress{};
            if (progress)
                progress(std::min(progressBase + newOffset, progressTotal), progressTotal);
            offset = newOffset;
            attempt = 0;
            continue;
        } catch (const platform::Cancelled&) {
            throw;
        } catch (const NoProgress&) {
            failure =
                std::make_exception_ptr(UnifiDriveError::badResponse("tus PATCH made no progress"));
            retryable = true;
        } catch (...) {
            failure = std::current_exception();
            retryable = isRetryableUploadError(failure);
        }
        throwIfStopped(stop);
        if (!retryable || attempt >= kMaxRetries)
            std::rethrow_exception(failure);
        sleeper_(std::chrono::milliseconds(1000) * (1 << attempt), stop);

        std::int64_t resume = offset;
        try {
            const std::int64_t reported = client_.tusOffset(uploadID, stop);
            if (reported > 0)
                resume = reported;
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            // The device's answer is only a hint; without it the failed chunk is sent again.
        }
        offset = resume;
        ++attempt;
    }

    const std::vector<DriveNode> nodes = client_.list(drive.id, folder, stop);
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const DriveNode& node) {
        return platform::canonicallyEquivalent(node.name, name);
    });
    if (found == nodes.end()) {
        throw UnifiDriveError::uploadRejected(
            "file absent after upload (checksum likely rejected)");
    }
    if (found->size != size) {
        throw UnifiDriveError::uploadRejected("size mismatch: server " +
                                              std::to_string(found->size) + " vs local " +
                                              std::to_string(size));
    }
    UploadResult result;
    result.fileID = uploadID;
    result.size = size;
    result.checksum = checksum;
    result.destination = request_.driveName + ":" + folder + name;
    result.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    return result;
}

}  // namespace tarnwick::kit

// ---- the client's upload operations ----

namespace tarnwick::kit {

namespace {

const std::string kFilesPath = "/proxy/drive/api/v1/files";
constexpr auto kShortTimeout = std::chrono::seconds(30);
constexpr auto kPatchTimeout = std::chrono::seconds(600);

// The upload id comes from the device's Location header and is put back into request paths, so
// it may only name one path segment there.
std::string uploadPath(const std::string& id) {
    if (id.empty() || id == "." || id == ".." ||
        id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw UnifiDriveError::badResponse("unusable tus upload id: " + id);
    }
    return kFilesPath + "/" + percentEncode(id);
}

}  // namespace

UploadResult UnifiDriveClient::upload(const std::filesystem::path& fileURL,
                                      const std::string& driveName, const std::string& directory,
                                      const std::optional<std::string>& filename, bool overwrite,
                                      std::int64_t chunkSize,
                                      const std::optional<std::string>& precomputedChecksum,
                                      TransferProgress progress, std::stop_token stop) {
    UploadRequest request{fileURL,   driveName, directory,           filename,
                          overwrite, chunkSize, precomputedChecksum, std::move(progress)};
    RetrySleeper sleeper;
    {
        std::lock_guard lock(mutex_);
        sleeper = retrySleeper_;
    }
    return TusUpload(*this, std::move(request), std::move(sleeper)).run(stop);
}

std::string UnifiDriveClient::tusCreate(std::int64_t length, const std::string& metadata,
                                        std::stop_token stop) {
    const auto response = request("POST", kFilesPath,
                                  {{"Tus-Resumable", "1.0.0"},
                                   {"Upload-Length", std::to_string(length)},
                                   {"Upload-Metadata", metadata},
                                   {"Content-Length", "0"}},
                                  std::nullopt, kShortTimeout, true, stop);
    const auto location = response.headers.value("Location");
    if (response.status != 201 || !location) {
        throw UnifiDriveError::http(response.status, kFilesPath,
                                    UnifiDriveError::bodyText(response.body));
    }
    std::string_view rest = *location;
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string id(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    if (id.empty())
        throw UnifiDriveError::badResponse("no file id in Location: " + *location);
    uploadPath(id);  // an id that could not name one path segment is refused here already
    return id;
}

std::int64_t UnifiDriveClient::tusOffset(const std::string& id, std::stop_token stop) {
    const auto response = request("HEAD", uploadPath(id), {{"Tus-Resumable", "1.0.0"}},
                                  std::nullopt, kShortTimeout, true, stop);
    if (response.status != 200 && response.status != 204)
        return 0;
    const auto offset = parseDecimalInt64(response.headers.value("Upload-Offset").value_or(""));
    if (!offset || *offset < 0) {
        throw UnifiDriveError::badResponse("invalid Upload-Offset header on tus HEAD");
    }
    return *offset;
}

std::int64_t UnifiDriveClient::tusPatch(const std::string& id, std::int64_t offset,
                                        std::string_view data, std::stop_token stop) {
    // The chunk is streamed from the caller's buffer rather than copied into the request; a
    // resend after a login starts it again from its first byte.
    const Prepare body = [data](platform::HttpRequest& r) {
        auto rest = std::make_shared<std::string_view>(data);
        r.bodyLength = static_cast<std::int64_t>(data.size());
        r.bodyReader = [rest](char* buffer, std::size_t max) {
            const std::size_t n = std::min(max, rest->size());
            std::memcpy(buffer, rest->data(), n);
            rest->remove_prefix(n);
            return n;
        };
    };
    return sendTusPatch(id, offset, static_cast<std::int64_t>(data.size()), body, stop);
}

std::int64_t UnifiDriveClient::tusPatchFromFile(const std::string& id, std::int64_t offset, int fd,
                                                std::int64_t length, std::stop_token stop) {
    // Read straight into the transport's own buffer as it sends, as a file upload by curl does;
    // a resend after a login reads the chunk again from its start.
    const Prepare body = [fd, offset, length](platform::HttpRequest& r) {
        auto sent = std::make_shared<std::int64_t>(0);
        r.bodyLength = length;
        r.bodyReader = [fd, offset, length, sent](char* buffer, std::size_t max) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(max), length - *sent));
            if (want == 0)
                return std::size_t{0};
            const std::size_t got = readAt(fd, buffer, want, offset + *sent);
            if (got == 0) {
                throw std::system_error(std::make_error_code(std::errc::io_error),
                                        "the file ended while it was being uploaded");
            }
            *sent += static_cast<std::int64_t>(got);
            return got;
        };
    };
    return sendTusPatch(id, offset, length, body, stop);
}

std::int64_t UnifiDriveClient::sendTusPatch(const std::string& id, std::int64_t offset,
                                            std::int64_t length, const Prepare& body,
                                            std::stop_token stop) {
    const std::string path = uploadPath(id);
    const auto response = request("PATCH", path,
                                  {{"Tus-Resumable", "1.0.0"},
                                   {"Upload-Offset", std::to_string(offset)},
                                   {"Content-Type", "application/offset+octet-stream"}},
                                  body, kPatchTimeout, true, stop);
    if (response.status != 204) {
        throw UnifiDriveError::http(response.status, path,
                                    UnifiDriveError::bodyText(response.body));
    }
    const auto reported = parseDecimalInt64(response.headers.value("Upload-Offset").value_or(""));
    return reported ? *reported : offset + length;
}

void UnifiDriveClient::setRetrySleeper(RetrySleeper sleeper) {
    std::lock_guard lock(mutex_);
    retrySleeper_ = std::move(sleeper);
}

}  // namespace tarnwick::kit
