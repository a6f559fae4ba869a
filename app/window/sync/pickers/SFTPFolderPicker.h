// The sheet in which the user walks the folders of one saved SFTP server and picks one, over an
// SFTP session of its own for as long as it is shown. Folders only: files, dot folders and
// symbolic links are never listed.
//
//   auto* picker = new SFTPFolderPicker(serverID, job.sftpPath,
//                                       [](const QString& path) { ... }, window);
//   picker->setAttribute(Qt::WA_DeleteOnClose);
//   picker->open();
#pragma once

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/sftp/engine/SFTPSession.h"
#include "app/window/sync/pickers/StoredSourcePicker.h"

namespace tarnwick::app::window {

class SFTPFolderPicker : public StoredSourcePicker<SFTPConnectionStore, SFTPSession> {
    Q_OBJECT
public:
    struct Options {
        // The saved servers; none means SFTPConnectionStore::shared().
        const SFTPConnectionStore* store = nullptr;
        SFTPSession::Options session;
    };

    // serverID: the saved server's id; initialPath: an absolute server path to start in, used
    // when it is the start folder or lies below it (else the sheet starts at the start folder);
    // onChoose: receives the chosen path.
    SFTPFolderPicker(const QString& serverID, const QString& initialPath, OnChoose onChoose,
                     QWidget* parent = nullptr);
    SFTPFolderPicker(const QString& serverID, const QString& initialPath, OnChoose onChoose,
                     Options options, QWidget* parent = nullptr);
    ~SFTPFolderPicker() override;

    // The server's canonical path of the saved start folder; empty until connected.
    QString rootPath() const { return rootPath_; }
    // The folder the sheet starts in: initialPath when it is the root or below it, else the root.
    static QString startFolder(const QString& initialPath, const QString& root);

    std::vector<Crumb> crumbs() const override;

protected:
    void loadFolders() override;
    QString homePath() const override { return rootPath_; }
    QString childPath(const QString& name) const override;
    QString footerText() const override;
    bool canChoose() const override { return !path().isEmpty(); }
    std::optional<ListJob> listingJob(const QString& folder) override;

private:
    QString initialPath_;
    Options options_;
    QString rootPath_;
};

}  // namespace tarnwick::app::window
