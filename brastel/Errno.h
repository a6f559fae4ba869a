// The errno value a kernel request answers for an error of the extension.
#pragma once

#include <cerrno>

#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::brastel {

// cannotSynchronize gives EXDEV so that mv falls back to copying; an error of no known case is
// an I/O failure.
inline int errnoOf(const fileprovider::FileProviderError& error) {
    using fileprovider::FileProviderError;
    if (error.domain == fileprovider::posixErrorDomain && error.code > 0) {
        return static_cast<int>(error.code);
    }
    if (error == FileProviderError::userCancelled()) {
        return EINTR;
    }
    if (error == FileProviderError::featureUnsupported()) {
        return ENOTSUP;
    }
    if (error.domain != fileprovider::fileProviderErrorDomain) {
        return EIO;
    }
    switch (error.code) {
        case -1000:
            return EACCES;
        case -1001:
            return EEXIST;
        case -1004:
            return EIO;
        case -1005:
            return ENOENT;
        case -2005:
            return EXDEV;
        default:
            return EIO;
    }
}

}  // namespace tarnwick::brastel
