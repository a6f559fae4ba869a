// The constant texts on which the application and the Brastel daemon must agree, beside the
// identifiers of platform/Identity.h.
#pragma once

#include <string_view>

namespace tarnwick::kit {

struct SharedConfig {
    SharedConfig() = delete;

    // The root item's name of a mounted device, and the fallback name of a migrated device.
    static constexpr std::string_view domainDisplayName = "UNAS";
};

}  // namespace tarnwick::kit
