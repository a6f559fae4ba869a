// What every main window reaches beyond its own browsing model: the saved devices and the
// file-manager domains. One set for the whole application.
#pragma once

#include <memory>
#include <optional>

#include "app/transfers/FinderDomains.h"
#include "app/window/DeviceDirectory.h"
#include "app/window/UpdateController.h"

namespace tarnwick::app::window {

struct WindowServices {
    std::shared_ptr<DeviceDirectory> devices;
    std::shared_ptr<FinderDomains> domains;
    // The update checker's settings; none: what this build was configured with.
    std::optional<UpdateController::Options> updates;
};

}  // namespace tarnwick::app::window
