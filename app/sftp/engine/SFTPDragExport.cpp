// Export of one SFTP file for a drop: its own session, its own staging folder, a size check.
#include "app/sftp/engine/SFTPDragExport.h"

#include <stdexcept>

#include "app/sftp/engine/SFTPSourceError.h"
#include "app/staging/DownloadStaging.h"
#include "platform/PathComponent.h"

namespace tarnwick::app {

std::filesystem::path exportFile(const SFTPDragItem& item, const SFTPExportContext& context,
                                 std::stop_token stop) {
    const SFTPConnectionStore& store =
        context.store != nullptr ? *context.store : SFTPConnectionStore::shared();
    const auto credentials = store.credentials(item.serverID);
    if (!credentials) {
        throw SFTPSourceError::notConfigured();
    }
    if (!platform::isSingleComponent(item.name)) {
        throw std::invalid_argument("the file name \"" + item.name +
                                    "\" cannot be used for a local copy");
    }
    // The session closes itself on every way out of this function.
    const auto session = SFTPSession::connect(*credentials, context.session);
    return stageTempCopy(item.name, [&](const std::filesystem::path& local) {
        const std::uint64_t written =
            session->download(item.remotePath, local, {}, context.progress, stop);
        const std::uint64_t expected = item.size > 0 ? static_cast<std::uint64_t>(item.size) : 0;
        session->close();
        if (written != expected) {
            throw SFTPSourceError::incompleteRead(written, expected);
        }
    });
}

}  // namespace tarnwick::app
