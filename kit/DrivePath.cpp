// Parent and child paths on the device.
#include "kit/DrivePath.h"

namespace tarnwick::kit {

std::string DrivePath::parent(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return "/";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

std::string DrivePath::join(std::string_view folder, std::string_view name) {
    std::string out(folder == "/" ? std::string_view{} : folder);
    out += '/';
    out += name;
    return out;
}

}  // namespace tarnwick::kit
