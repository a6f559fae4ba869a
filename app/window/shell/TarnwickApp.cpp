// The window registry and the start-up upkeep.
#include "app/window/shell/TarnwickApp.h"

#include <QAction>
#include <QTimer>

#include "app/transfers/DriveStore.h"
#include "app/window/main/MainWindow.h"
#include "app/window/preferences/AboutDialog.h"
#include "app/window/preferences/PreferencesView.h"
#include "app/window/preferences/update/UpdateController.h"
#include "app/window/sync/SyncView.h"
#include "kit/ConnectionStore.h"

namespace tarnwick::app::window {

TarnwickApp::TarnwickApp(WindowServices services, Options options, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    // Settings handed in replace the build's own as a whole; the two are not merged.
    auto updates = options.updates ? std::move(*options.updates) : UpdateController::configured();
    // As a child of this object the controller is deleted by the QObject base destructor, after
    // the body of the destructor below has run.
    updaterController_ = new UpdateController(std::move(updates), this);
}

// Neither window is given a parent here, so this is where they end with the application. They go
// before the members and the child updater, because the preferences hold the updater's pointer and
// the sync window a raw pointer to the job store. A window already destroyed has left its QPointer
// null, and deleting null does nothing.
TarnwickApp::~TarnwickApp() {
    delete preferences_;
    delete sync_.data();
}

PreferencesView* TarnwickApp::showPreferences() {
    // The QPointer becomes null when the dialog is destroyed, so the next call builds a new one
    // instead of using a dangling pointer.
    if (!preferences_) {
        // A window of its own, not a sheet: it outlives the main window it was opened from.
        preferences_ = new PreferencesView({
            .updater = updaterController_,
            .serviceSite = QStringLiteral(TARNWICK_CHIMEWIRE_SITE),
        });
    }
    preferences_->present();
    return preferences_;
}

void TarnwickApp::checkForUpdates(QWidget* parent) {
    updaterController_->checkNow(parent);
}

SyncView* TarnwickApp::syncWindow() const {
    return sync_;
}

SyncView* TarnwickApp::showSyncWindow() {
    if (!services_.profiles) {
        return nullptr;
    }
    if (!sync_) {
        // The closure below keeps its own copy of this pointer, so making a client does not go
        // through the application object.
        auto devices = services_.devices;
        sync_ = new SyncView({
            .profiles = services_.profiles.get(),
            .sources =
                {
                    .devices = devices->savedDevices(),
                    .remoteFolders = {.makeClient =
                                          [devices](const std::string& serverID) {
                                              return devices->store().makeClient(serverID);
                                          }},
                },
        });
    }
    sync_->show();
    sync_->raise();
    sync_->activateWindow();
    return sync_;
}

MainWindow* TarnwickApp::newWindow() {
    auto* store = new DriveStore(services_.devices->savedDevices(), services_.domains);
    auto* window = new MainWindow(store, services_);
    connect(window->newWindowAction(), &QAction::triggered, this, &TarnwickApp::newWindow);
    // The window is the context object, so the connection ends with it and the lambda cannot run
    // on a destroyed window.
    connect(window->aboutAction(), &QAction::triggered, window,
            [window] { AboutDialog::present(window); });
    connect(window->preferencesAction(), &QAction::triggered, this, &TarnwickApp::showPreferences);
    connect(window->checkForUpdatesAction(), &QAction::triggered, this,
            [this, window] { checkForUpdates(window); });
    connect(window->syncAction(), &QAction::triggered, this, &TarnwickApp::showSyncWindow);
    // Appended before it is placed: the loop below counts on the new window being the last entry
    // and starts one before it.
    windows_.append(window);
    // Windows after the first open a little offset, so that the new one is seen.
    if (windows_.size() > 1) {
        // Goes from the newest older window backwards and skips those already destroyed. With the
        // latest open one at (100, 100) the new window goes to (128, 128); when none is open any
        // more, it is not moved.
        for (auto it = windows_.rbegin() + 1; it != windows_.rend(); ++it) {
            if (*it) {
                window->move((*it)->pos() + QPoint(28, 28));
                break;
            }
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// Entries of destroyed windows stay in the list as null pointers and are passed over here, which
// keeps the order of opening.
QList<MainWindow*> TarnwickApp::windows() const {
    QList<MainWindow*> open;
    for (const auto& window : windows_) {
        if (window) {
            open.append(window);
        }
    }
    return open;
}

void TarnwickApp::scheduleLaunchUpkeep(LaunchUpkeep::Options options) {
    // The application is the timer's context, so nothing runs if it is destroyed first. The lambda
    // is mutable because its captured options are const otherwise, and the move would turn into a
    // copy.
    QTimer::singleShot(0, this, [this, options = std::move(options)]() mutable {
        LaunchUpkeep::start(this, std::move(options), [this] { emit launchUpkeepFinished(); });
    });
}

}  // namespace tarnwick::app::window
