// The two OpenSSL libraries, each loaded once.
#include "platform/OpenSSLLibrary.h"

namespace tarnwick::platform {

const Libcrypto& libcrypto() {
    static const Libcrypto loaded;
    return loaded;
}

const Libssl& libssl() {
    static const Libssl loaded;
    return loaded;
}

}  // namespace tarnwick::platform
