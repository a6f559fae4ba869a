// One item on the device as the file provider names it: drive id, drive name and path.
#pragma once

#include <string>

namespace tarnwick::kit {

struct FPItemLocation {
    std::string driveID;
    std::string driveName;
    std::string path;  // "/" for the top of the drive, else "/a/b" without a trailing "/"

    friend bool operator==(const FPItemLocation&, const FPItemLocation&) = default;
};

}  // namespace tarnwick::kit
