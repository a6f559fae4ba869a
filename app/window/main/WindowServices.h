// What every main window reaches beyond its own browsing model: the saved devices, the
// file-manager domains and the sync jobs. One set for the whole application.
#pragma once

#include <memory>

#include "app/sync/ProfileStore.h"
#include "app/transfers/FinderDomains.h"
#include "app/window/main/editors/DeviceDirectory.h"

namespace tarnwick::app::window {

struct WindowServices {
    std::shared_ptr<DeviceDirectory> devices;
    std::shared_ptr<FinderDomains> domains;
    // The application's one job store; none: no sync window.
    std::shared_ptr<ProfileStore> profiles;
};

}  // namespace tarnwick::app::window
