// The application: it owns the main windows and the one sync window, opens a new main window
// with its own browsing model on "New Window" (and when a later launch asks), and runs the
// start-up upkeep once the event loop runs.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "app/window/main/WindowServices.h"
#include "app/window/preferences/update/UpdateController.h"
#include "app/window/shell/LaunchUpkeep.h"

namespace tarnwick::app::window {

class MainWindow;
class PreferencesView;
class SyncView;

class TarnwickApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The update checker's settings; none: what this build was configured with.
        std::optional<UpdateController::Options> updates;
    };

    explicit TarnwickApp(WindowServices services, Options options = {}, QObject* parent = nullptr);
    ~TarnwickApp() override;

    // A new main window with a new browsing model, shown and raised.
    MainWindow* newWindow();
    // The windows still open, oldest first.
    QList<MainWindow*> windows() const;

    // The one preferences dialog, made on first use, shown and raised.
    PreferencesView* showPreferences();
    // The application's update checker (inert in a build without one).
    UpdateController* updaterController() const { return updaterController_; }
    // A check the user asked for, told over `parent`.
    void checkForUpdates(QWidget* parent);
    // The sync window, made on the first call and shown and raised on every call; none without a
    // job store.
    SyncView* showSyncWindow();
    SyncView* syncWindow() const;

    // Runs the upkeep on the next turn of the event loop.
    void scheduleLaunchUpkeep(LaunchUpkeep::Options options);

signals:
    void launchUpkeepFinished();

private:
    WindowServices services_;
    QList<QPointer<MainWindow>> windows_;
    UpdateController* updaterController_ = nullptr;
    QPointer<PreferencesView> preferences_;
    QPointer<SyncView> sync_;
};

}  // namespace tarnwick::app::window
