// Coding of the SFTP and SMB drag items, reading a drop, and the two drop plans.
#include "app/window/main/DropRules.h"

#include "app/guithread/LocalPath.h"
#include "app/sftp/engine/SFTPDragExport.h"
#include "app/smb/engine/SMBDragExport.h"
#include "kit/JsonStrict.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {
namespace json = kit::json;

// Turns dragged rows into MIME data and dropped MIME data into a list of files to transfer. On the
// way out, dragData() writes a row's JSON under its private type and, for SFTP and SMB rows,
// attaches the fetch made by dropFetch(). On the way in, readDrop() decodes what it can into a
// DropPayload, and a plan function filters that by name and sets accepted. The mayDrop functions
// look only at formats and context while the pointer hovers, so a plan can still refuse a drop
// they allowed.
std::string toJSON(const SFTPDragItem& item) {
    return json::Json{{"serverID", item.serverID},
                      {"remotePath", item.remotePath},
                      {"name", item.name},
                      {"size", item.size}}
        .dump();
}

std::string toJSON(const SMBDragItem& item) {
    return json::Json{
        {"shareID", item.shareID}, {"remotePath", item.remotePath}, {"name", item.name}}
        .dump();
}

// Gives nothing when the text does not parse or a member is absent or of the wrong type: each of
// these surfaces as a DecodingError, so the caller needs just one test.
std::optional<SFTPDragItem> sftpDragItemFromJSON(std::string_view text) {
    try {
        const json::Json value = json::parse(text);
        SFTPDragItem item{json::required<std::string>(value, "serverID"),
                          json::required<std::string>(value, "remotePath"),
                          json::required<std::string>(value, "name"),
                          json::required<std::int64_t>(value, "size")};
        // A size of 0 is an empty file and passes; -1 is an integer too, so the decoding alone
        // would let it through.
        if (item.size < 0) {
            return std::nullopt;
        }
        return item;
    } catch (const kit::DecodingError&) {
        return std::nullopt;
    }
}

std::optional<SMBDragItem> smbDragItemFromJSON(std::string_view text) {
    try {
        const json::Json value = json::parse(text);
        return SMBDragItem{json::required<std::string>(value, "shareID"),
                           json::required<std::string>(value, "remotePath"),
                           json::required<std::string>(value, "name")};
    } catch (const kit::DecodingError&) {
        return std::nullopt;
    }
}

// Each call makes a new object for the caller to hand on; QDrag takes ownership of it in
// setMimeData().
QMimeData* dragData(const LeftDragItem& item, TransferQueue& queue,
                    StagedFileDrag::Options options) {
    if (const auto* smb = std::get_if<SMBDragItem>(&item)) {
        return new StagedFileDrag(smbFileMimeType, QByteArray::fromStdString(toJSON(*smb)),
                                  dropFetch(*smb), queue, options);
    }
    if (const auto* sftp = std::get_if<SFTPDragItem>(&item)) {
        return new StagedFileDrag(sftpFileMimeType, QByteArray::fromStdString(toJSON(*sftp)),
                                  dropFetch(*sftp), queue, options);
    }
    // The result is not null even if the item is none of the three kinds handled here: it is then
    // a QMimeData without formats.
    auto* data = new QMimeData;
    if (const auto* url = std::get_if<QUrl>(&item)) {
        data->setUrls({*url});
    }
    return data;
}

TransferQueue::DropFetch dropFetch(const SFTPDragItem& item) {
    // The item is captured by value because the fetch may run long after the dragged row is gone.
    // The inner callback only borrows progress and total, which live until exportFile() returns.
    return {QString::fromStdString(item.name),
            [item](std::stop_token stop, const ProgressReport& progress) {
                // The total is the size carried in the drag item, not one measured during the
                // fetch: 512 bytes of a 2048-byte item are reported as (512, 2048).
                const std::int64_t total = item.size;
                return exportFile(item,
                                  {.progress =
                                       [&](std::uint64_t written) {
                                           progress(static_cast<std::int64_t>(written), total);
                                       }},
                                  stop);
            }};
}

TransferQueue::DropFetch dropFetch(const SMBDragItem& item) {
    return {QString::fromStdString(item.name),
            [item](std::stop_token stop, const ProgressReport& progress) {
                return exportFile(item,
                                  {.progress =
                                       [&](std::uint64_t written) {
                                           // An SMB item carries no size, so the total is passed
                                           // as 0: after 512 bytes the report is (512, 0).
                                           progress(static_cast<std::int64_t>(written), 0);
                                       }},
                                  stop);
            }};
}

