// The local source chooser: a location line, a listing of one folder with several rows selectable,
// and the "Add" and "Cancel" buttons.
#include "app/window/sync/pickers/LocalSourceChooser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "app/window/chrome/PaneChrome.h"

namespace tarnwick::app::window {

LocalSourceChooser::LocalSourceChooser(QWidget* parent, const QString& folder)
    : QDialog(parent),
      model_(new QFileSystemModel(this)),
      view_(new QTreeView(this)),
      location_(new QLineEdit(this)),
      add_(new QPushButton(QStringLiteral("Add"), this)) {
    setWindowTitle(QStringLiteral("Add Sources"));
    setWindowModality(Qt::WindowModal);
    resize(560, 420);

    auto* column = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* up = symbolButton(QStringLiteral("chevron.up"), QStringLiteral("Enclosing folder"), this);
    connect(up, &QToolButton::clicked, this, [this] {
        QDir dir(folder_);
        if (dir.cdUp()) {
            setFolder(dir.absolutePath());
        }
    });
    top->addWidget(up);
    location_->setPlaceholderText(QStringLiteral("Folder"));
    top->addWidget(location_, 1);
    column->addLayout(top);

    model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs);
    model_->setReadOnly(true);
    model_->setRootPath(QStringLiteral("/"));
    view_->setModel(model_);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(false);
    view_->setSortingEnabled(true);
    view_->sortByColumn(0, Qt::AscendingOrder);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    view_->setColumnHidden(2, true);
    column->addWidget(view_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    add_->setDefault(true);
    connect(add_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(add_);
    column->addLayout(buttons);

    // A folder opened by a double click; a file double-clicked is chosen.
    connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (model_->isDir(index)) {
            setFolder(model_->filePath(index));
        } else {
            accept();
        }
    });
    // Return in the location line is its own: the dialog's default button does not see it.
    location_->installEventFilter(this);

    if (!setFolder(folder.isEmpty() ? QDir::homePath() : folder)) {
        setFolder(QDir::rootPath());
    }
    // A folder may be typed at once: the location starts with the focus, all of it selected.
    location_->setFocus();
    location_->selectAll();
}

bool LocalSourceChooser::setFolder(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir()) {
        return false;
    }
    folder_ = QDir::cleanPath(info.absoluteFilePath());
    location_->setText(folder_);
    view_->clearSelection();
    view_->setRootIndex(model_->index(folder_));
    return true;
}

bool LocalSourceChooser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == location_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            locationEntered();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Return on a new folder shows it; Return on the folder already shown adds what is chosen.
void LocalSourceChooser::locationEntered() {
    const QString typed = QDir::cleanPath(location_->text().trimmed());
    if (typed == folder_) {
        accept();
        return;
    }
    if (!setFolder(typed)) {
        location_->selectAll();
    }
}

std::vector<std::string> LocalSourceChooser::chosenPaths() const {
    QModelIndexList rows = view_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> paths;
    for (const QModelIndex& row : rows) {
        paths.push_back(QFile::encodeName(model_->filePath(row)).toStdString());
    }
    if (paths.empty()) {
        paths.push_back(QFile::encodeName(folder_).toStdString());
    }
    return paths;
}

}  // namespace tarnwick::app::window
