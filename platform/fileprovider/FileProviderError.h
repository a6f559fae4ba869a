// The errors requests and enumerations answer with: a domain and a code, and nothing else, so
// that no text of a device's answer ever travels with them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarnwick::fileprovider {

inline constexpr std::string_view fileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";
// Local file errors passed through unchanged: the code is the errno value.
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";

struct FileProviderError {
    std::string domain;
    long code = 0;

    friend bool operator==(const FileProviderError&, const FileProviderError&) = default;

    static FileProviderError make(long code) {
        return {std::string(fileProviderErrorDomain), code};
    }
    static FileProviderError notAuthenticated() { return make(-1000); }
    static FileProviderError filenameCollision() { return make(-1001); }
    static FileProviderError syncAnchorExpired() { return make(-1002); }
    static FileProviderError serverUnreachable() { return make(-1004); }
    static FileProviderError noSuchItem() { return make(-1005); }
    static FileProviderError cannotSynchronize() { return make(-2005); }
    static FileProviderError userCancelled() { return {std::string(cocoaErrorDomain), 3072}; }
    static FileProviderError featureUnsupported() { return {std::string(cocoaErrorDomain), 3328}; }
    static FileProviderError posix(int errnoValue) {
        return {std::string(posixErrorDomain), errnoValue};
    }

    bool isFileProvider(long c) const { return domain == fileProviderErrorDomain && code == c; }

    // "NSFileProviderErrorDomain -1005", for log lines and test failures.
    std::string describe() const { return domain + " " + std::to_string(code); }
};

// The same error thrown, for the calls that answer synchronously (the manager, enumerator
// creation).
class FileProviderException : public std::exception {
public:
    explicit FileProviderException(FileProviderError error)
        : error_(std::move(error)), text_(error_.describe()) {}
    const FileProviderError& error() const { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    FileProviderError error_;
    std::string text_;
};

}  // namespace tarnwick::fileprovider
