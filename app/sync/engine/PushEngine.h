// The push engine: one run of a sync job from start to end, over a local, SMB or SFTP source,
// onto a folder of a device share, with the optional pruning of orphans. Plain C++; a run blocks
// its thread and stops at its check points once the run's stop token is requested.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/sftp/engine/SFTPCredentials.h"
#include "app/sftp/engine/SFTPSession.h"
#include "app/smb/engine/SMBClient.h"
#include "app/smb/engine/SMBCredentials.h"
#include "app/sync/engine/PushProfile.h"
#include "app/sync/engine/PushRun.h"
#include "kit/UnifiDriveClient.h"

namespace tarnwick::app {

class FinderDomains;
class SyncLog;

class PushEngine {
public:
    static constexpr std::int64_t uploadChunkSize = 33554432;

    struct Options {
        // A new Drive client for a saved device; none: the process's connection store.
        std::function<std::shared_ptr<kit::UnifiDriveClient>(const std::string& serverID)>
            makeClient;
        // The saved SMB share and SFTP server with their passwords; none: the process's stores.
        std::function<std::optional<SMBCredentials>(const std::string& id)> smbCredentials;
        std::function<std::optional<SFTPCredentials>(const std::string& id)> sftpCredentials;
        SMBClient::Options smb;
        SFTPSession::Options sftp;
        // Told which device folder a run changed; none: nobody is told.
        FinderDomains* finder = nullptr;
        SyncLog* log = nullptr;  // none: the shared log
        std::int64_t chunkSize = uploadChunkSize;
    };

    explicit PushEngine(Options options);

    // Runs the job and returns its result text: the counters' summary and the duration, or one of
    // the early failure texts ("Connection unavailable", "Could not reach '…': …", "Share '…' not
    // found"). Never throws.
    std::string push(const PushProfile& job, const PushRun& run) const;

private:
    Options options_;
};

}  // namespace tarnwick::app
