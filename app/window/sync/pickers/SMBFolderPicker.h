// The sheet in which the user walks the folders of one saved SMB share and picks one, over a
// logged-in client of its own for as long as it is shown. Paths are relative to the share root,
// "" being the root; folders the server flags hidden are never listed.
//
//   auto* picker = new SMBFolderPicker(shareID, job.smbPath,
//                                      [](const QString& path) { ... }, window);
//   picker->setAttribute(Qt::WA_DeleteOnClose);
//   picker->open();
#pragma once

#include "app/smb/engine/SMBClient.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/window/sync/pickers/StoredSourcePicker.h"

namespace tarnwick::app::window {

class SMBFolderPicker : public StoredSourcePicker<SMBConnectionStore, SMBClient> {
    Q_OBJECT
public:
    struct Options {
        // The saved shares; none means SMBConnectionStore::shared().
        const SMBConnectionStore* store = nullptr;
        SMBClient::Options client;
    };

    // shareID: the saved share's id; initialPath: the share-relative folder to start in, taken
    // as it is ("" is the share root); onChoose: receives the chosen path.
    SMBFolderPicker(const QString& shareID, const QString& initialPath, OnChoose onChoose,
                    QWidget* parent = nullptr);
    SMBFolderPicker(const QString& shareID, const QString& initialPath, OnChoose onChoose,
                    Options options, QWidget* parent = nullptr);
    ~SMBFolderPicker() override;

    std::vector<Crumb> crumbs() const override;

protected:
    void loadFolders() override;
    QString homePath() const override { return {}; }
    QString childPath(const QString& name) const override;
    QString footerText() const override;
    bool canChoose() const override { return true; }
    std::optional<ListJob> listingJob(const QString& folder) override;

private:
    Options options_;
};

}  // namespace tarnwick::app::window
