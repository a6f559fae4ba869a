// Errors of the SFTP sources' own making (the session passes the client's errors on unchanged).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwick::app {

class SFTPSourceError : public std::runtime_error {
public:
    enum class Kind { incompleteRead, notConfigured };

    static SFTPSourceError incompleteRead(std::uint64_t got, std::uint64_t expected) {
        return SFTPSourceError(Kind::incompleteRead,
                               "incomplete read from SFTP (" + std::to_string(got) + " of " +
                                   std::to_string(expected) + " bytes)",
                               got, expected);
    }
    static SFTPSourceError notConfigured() {
        return SFTPSourceError(Kind::notConfigured, "This SFTP server is no longer configured.", 0,
                               0);
    }

    Kind kind() const { return kind_; }
    std::uint64_t got() const { return got_; }
    std::uint64_t expected() const { return expected_; }

private:
    SFTPSourceError(Kind kind, const std::string& text, std::uint64_t got, std::uint64_t expected)
        : std::runtime_error(text), kind_(kind), got_(got), expected_(expected) {}

    Kind kind_;
    std::uint64_t got_;
    std::uint64_t expected_;
};

}  // namespace tarnwick::app
