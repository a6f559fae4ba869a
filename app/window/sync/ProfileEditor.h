// The sheet in which one sync job is made or edited: name, source, destination, overwrite policy,
// cleanup and schedule. It works on its own copy of the job and hands the finished copy out
// through saved(); it never writes to the job store.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "app/guithread/Tasks.h"
#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/sync/engine/PushProfile.h"
#include "app/window/sync/JobEditorState.h"
#include "app/window/sync/pickers/LocalSourceChooser.h"
#include "app/window/sync/pickers/RemoteFolderPicker.h"
#include "app/window/sync/pickers/SFTPFolderPicker.h"
#include "app/window/sync/pickers/SMBFolderPicker.h"
#include "kit/ServerConnection.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimeEdit;
class QToolButton;
class QVBoxLayout;

namespace tarnwick::app {
class SavedDevices;
}

namespace tarnwick::app::window {

class ElidedLabel;
class Switch;

// Where a job's sources and destinations are read from. Each call may block (keychain, network)
// and runs on a worker.
struct JobSources {
    // The saved devices and a client for one of them.
    std::shared_ptr<SavedDevices> devices;
    // The saved SMB shares and SFTP servers, without passwords; none: the process's stores.
    std::function<std::vector<SMBConnection>()> smbShares;
    std::function<std::vector<SFTPConnection>()> sftpServers;
    // How the folder pickers reach the device, the SMB share and the SFTP server.
    RemoteFolderPicker::Options remoteFolders;
    SMBFolderPicker::Options smbFolders;
    SFTPFolderPicker::Options sftpFolders;
};

class ProfileEditor : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 620;

    struct Options {
        PushProfile profile;
        // A new job or a duplicate, rather than a stored job.
        bool isNew = false;
        std::vector<kit::ServerConnection> servers;
        JobSources sources;
    };

    explicit ProfileEditor(Options options, QWidget* parent = nullptr);
    ~ProfileEditor() override;

    const JobEditorState& state() const { return state_; }
    const std::vector<kit::ServerConnection>& servers() const { return servers_; }

    // What the buttons and controls do, callable by tests as well.
    void addLocalSources(const std::vector<std::string>& paths);
    void removeLocalSource(std::size_t index);
    void selectSource(const std::string& selection);
    void selectServer(const std::string& serverID);
    void chooseShare(const std::string& name);
    void setPolicy(PushProfile::Policy policy);
    void setPrune(bool on);
    void setSchedKind(SchedKind kind);
    // Hands the finished job to saved() and closes the sheet; nothing when Save is not allowed.
    void save();

    // Opens the chooser of local files and folders; its choice is appended when confirmed.
    void chooseLocalSources();
    LocalSourceChooser* chooser() const { return chooser_; }
    // Opens the folder picker of the destination share, or of the SMB or SFTP source; the folder
    // chosen there becomes the job's.
    void browseRemoteFolder();
    void browseSourceFolder();
    FolderPickerSheet* picker() const { return picker_; }

    QLabel* titleLabel() const { return title_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* sourceChoice() const { return source_; }
    QLabel* sourceCaptionLabel() const { return sourceCaption_; }
    QPushButton* addSourcesButton() const { return addSources_; }
    QLabel* noSourceLabel() const { return noSource_; }
    // The rows of the local paths: their path labels and remove buttons, in order.
    QList<ElidedLabel*> sourcePathLabels() const { return pathLabels_; }
    QList<QToolButton*> sourceRemoveButtons() const { return removeButtons_; }
    ElidedLabel* sourceFolderLabel() const { return sourceFolder_; }
    QPushButton* sourceBrowseButton() const { return sourceBrowse_; }
    QComboBox* serverChoice() const { return server_; }
    QComboBox* shareChoice() const { return share_; }
    QLabel* shareNoticeLabel() const { return shareNotice_; }
    QLabel* sourceNoticeLabel() const { return sourceNotice_; }
    ElidedLabel* remoteFolderLabel() const { return remoteFolder_; }
    QPushButton* remoteBrowseButton() const { return remoteBrowse_; }
    QRadioButton* policyButton(PushProfile::Policy policy) const;
    Switch* pruneSwitch() const { return prune_; }
    QLabel* pruneCaption() const { return pruneCaption_; }
    QToolButton* schedKindButton(SchedKind kind) const;
    QSpinBox* hoursStepper() const { return hours_; }
    QLabel* hoursLabel() const { return hoursLabel_; }
    QTimeEdit* timePicker() const { return time_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

signals:
    void saved(const PushProfile& job);
    // The saved SMB shares and SFTP servers have been read.
    void sourcesLoaded();
    // A share listing has answered (or found no device to ask).
    void sharesLoaded();

protected:
    void done(int result) override;

private:
    void build();
    void loadSources();
    void loadShares();
    void refresh();
    void refreshLocalRows();

    JobEditorState state_;
    bool isNew_;
    std::vector<kit::ServerConnection> servers_;
    JobSources sources_;
    TaskHandle shareTask_;
    QPointer<LocalSourceChooser> chooser_;
    QPointer<FolderPickerSheet> picker_;
    bool refreshing_ = false;

    QLabel* title_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* source_ = nullptr;
    QLabel* sourceCaption_ = nullptr;
    QWidget* localBlock_ = nullptr;
    QVBoxLayout* localRows_ = nullptr;
    QLabel* noSource_ = nullptr;
    QList<ElidedLabel*> pathLabels_;
    QList<QToolButton*> removeButtons_;
    QPushButton* addSources_ = nullptr;
    QWidget* remoteSourceBlock_ = nullptr;
    QLabel* remoteSourceIcon_ = nullptr;
    ElidedLabel* sourceFolder_ = nullptr;
    QPushButton* sourceBrowse_ = nullptr;
    QComboBox* server_ = nullptr;
    QComboBox* share_ = nullptr;
    QLabel* sourceNotice_ = nullptr;
    QLabel* shareNotice_ = nullptr;
    ElidedLabel* remoteFolder_ = nullptr;
    QPushButton* remoteBrowse_ = nullptr;
    QButtonGroup* policies_ = nullptr;
    Switch* prune_ = nullptr;
    QLabel* pruneCaption_ = nullptr;
    QButtonGroup* kinds_ = nullptr;
    QWidget* hoursRow_ = nullptr;
    QSpinBox* hours_ = nullptr;
    QLabel* hoursLabel_ = nullptr;
    QWidget* timeRow_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace tarnwick::app::window
