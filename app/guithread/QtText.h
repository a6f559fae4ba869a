// Text passing from the engines, which speak UTF-8 std::string, to the Qt views and models.
#pragma once

#include <QString>
#include <string>

namespace tarnwick::app {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace tarnwick::app
