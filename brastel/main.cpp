// The brastel executable: the file-provider host of this user's session, serving each registered
// domain through the Drive extension over the saved device of the same id.
#include <iostream>
#include <stdexcept>

#include "brastel/Daemon.h"
#include "extension/FileProviderExtension.h"
#include "kit/FPItemIDStore.h"

int main(int argc, char** argv) {
    tarnwick::brastel::DaemonOptions options;
    try {
        options = tarnwick::brastel::daemonOptionsFromArguments(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "brastel: " << e.what() << "\n";
        return 2;
    }
    // The extension's defaults are the process's own: the saved devices' ConnectionStore makes
    // the client. The identifiers' file is written by this process alone, its new identifiers
    // gathered into few writes, off the kernel's requests.
    tarnwick::kit::FPItemIDStore itemIDs({.file = tarnwick::kit::FPItemIDStore::defaultFileURL(),
                                          .gather = options.identifierGather});
    options.keepIdentifier = [&itemIDs](const std::string& identifier) {
        itemIDs.flush(identifier);
    };
    auto factory = [&itemIDs](const tarnwick::fileprovider::Domain& domain)
        -> std::shared_ptr<tarnwick::fileprovider::ReplicatedExtension> {
        return tarnwick::extension::FileProviderExtension::create(
            {.domain = domain, .itemIDs = &itemIDs});
    };
    const int status = tarnwick::brastel::runDaemon(factory, options);
    // SIGTERM or SIGINT: every mount has ended, so nothing changes the identifiers any more;
    // what is left of them is written now.
    itemIDs.flush();
    return status;
}
