// Text passing from the engines, which speak UTF-8 std::string, to the Qt views and models.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace tarnwick::app {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The message of a failure: its what() text, "unknown error" for anything not a std::exception.
inline QString messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace tarnwick::app
