// The constant texts on which the application and the Brastel daemon must agree.
#pragma once

#include <string_view>

namespace tarnwick::kit {

struct SharedConfig {
    SharedConfig() = delete;

    // Names the shared data folder under $XDG_DATA_HOME that both processes use.
    static constexpr std::string_view appGroup = "group.com.korvel.Tarnwick";
    // Kept for the saved-devices item; on this platform both processes run as one user, so it
    // only names the group and does not gate access.
    static constexpr std::string_view keychainAccessGroup = "QM4KD7RX2W.com.korvel.Tarnwick";
    // The root item's name of a mounted device, and the fallback name of a migrated device.
    static constexpr std::string_view domainDisplayName = "UNAS";
};

}  // namespace tarnwick::kit
