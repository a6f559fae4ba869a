// Export of one SMB file for a drop: its own client, its own staging folder.
#include "app/smb/engine/SMBDragExport.h"

#include <stdexcept>

#include "app/smb/engine/SMBError.h"
#include "app/staging/DownloadStaging.h"
#include "platform/PathComponent.h"

namespace tarnwick::app {

std::filesystem::path exportFile(const SMBDragItem& item, const SMBExportContext& context,
                                 std::stop_token stop) {
    const SMBConnectionStore& store =
        context.store != nullptr ? *context.store : SMBConnectionStore::shared();
    const auto credentials = store.credentials(item.shareID);
    if (!credentials) {
        throw SMBError::notConfigured();
    }
    if (!platform::isSingleComponent(item.name, platform::Separators::slashAndBackslash)) {
        throw std::invalid_argument("the file name \"" + item.name +
                                    "\" cannot be used for a local copy");
    }
    // The client disconnects and logs off on every way out of this function.
    SMBClient client(credentials->host, credentials->port, context.client);
    client.login(credentials->username, credentials->password, loginDomain(credentials->domain));
    client.connectShare(credentials->shareName);
    return stageTempCopy(item.name, [&](const std::filesystem::path& local) {
        client.download(item.remotePath, local, context.progress, stop);
        client.disconnect();
        client.logoff();
    });
}

}  // namespace tarnwick::app
