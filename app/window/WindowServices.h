// What every main window reaches beyond its own browsing model: the saved devices and the
// file-manager domains. One set for the whole application.
#pragma once

#include <memory>

#include "app/transfers/FinderDomains.h"
#include "app/window/DeviceDirectory.h"

namespace tarnwick::app::window {

struct WindowServices {
    std::shared_ptr<DeviceDirectory> devices;
    std::shared_ptr<FinderDomains> domains;
};

}  // namespace tarnwick::app::window
