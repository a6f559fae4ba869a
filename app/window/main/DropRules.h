// Drag payloads between the panes and with other applications, and the decisions on drops, kept
// apart from the widgets so that each rule is testable without a window. Drops are taken only as
// a copy; a drop that would queue nothing is refused; a name from any payload must be one path
// component before it becomes part of a path.
#pragma once

#include <QMimeData>
#include <QString>
#include <QUrl>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/leftpane/LeftDragItem.h"
#include "app/leftpane/SFTPDragItem.h"
#include "app/leftpane/SMBDragItem.h"
#include "app/transfers/RemoteFileDrag.h"
#include "app/transfers/TransferQueue.h"
#include "app/window/main/StagedFileDrag.h"

namespace tarnwick::app::window {

// The private MIME types of the SFTP and SMB rows; their data is one JSON object each.
inline constexpr const char* sftpFileMimeType = "application/x-tarnwick-sftp-file+json";
inline constexpr const char* smbFileMimeType = "application/x-tarnwick-smb-file+json";

// {"serverID","remotePath","name","size"} and {"shareID","remotePath","name"}: every member
// required and of its JSON type (size a non-negative integer); other members are ignored.
std::string toJSON(const SFTPDragItem& item);
std::string toJSON(const SMBDragItem& item);
std::optional<SFTPDragItem> sftpDragItemFromJSON(std::string_view json);
std::optional<SMBDragItem> smbDragItemFromJSON(std::string_view json);

// What a dragged row carries. A local file or folder travels as text/uri-list, which other
// applications read too. An SFTP or SMB row travels under its private type, which this
// application's panes read, and as the text/uri-list of a staged copy that is fetched, as a row
// of `queue`, only when another application asks for it (StagedFileDrag). Device files travel
// only under their private type, so only this application takes them.
QMimeData* dragData(const LeftDragItem& item, TransferQueue& queue,
                    StagedFileDrag::Options options = {});
QMimeData* dragData(const RemoteFileDrag& file);

// The fetch behind a dragged SFTP or SMB row: its own connection, a fresh staging folder, the
// bytes fetched reported as they come.
TransferQueue::DropFetch dropFetch(const SFTPDragItem& item);
TransferQueue::DropFetch dropFetch(const SMBDragItem& item);

// A drop's payloads as decoded; anything that does not decode is left out. The text/uri-list
// beside an SFTP or SMB row's own type is that row's staged copy, which only other applications
// ask for: it is not read, so no drop on this application's panes fetches the file.
struct DropPayload {
    std::vector<QUrl> localFiles;  // file URLs, cleaned of a trailing "/"
    std::vector<RemoteFileDrag> deviceFiles;
    std::vector<SFTPDragItem> sftpFiles;
    std::vector<SMBDragItem> smbFiles;
};
DropPayload readDrop(const QMimeData& data);

// Device files dropped on the left pane: downloaded into the local folder shown.
struct DownloadDropContext {
    bool showsLocalFolder = false;  // the left pane shows This Computer
    bool hasClient = false;         // the window is connected to a device
};
struct DownloadDrop {
    bool accepted = false;
    std::vector<RemoteFileDrag> files;  // what to download, in drop order
};
// Hovering: whether such a drop could be taken at all.
bool mayDropOnLeftPane(const QMimeData& data, const DownloadDropContext& context);
DownloadDrop planDownloadDrop(const DropPayload& payload, const DownloadDropContext& context);

// Local files, SFTP and SMB rows dropped on the device pane: uploaded into the folder shown.
struct UploadDropContext {
    bool hasClient = false;
    bool hasSelectedDrive = false;  // a share is open
};
struct UploadDrop {
    bool accepted = false;
    std::vector<QUrl> localFiles;
    std::vector<SFTPDragItem> sftpFiles;
    std::vector<SMBDragItem> smbFiles;
};
bool mayDropOnDevicePane(const QMimeData& data, const UploadDropContext& context);
UploadDrop planUploadDrop(const DropPayload& payload, const UploadDropContext& context);

}  // namespace tarnwick::app::window
