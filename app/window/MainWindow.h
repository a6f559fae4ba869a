// One window of the main window group: its own browsing model, the two panes side by side, the
// transfer bar below them while there are transfers, the title and the toolbar.
#pragma once

#include <QMainWindow>

class QSplitter;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Takes ownership of `store`, which lives as long as the window.
    explicit MainWindow(DriveStore* store, QWidget* parent = nullptr);

    DriveStore& store() const { return *store_; }

private:
    DriveStore* store_;
    QSplitter* splitter_;
};

}  // namespace tarnwick::app::window
