// The list of saved storage devices, shown by the device pane while no device is current: connect,
// add, edit, delete, and remove a device's file-manager mount without deleting the device. The
// connection editor takes the list's place while a device is added or edited.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <set>
#include <string>

#include "app/window/main/WindowServices.h"
#include "app/window/main/editors/ConnectionEditor.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class ServersPane : public QWidget {
    Q_OBJECT
public:
    ServersPane(DriveStore& remote, WindowServices services, QWidget* parent = nullptr);

    const std::optional<NASEditTarget>& editing() const { return editing_; }
    const std::set<std::string>& mountedIDs() const { return mountedIDs_; }
    const std::set<std::string>& unmountBusy() const { return unmountBusy_; }
    ConnectionEditor* editor() const { return editor_; }

    // The host shown on a row: the saved URL's host part, or the saved text when it has none.
    static QString displayHost(const std::string& host);

    void add();
    void edit(const kit::ServerConnection& server);
    void connectTo(const kit::ServerConnection& server);
    void remove(const kit::ServerConnection& server);
    void unmount(const std::string& serverID);
    void refreshMounted();

    // The header's and the placard's "Add NAS" buttons, for tests and the end-to-end run.
    QPushButton* headerAddButton() const { return headerAdd_; }
    QPushButton* placardAddButton() const { return placardAdd_; }
    // The row widget of a device, or null.
    QWidget* row(const std::string& serverID) const;

signals:
    // After each change of mountedIDs or unmountBusy, for tests.
    void mountsChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setEditing(std::optional<NASEditTarget> target);
    void reloadServers();
    void setMountedIDs(std::set<std::string> ids);
    void rebuild();
    QWidget* makeRow(const kit::ServerConnection& server);

    DriveStore& remote_;
    WindowServices services_;
    std::optional<NASEditTarget> editing_;
    std::set<std::string> mountedIDs_;
    std::set<std::string> unmountBusy_;

    QStackedWidget* content_;
    QWidget* placard_;
    QWidget* listPage_;
    QVBoxLayout* rows_;
    QPushButton* headerAdd_;
    QPushButton* placardAdd_;
    QPointer<ConnectionEditor> editor_;
};

}  // namespace tarnwick::app::window
