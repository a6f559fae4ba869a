// brastel over folder extensions, for the mount tests: each domain is served from
// <--folder>/<domain identifier>, with the request time-out of --request-timeout-ms.
#include <chrono>
#include <cstdlib>
#include <string>

#include "brastel/Daemon.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "tests/support/FolderExtension.h"

int main(int argc, char** argv) {
    std::filesystem::path folder;
    tarnwick::brastel::DaemonOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--folder") {
            folder = argv[i + 1];
        } else if (option == "--request-timeout-ms") {
            options.requestTimeout = std::chrono::milliseconds(std::atol(argv[i + 1]));
        } else if (option == "--cache-limit") {
            options.cacheLimitBytes = std::atoll(argv[i + 1]);
        }
    }
    return tarnwick::brastel::runDaemon(
        [folder](const tarnwick::fileprovider::Domain& domain) {
            return std::make_shared<tarnwick::test::FolderExtension>(
                folder / domain.identifier,
                tarnwick::fileprovider::domainTemporaryDirectory(domain));
        },
        options);
}
