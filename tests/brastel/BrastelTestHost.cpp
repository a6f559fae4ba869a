// brastel over folder extensions, for the mount tests: each domain is served from
// <--folder>/<domain identifier>, with the daemon's options (--request-timeout-ms, --cache-limit,
// --cache-reserve).
#include <string>

#include "brastel/Daemon.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "tests/support/FolderExtension.h"

int main(int argc, char** argv) {
    std::filesystem::path folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--folder") {
            folder = argv[i + 1];
        }
    }
    return tarnwick::brastel::runDaemon(
        [folder](const tarnwick::fileprovider::Domain& domain) {
            return std::make_shared<tarnwick::test::FolderExtension>(
                folder / domain.identifier,
                tarnwick::fileprovider::domainTemporaryDirectory(domain));
        },
        tarnwick::brastel::daemonOptionsFromArguments(argc, argv));
}
