// The chooser of a sync job's local sources: files and folders together, several at once. "Add"
// with nothing selected chooses the folder shown.
#pragma once

#include <QDialog>
#include <QString>
#include <string>
#include <vector>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace tarnwick::app::window {

class LocalSourceChooser : public QDialog {
    Q_OBJECT
public:
    explicit LocalSourceChooser(QWidget* parent = nullptr, const QString& folder = QString());

    // The folder shown (an absolute path).
    QString folder() const { return folder_; }
    // Shows an existing folder; false, and nothing changed, for anything else.
    bool setFolder(const QString& path);
    // The selected entries in the listing's order, or the folder shown when none is selected.
    std::vector<std::string> chosenPaths() const;

    QLineEdit* locationField() const { return location_; }
    QTreeView* listing() const { return view_; }
    QFileSystemModel* model() const { return model_; }
    QPushButton* addButton() const { return add_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void locationEntered();

    QString folder_;
    QFileSystemModel* model_;
    QTreeView* view_;
    QLineEdit* location_;
    QPushButton* add_;
};

}  // namespace tarnwick::app::window
