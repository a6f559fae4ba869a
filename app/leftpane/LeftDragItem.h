// What a left-pane row yields when it is dragged: a local file or folder, or one file of an SMB
// share or an SFTP server. It has no coded form of its own; each case travels as its own payload.
#pragma once

#include <QUrl>
#include <variant>

#include "app/leftpane/SFTPDragItem.h"
#include "app/leftpane/SMBDragItem.h"

namespace tarnwick::app {

// Alternatives in the order url, smb, sftp. The url alternative is a local file URL.
using LeftDragItem = std::variant<QUrl, SMBDragItem, SFTPDragItem>;

}  // namespace tarnwick::app
