// The brastel executable: the file-provider host of this user's session.
#include "brastel/Daemon.h"
#include "platform/fileprovider/FileProviderError.h"

int main() {
    // The Drive extension joins here once it is built; until then no domain can be mounted.
    auto factory = [](const tarnwick::fileprovider::Domain&)
        -> std::shared_ptr<tarnwick::fileprovider::ReplicatedExtension> {
        throw tarnwick::fileprovider::FileProviderException(
            tarnwick::fileprovider::FileProviderError::featureUnsupported());
    };
    return tarnwick::brastel::runDaemon(factory, {});
}
