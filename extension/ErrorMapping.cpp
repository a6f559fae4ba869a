// Failures of the client, of the transport and of local files as the host's errors.
#include "extension/ErrorMapping.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "kit/JsonStrict.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;

namespace {

// Whether an answer's status refuses the request itself, so that sending it again gets the same
// answer: a 4xx other than those a later try may pass (an expired login, a time-out, too many
// requests).
bool isRefusal(std::int64_t status) {
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

FileProviderError mapDriveError(const kit::UnifiDriveError& e) {
    using E = kit::UnifiDriveError;
    if (e.is<E::LoginFailed>() || e.is<E::MissingCSRF>()) {
        return FileProviderError::notAuthenticated();
    }
    if (const auto* http = e.as<E::Http>()) {
        if (http->status == 409) {
            return FileProviderError::filenameCollision();
        }
        if (http->status == 404) {
            return FileProviderError::noSuchItem();
        }
        if (isRefusal(http->status)) {
            return FileProviderError::posix(EIO);
        }
        return FileProviderError::serverUnreachable();
    }
    if (e.is<E::DriveNotFound>()) {
        return FileProviderError::noSuchItem();
    }
    return FileProviderError::serverUnreachable();  // badResponse, uploadRejected
}

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "extension.errors");
    return logger;
}

// The failures a person can act on get a line of their own that says what happened and what to
// do: the host answers them as any other error of the device.
void tellWhatToDo(const platform::HttpTransportError& e) {
    if (e.tooLarge()) {
        log().error(std::string(e.what()) + "; the request failed");
    } else if (e.certificateChanged()) {
        log().error("the device's certificate changed; open Tarnwick to trust it again");
    }
}

const char* caseName(const kit::UnifiDriveError& e) {
    using E = kit::UnifiDriveError;
    switch (e.value().index()) {
        case 0:
            return "loginFailed";
        case 1:
            return "http";
        case 2:
            return "badResponse";
        case 3:
            return "driveNotFound";
        case 4:
            return "uploadRejected";
        default:
            return "missingCSRF";
    }
    static_assert(std::variant_size_v<E::Case> == 6);
}

}  // namespace

FileProviderError mapToFileProviderError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::Cancelled&) {
        return FileProviderError::userCancelled();
    } catch (const fileprovider::FileProviderException& e) {
        return e.error();
    } catch (const platform::HttpTransportError& e) {
        tellWhatToDo(e);
        return FileProviderError::serverUnreachable();
    } catch (const kit::UnifiDriveError& e) {
        return mapDriveError(e);
    } catch (const kit::DecodingError&) {
        return FileProviderError::serverUnreachable();  // an answer that does not decode
    } catch (const std::system_error& e) {
        return FileProviderError::posix(e.code().value());
    } catch (...) {
        return FileProviderError::posix(EIO);
    }
}

std::string describeForLog(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::Cancelled&) {
        return "cancelled";
    } catch (const fileprovider::FileProviderException& e) {
        return e.error().describe();
    } catch (const platform::HttpTransportError& e) {
        if (e.tooLarge()) {
            return "transport: the answer is too large";
        }
        if (e.certificateChanged()) {
            return "transport: certificate changed";
        }
        return e.timedOut() ? "transport: timed out"
                            : "transport: curl error " + std::to_string(e.curlCode());
    } catch (const kit::UnifiDriveError& e) {
        std::string text = caseName(e);
        if (auto status = e.status()) {
            text += " " + std::to_string(*status);
        }
        return text;
    } catch (const kit::DecodingError&) {
        return "answer does not decode";
    } catch (const std::system_error& e) {
        return "local file error " + std::to_string(e.code().value());
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tarnwick::extension
