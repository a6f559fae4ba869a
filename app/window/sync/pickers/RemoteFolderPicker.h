// The sheet in which the user picks a folder inside one share of a saved device, with a Drive
// client of its own: subfolders of one folder at a time, crumbs back to the share root, and a
// new folder made in the folder on show. Failures show as an empty list.
//
//   auto* picker = new RemoteFolderPicker(serverID, job.driveName, job.remoteDir,
//                                         [](const QString& path) { ... }, window);
//   picker->setAttribute(Qt::WA_DeleteOnClose);
//   picker->open();
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "app/window/chrome/NamePrompt.h"
#include "app/window/sync/pickers/FolderPickerSheet.h"
#include "kit/UnifiDriveClient.h"

class QToolButton;

namespace tarnwick::app::window {

class RemoteFolderPicker : public FolderPickerSheet {
    Q_OBJECT
public:
    struct Options {
        // Makes the picker's client for a saved device (called on a worker); none means
        // kit::ConnectionStore::shared().makeClient.
        std::function<std::shared_ptr<kit::UnifiDriveClient>(const std::string& serverID)>
            makeClient;
    };

    // serverID: the saved device's id; driveName: the share, matched exactly; initialPath: the
    // folder to start in ("" is the share root "/"), taken as it is; onChoose: receives the path.
    RemoteFolderPicker(const QString& serverID, const QString& driveName,
                       const QString& initialPath, OnChoose onChoose, QWidget* parent = nullptr);
    RemoteFolderPicker(const QString& serverID, const QString& driveName,
                       const QString& initialPath, OnChoose onChoose, Options options,
                       QWidget* parent = nullptr);
    ~RemoteFolderPicker() override;

    std::vector<Crumb> crumbs() const override;
    // The share's id once found by its name; empty until then, and when it is not found.
    QString driveID() const { return driveID_; }

    // Shows the name prompt for a new folder in the folder on show.
    void beginNewFolder();
    // Makes the folder (a name that is not one path component is refused and nothing is sent),
    // then lists the folder on show again, whatever came of it.
    void createFolder(const QString& name);
    QToolButton* newFolderButton() const { return newFolder_; }
    NamePrompt* namePrompt() const { return prompt_.data(); }
    QString newFolderName() const { return newFolderName_; }

protected:
    void loadFolders() override;
    QString homePath() const override { return QStringLiteral("/"); }
    QString childPath(const QString& name) const override;
    QString footerText() const override { return path(); }
    bool canChoose() const override { return true; }
    std::optional<ListJob> listingJob(const QString& folder) override;
    void listingUnavailable() override { setFolders({}); }
    std::optional<QString> failureText(std::exception_ptr) const override { return std::nullopt; }
    void letGo() override;

private:
    struct Opened;

    QString serverID_;
    QString driveName_;
    Options options_;
    std::shared_ptr<kit::UnifiDriveClient> client_;
    QString driveID_;
    QToolButton* newFolder_;
    QPointer<NamePrompt> prompt_;
    QString newFolderName_;
};

}  // namespace tarnwick::app::window