QMimeData* dragData(const RemoteFileDrag& file) {
    auto* data = new QMimeData;
    data->setData(RemoteFileDrag::mimeType, QByteArray::fromStdString(file.toJSON()));
    return data;
}

namespace {

// Borrows the bytes without copying. In readDrop() the temporary QByteArray lives until the
// decoder has returned, so the view must not be kept beyond that call.
std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

bool singleName(const std::string& name) {
    return platform::isSingleComponent(name);
}

}  // namespace

DropPayload readDrop(const QMimeData& data) {
    DropPayload payload;
    // Judged by the formats present, not by whether they decode: a row with broken JSON still has
    // its URL list ignored and adds nothing to the payload.
    const bool stagedRow = data.hasFormat(sftpFileMimeType) || data.hasFormat(smbFileMimeType);
    if (!stagedRow && data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            // Web links also arrive as URLs and are skipped here.
            if (url.isLocalFile()) {
                // Cleaning the path matters to planUploadDrop(), which takes the last component:
                // filename() of /home/docs/ is empty, while that of /home/docs is docs.
                payload.localFiles.push_back(localFileUrl(normalLocalPath(localPathOf(url))));
            }
        }
    }
    // The private types are read independently of each other, so one drop can fill more than one
    // list.
    if (data.hasFormat(RemoteFileDrag::mimeType)) {
        if (auto file = RemoteFileDrag::fromJSON(view(data.data(RemoteFileDrag::mimeType)))) {
            payload.deviceFiles.push_back(std::move(*file));
        }
    }
    if (data.hasFormat(sftpFileMimeType)) {
        if (auto item = sftpDragItemFromJSON(view(data.data(sftpFileMimeType)))) {
            payload.sftpFiles.push_back(std::move(*item));
        }
    }
    if (data.hasFormat(smbFileMimeType)) {
        if (auto item = smbDragItemFromJSON(view(data.data(smbFileMimeType)))) {
            payload.smbFiles.push_back(std::move(*item));
        }
    }
    return payload;
}

bool mayDropOnLeftPane(const QMimeData& data, const DownloadDropContext& context) {
    return context.showsLocalFolder && context.hasClient &&
           data.hasFormat(RemoteFileDrag::mimeType);
}

// Without a local folder or a client the default result is returned, which is not accepted and has
// no files.
DownloadDrop planDownloadDrop(const DropPayload& payload, const DownloadDropContext& context) {
    DownloadDrop drop;
    if (!context.showsLocalFolder || !context.hasClient) {
        return drop;
    }
    for (const RemoteFileDrag& file : payload.deviceFiles) {
        // Names are checked one at a time, so a bad one drops out without spoiling the rest: of
        // a.txt and ../b, only a.txt is kept and the drop is still accepted.
        if (singleName(file.name)) {
            drop.files.push_back(file);
        }
    }
    drop.accepted = !drop.files.empty();
    return drop;
}

bool mayDropOnDevicePane(const QMimeData& data, const UploadDropContext& context) {
    // hasUrls() is also true for a web link, so hovering with one is allowed although the plan,
    // finding no local file, then refuses it.
    return context.hasClient && context.hasSelectedDrive &&
           (data.hasUrls() || data.hasFormat(sftpFileMimeType) || data.hasFormat(smbFileMimeType));
}

UploadDrop planUploadDrop(const DropPayload& payload, const UploadDropContext& context) {
    UploadDrop drop;
    if (!context.hasClient || !context.hasSelectedDrive) {
        return drop;
    }
    for (const QUrl& url : payload.localFiles) {
        // The name is taken from the path itself, as a local file has no separate name in the
        // payload.
        if (singleName(localPathOf(url).filename().native())) {
            drop.localFiles.push_back(url);
        }
    }
    for (const SFTPDragItem& item : payload.sftpFiles) {
        if (singleName(item.name)) {
            drop.sftpFiles.push_back(item);
        }
    }
    for (const SMBDragItem& item : payload.smbFiles) {
        // SMB paths are separated by backslashes, so here a backslash counts as a separator as
        // well as the slash, and a name such as a\b is refused.
        if (platform::isSingleComponent(item.name, platform::Separators::slashAndBackslash)) {
            drop.smbFiles.push_back(item);
        }
    }
    // One usable file of any kind is enough; if the checks removed everything, the drop is
    // refused.
    drop.accepted = !drop.localFiles.empty() || !drop.sftpFiles.empty() || !drop.smbFiles.empty();
    return drop;
}

}  // namespace tarnwick::app::window
