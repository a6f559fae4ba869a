// The work done once when the application has started: the staging folder of an earlier run goes,
// file-manager domains of devices no longer saved are removed, and mounted devices are registered
// again once when the stored item-identifier scheme is older than this build's.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/transfers/FinderDomains.h"
#include "kit/ServerConnection.h"

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app::window {

class LaunchUpkeep {
public:
    static constexpr const char* schemeVersionKey = "fpItemSchemeVersion";
    static constexpr std::int64_t schemeVersion = 5;

    struct Options {
        // Deletes the staging folder with its contents; never fails.
        std::function<void()> removeDownloadTempRoot;
        // The saved devices; none when the keychain failed or its data does not decode.
        std::function<std::optional<std::vector<kit::ServerConnection>>()> serversForReconcile;
        std::shared_ptr<FinderDomains> domains;
        platform::Defaults* defaults = nullptr;
    };

    // The staging folder is removed at once; the domain upkeep runs on a worker, and `done` is
    // called on the GUI thread when it has ended, while `context` lives.
    static void start(QObject* context, Options options, std::function<void()> done = {});

    // The domain upkeep, one step after the other, blocking:
    //   1. saved = serversForReconcile()        none: stop (nothing removed, version kept)
    //   2. domains.reconcile(ids of saved)      drops domains of devices no longer saved
    //   3. version = defaults[key] (absent: 0)  above 4: stop
    //   4. for each saved device, in order:     mounted: remove (error ignored), then mount
    //                                           (error ignored); not mounted: left alone
    //   5. defaults[key] = 5                    also after failures and with no devices
    // Never throws; nothing is shown or logged.
    static void runDomainUpkeep(const Options& options);
};

}  // namespace tarnwick::app::window
