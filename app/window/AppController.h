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

class AppController : public QObject {
    Q_OBJECT
public:
    explicit AppController(WindowServices services, QObject* parent = nullptr);

    // A new main window with a new browsing model, shown and raised.
    MainWindow* newWindow();
    // The windows still open, oldest first.
    QList<MainWindow*> windows() const;

    // Runs the upkeep on the next turn of the event loop.
    void scheduleLaunchUpkeep(LaunchUpkeep::Options options);

signals:
    void launchUpkeepFinished();

private:
    WindowServices services_;
    QList<QPointer<MainWindow>> windows_;
};

}  // namespace tarnwick::app::window
