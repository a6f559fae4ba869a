// The brastel executable: the file-provider host of this user's session, serving each registered
// domain through the Drive extension over the saved device of the same id.
#include <iostream>
#include <stdexcept>

#include "brastel/Daemon.h"
#include "extension/FileProviderExtension.h"

int main(int argc, char** argv) {
    tarnwick::brastel::DaemonOptions options;
    try {
        options = tarnwick::brastel::daemonOptionsFromArguments(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "brastel: " << e.what() << "\n";
        return 2;
    }
    // The extension's defaults are the process's own: the saved devices' ConnectionStore makes
    // the client, and FPItemIDStore::shared() (written by this process alone) keeps the
    // identifiers.
    auto factory = [](const tarnwick::fileprovider::Domain& domain)
        -> std::shared_ptr<tarnwick::fileprovider::ReplicatedExtension> {
        return tarnwick::extension::FileProviderExtension::create({.domain = domain});
    };
    return tarnwick::brastel::runDaemon(factory, options);
}
