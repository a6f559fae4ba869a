// The resumable upload: one run of the protocol over the calls of an upload device.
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
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kit/CRC32.h"
#include "kit/FileCRC32.h"
#include "kit/UnifiDriveError.h"
#include "platform/Base64.h"
#include "platform/Cancelled.h"
#include "platform/FileIO.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::kit {

namespace {

constexpr int kMaxRetries = 5;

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
    } catch (const platform::HttpTransportError& e) {
        return !e.certificateChanged();
    } catch (...) {
        return false;
    }
}

TusUpload::TusUpload(UploadDevice& device, UploadRequest request, RetrySleeper sleeper)
    : device_(device), request_(std::move(request)), sleeper_(std::move(sleeper)) {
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
    // One descriptor for the size, the time, the checksum and the bytes sent, so that they all
    // describe the same file even when the path is a symbolic link or is replaced meanwhile. It
    // is opened without blocking, so that a named pipe cannot hold the upload, and only a
    // regular file goes on: anything else is refused before a request could change the device.
    platform::UniqueFd file(::open(request_.fileURL.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        platform::throwErrno("open");
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0)
        platform::throwErrno("fstat");
    if (!S_ISREG(attributes.st_mode)) {
        throw std::system_error(
            std::make_error_code(S_ISDIR(attributes.st_mode) ? std::errc::is_a_directory
                                                             : std::errc::invalid_argument),
            "not a regular file: " + request_.fileURL.string());
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        platform::throwErrno("fcntl");
    const std::int64_t size = attributes.st_size;

    const std::string name =
        request_.filename ? *request_.filename : request_.fileURL.filename().string();
    const std::string folder = normalizedDirectory(request_.directory);
    const Drive drive = device_.resolveDrive(request_.driveName, stop);

    if (request_.overwrite) {
        const std::string target = folder + name;
        if (device_.stat(drive.id, target, stop))
            device_.deleteItem(request_.driveName, target, stop);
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
        const FileCRC32 crc = fileChecksum(file.get(), size,
                                           {.progress =
                                                [&](std::int64_t hashed) {
                                                    if (progress)
                                                        progress(hashed, progressTotal);
                                                }},
                                           stop);
        checksum = CRC32::hex(crc.value);
    }

    const std::string metadata =
        uploadMetadata(name, folder, platform::randomUUIDString(),
                       internetDateTime(attributes.st_mtim.tv_sec), request_.driveName, checksum);
    const std::string uploadID = device_.tusCreate(size, metadata, stop);
    std::int64_t offset = device_.tusOffset(uploadID, stop);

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
                device_.tusPatchFromFile(uploadID, offset, file.get(), got, stop);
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
            const std::int64_t reported = device_.tusOffset(uploadID, stop);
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

    const std::vector<DriveNode> nodes = device_.list(drive.id, folder, stop);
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
