// The listing of a pane as a list of rows or a grid of icon cells, over one item model that makes
// each row's texts only when the row is drawn, so a folder of 100,000 entries costs its sort and
// little more. Selection is the pane's own key, not the view's: it outlives listings.
#pragma once

#include <QAbstractListModel>
#include <QFontMetrics>
#include <QListView>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>

#include "app/window/chrome/FileKinds.h"

class QMimeData;

namespace tarnwick::app::window {

class EmptyHint;

// What one row or cell shows.
struct FileItem {
    QString key;  // the pane's selection key of the row
    QString icon;
    QString name;
    QString detail;  // the size column; rows only
    QString date;    // rows only
    bool isDir = false;
};

// Where a list row draws its name and its size column, and the texts as drawn: each whole, or cut
// with "…" only where the row is too narrow for it. The size column keeps its right edge, so the
// columns line up; a size text longer than the column takes room the name leaves unused (a long
// name keeps half of its room).
struct RowTexts {
    QRect name;
    QString nameText;
    QRect detail;
    QString detailText;
};
RowTexts listRowTexts(const QRect& row, const FileItem& item, const QFontMetrics& nameFont,
                      const QFontMetrics& captionFont);

class FileItemsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using Provider = std::function<FileItem(int row)>;

    using QAbstractListModel::QAbstractListModel;

    // Shows `count` rows; row i is provider(i), asked for when it is drawn.
    void reset(int count, Provider provider);
    FileItem item(int row) const { return provider_ ? provider_(row) : FileItem{}; }
    // The row whose key it is, or -1.
    int rowOfKey(const QString& key) const;

    void setSelectedKey(const std::optional<QString>& key);
    const std::optional<QString>& selectedKey() const { return selectedKey_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void selectionPainted();

private:
    int count_ = 0;
    Provider provider_;
    std::optional<QString> selectedKey_;
};

class FileListView : public QListView {
    Q_OBJECT
public:
    explicit FileListView(QWidget* parent = nullptr);

    FileItemsModel& items() { return model_; }
    void setMode(FileViewMode mode);
    FileViewMode mode() const { return mode_; }

    // The hint shown centred over the listing; none hides it.
    void setEmptyHint(const std::optional<std::pair<QString, QString>>& titleAndSymbol);
    EmptyHint* emptyHint() const { return hint_; }

    // The payload of a row dragged out, or null when the row cannot be dragged. Drags offer a
    // copy only.
    std::function<QMimeData*(int row)> dragData;
    // Whether a drag hovering over the listing may be dropped, and the drop itself (true when
    // accepted). Drops are taken as a copy only, nothing is highlighted.
    std::function<bool(const QMimeData*)> canDrop;
    std::function<bool(const QMimeData*)> drop;

signals:
    // A row was clicked, or reached with the keys (arrows, Home, End, the start of its name).
    void rowClicked(int row);
    // A row was double-clicked, or Return was pressed on the selected row.
    void rowDoubleClicked(int row);
    void rowMenuRequested(int row, const QPoint& globalPosition);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void layoutGrid();
    void placeHint();
    // Puts the view's current row on the pane's selection, where the keys move from.
    void currentToSelection();

    FileItemsModel model_;
    FileViewMode mode_ = FileViewMode::list;
    EmptyHint* hint_;
    int pressedRow_ = -1;
    QPoint pressedAt_;
};

}  // namespace tarnwick::app::window
