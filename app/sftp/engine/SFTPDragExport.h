// The file behind a dragged SFTP row: fetched over a connection of its own into a fresh staging
// folder when a drop target asks for it. Plain C++; runs on a worker.
#pragma once

#include <filesystem>
#include <stop_token>

#include "app/leftpane/SFTPDragItem.h"
#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/sftp/engine/SFTPSession.h"

namespace tarnwick::app {

struct SFTPExportContext {
    // The saved servers; none means SFTPConnectionStore::shared().
    const SFTPConnectionStore* store = nullptr;
    SFTPSession::Options session;
    // The bytes written so far, after each chunk; none for no reports.
    SFTPSession::ProgressCallback progress;
};

// Connects, downloads remotePath into a staged copy (stageTempCopy) and closes again, on every
// path. Throws SFTPSourceError::notConfigured for a server no longer saved (without connecting),
// SFTPSourceError::incompleteRead when the bytes fetched differ from the listed size,
// std::invalid_argument for a name that is not one path component,
// and the session's and the file system's errors as they come. A fetch that fails or is cancelled
// leaves no copy: its staging folder goes with what was written.
std::filesystem::path exportFile(const SFTPDragItem& item, const SFTPExportContext& context = {},
                                 std::stop_token stop = {});

}  // namespace tarnwick::app
