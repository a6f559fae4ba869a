// The file behind a dragged SMB row: fetched over a client of its own into a fresh staging folder
// when a drop target asks for it. Plain C++; runs on a worker.
#pragma once

#include <filesystem>
#include <stop_token>

#include "app/leftpane/SMBDragItem.h"
#include "app/smb/engine/SMBClient.h"
#include "app/smb/engine/SMBConnectionStore.h"

namespace tarnwick::app {

struct SMBExportContext {
    // The saved shares; none means SMBConnectionStore::shared().
    const SMBConnectionStore* store = nullptr;
    SMBClient::Options client;
    // The bytes written so far, after each chunk; none for no reports.
    SMBClient::ProgressCallback progress;
};

// Logs in, connects the share, downloads remotePath into a staged copy (stageTempCopy),
// disconnects and logs off, on every path. Throws SMBError (not configured) for a share no longer
// saved (without connecting), std::invalid_argument for a name that is not one path component,
// and the client's and the file system's errors as they come. A fetch that fails or is cancelled
// leaves no copy: its staging folder goes with what was written.
std::filesystem::path exportFile(const SMBDragItem& item, const SMBExportContext& context = {},
                                 std::stop_token stop = {});

}  // namespace tarnwick::app
