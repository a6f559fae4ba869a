// What every main window reaches beyond its own browsing model: the saved devices, the
// file-manager domains and the sync jobs. One set for the whole application.
#pragma once

#include <memory>
#include <optional>

#include "app/sync/ProfileStore.h"
#include "app/transfers/FinderDomains.h"
#include "app/window/DeviceDirectory.h"
#include "app/window/UpdateController.h"

namespace tarnwick::app::window {

struct WindowServices {
    std::shared_ptr<DeviceDirectory> devices;
    std::shared_ptr<FinderDomains> domains;
    // The update checker's settings; none: what this build was configured with.
    std::optional<UpdateController::Options> updates;
    // The application's one job store; none: no sync window.
    std::shared_ptr<ProfileStore> profiles;
};

}  // namespace tarnwick::app::window
