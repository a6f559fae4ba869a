// The start-up upkeep of the staging folder and the file-manager domains.
#include "app/window/shell/LaunchUpkeep.h"

#include <set>
#include <string>

#include "app/guithread/Tasks.h"
#include "platform/Defaults.h"

namespace tarnwick::app::window {

// Runs the temporary folder's removal on the calling thread, then hands the domain work to a
// worker and calls done whether that work succeeds or fails. The worker reconciles the domains
// with the saved servers and, depending on the stored scheme version, remounts those that are
// mounted. Each step catches its own exceptions, so one failing domain does not stop the rest.
void LaunchUpkeep::start(QObject* context, Options options, std::function<void()> done) {
    if (options.removeDownloadTempRoot) {
        options.removeDownloadTempRoot();
    }
    auto finish = [done] {
        if (done) {
            done();
        }
    };
    runTask(
        context, [options = std::move(options)](std::stop_token) { runDomainUpkeep(options); },
        finish, [finish](std::exception_ptr) { finish(); });
}

void LaunchUpkeep::runDomainUpkeep(const Options& options) {
    std::optional<std::vector<kit::ServerConnection>> saved;
    try {
        saved = options.serversForReconcile();
    } catch (...) {
        saved.reset();
    }
    // A missing list is not an empty one: an empty list goes on and reconciles with no ids, while
    // a failed load must leave the domains untouched.
    if (!saved) {
        return;
    }
    std::set<std::string> ids;
    for (const auto& server : *saved) {
        ids.insert(server.id);
    }
    try {
        options.domains->reconcile(ids);
    } catch (...) {
        // reconcile reports nothing to its caller; the steps below run all the same.
    }

    std::int64_t version = 0;
    try {
        // An absent or unreadable version counts as 0, which leads to remounting.
        version = options.defaults->getInteger(schemeVersionKey).value_or(0);
    } catch (...) {
        version = 0;
    }
    if (version > 4) {
        return;
    }
    for (const auto& server : *saved) {
        bool mounted = false;
        try {
            mounted = options.domains->isMounted(server.id);
        } catch (...) {
            mounted = false;
        }
        // Domains that are not mounted, or whose state cannot be read, are left as they are.
        if (!mounted) {
            continue;
        }
        try {
            options.domains->remove(server.id);
        } catch (...) {
        }
        try {
            options.domains->mount(server);
        } catch (...) {
        }
    }
    try {
        options.defaults->setInteger(schemeVersionKey, schemeVersion);
    } catch (...) {
        // Tried again at the next launch.
    }
}

}  // namespace tarnwick::app::window
