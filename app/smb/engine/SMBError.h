// The error of the SMB sources' own making.
#pragma once

#include <stdexcept>

namespace tarnwick::app {

class SMBError : public std::runtime_error {
public:
    enum class Kind { notConfigured };
    static SMBError notConfigured() {
        return SMBError(Kind::notConfigured, "This SMB share is no longer configured.");
    }
    Kind kind() const { return kind_; }

private:
    SMBError(Kind kind, const char* text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace tarnwick::app
