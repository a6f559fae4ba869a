// The main window: panes, transfer bar, title and toolbar.
#include "app/window/MainWindow.h"

#include <QSplitter>
#include <QVBoxLayout>

#include "app/transfers/DriveStore.h"
#include "app/window/Palette.h"

namespace tarnwick::app::window {

// Lays out one window with two empty panes in a splitter and keeps the DriveStore passed in as its
// child.
MainWindow::MainWindow(DriveStore* store, QWidget* parent)
    : QMainWindow(parent), store_(store), splitter_(new QSplitter(Qt::Horizontal)) {
    // As a child, the store is deleted with the window; `store` must not be null.
    store_->setParent(this);
    // Closing deletes the window, so it must live on the heap and longer-lived pointers need
    // guarding.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Tarnwick"));

    auto* content = new QWidget;
    fillAppBackground(*content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* left = new QWidget;
    left->setMinimumWidth(320);
    auto* right = new QWidget;
    right->setMinimumWidth(360);
    splitter_->addWidget(left);
    splitter_->addWidget(right);
    column->addWidget(splitter_, 1);
    content->setMinimumSize(820, 520);
    setCentralWidget(content);
    resize(1100, 700);
}

}  // namespace tarnwick::app::window
