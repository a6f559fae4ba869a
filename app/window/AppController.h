// The application's controller: it owns the main windows, opens a new one with its own browsing
// model on "New Window" (and when a later launch asks), and runs the start-up upkeep once the
// event loop runs.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

#include "app/window/LaunchUpkeep.h"
#include "app/window/WindowServices.h"

namespace tarnwick::app::window {

class MainWindow;
class PreferencesDialog;
class UpdateController;

class AppController : public QObject {
    Q_OBJECT
public:
    explicit AppController(WindowServices services, QObject* parent = nullptr);
    ~AppController() override;

    // A new main window with a new browsing model, shown and raised.
    MainWindow* newWindow();
    // The windows still open, oldest first.
    QList<MainWindow*> windows() const;

    // The one preferences dialog, made on first use, shown and raised.
    PreferencesDialog* showPreferences();
    // The application's update checker (inert in a build without one).
    UpdateController* updater() const { return updater_; }
    // A check the user asked for, told over `parent`.
    void checkForUpdates(QWidget* parent);

    // Runs the upkeep on the next turn of the event loop.
    void scheduleLaunchUpkeep(LaunchUpkeep::Options options);

signals:
    void launchUpkeepFinished();

private:
    WindowServices services_;
    QList<QPointer<MainWindow>> windows_;
    UpdateController* updater_ = nullptr;
    QPointer<PreferencesDialog> preferences_;
};

}  // namespace tarnwick::app::window
