// The sheet that works the Recycle Bin of the share open in the device pane: it lists what the
// device holds there and restores, deletes for good or empties, the last two behind a confirmation.
#pragma once

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <optional>

#include "kit/Drive.h"
#include "kit/DriveNode.h"

class QLabel;
class QPushButton;
class QShowEvent;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class ElidedLabel;
class EmptyHint;

// One item of the bin: its symbol, name and size, and the buttons "Restore" and "Delete Forever".
class RecycleBinRow : public QWidget {
    Q_OBJECT
public:
    // "folder.fill" for a folder, "doc" for anything else.
    static QString symbolFor(const kit::DriveNode& node);

    explicit RecycleBinRow(const kit::DriveNode& node, QWidget* parent = nullptr);

    const kit::DriveNode& node() const { return node_; }
    QString symbol() const { return symbolFor(node_); }
    QString nameText() const;
    // The file-style byte count; empty for a folder and for a size of 0 or less. (A folder's
    // size label is not shown at all.)
    QString sizeText() const;
    bool showsSize() const;
    QToolButton* restoreButton() const { return restore_; }
    QToolButton* deleteButton() const { return delete_; }

signals:
    void restoreRequested(const kit::DriveNode& node);
    void deleteRequested(const kit::DriveNode& node);

private:
    kit::DriveNode node_;
    ElidedLabel* name_;
    QLabel* size_;
    QToolButton* restore_;
    QToolButton* delete_;
};

// The sheet keeps no list of its own: the rows, the error line and the enabled buttons follow the
// store, and every action is one call of the store's Recycle Bin operations, which reload the list
// and set the store's error text themselves. The calls outlive the sheet.
class RecycleBinView : public QDialog {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 540;
    static constexpr int minimumHeight = 380;

    // "Recycle Bin — " and the share's name (nothing after the dash without a share).
    static QString titleFor(const std::optional<kit::Drive>& drive);
    // The title of the confirmation for deleting one item for good: its name in curly quotes.
    static QString deleteForeverTitle(const QString& name);
    static QString emptyTitle();

    explicit RecycleBinView(DriveStore& store, QWidget* parent = nullptr);

    QString title() const;
    QPushButton* emptyButton() const { return empty_; }
    QPushButton* doneButton() const { return done_; }
    // Whether the red error line is shown, and its text.
    bool showsError() const;
    QString errorText() const;
    EmptyHint* emptyHint() const { return placeholder_; }
    bool showsPlaceholder() const;
    QList<RecycleBinRow*> rows() const { return rows_; }
    RecycleBinRow* row(const QString& name) const;

    // The two confirmations; each is shown exactly while its state is set.
    bool confirmingEmpty() const { return confirmEmpty_; }
    const std::optional<kit::DriveNode>& pendingForever() const { return pendingForever_; }
    QMessageBox* emptyConfirmation() const { return emptyBox_; }
    QMessageBox* deleteForeverConfirmation() const { return foreverBox_; }

    // What the buttons do: ask before emptying, ask before deleting this item for good, restore
    // it at once.
    void askEmpty();
    void askDeleteForever(const kit::DriveNode& node);
    void restore(const kit::DriveNode& node);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateTitle();
    void updateError();
    void updateRows();
    QMessageBox* confirmation(const QString& title, const QString& action);

    DriveStore& store_;
    QLabel* title_;
    QPushButton* empty_;
    QPushButton* done_;
    QWidget* errorArea_;
    QLabel* errorText_;
    QStackedWidget* body_;
    EmptyHint* placeholder_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QList<RecycleBinRow*> rows_;

    bool confirmEmpty_ = false;
    std::optional<kit::DriveNode> pendingForever_;
    QPointer<QMessageBox> emptyBox_;
    QPointer<QMessageBox> foreverBox_;
};

}  // namespace tarnwick::app::window
