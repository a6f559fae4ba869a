// The sheet that asks for one name (a new folder's, an item's new name): a title, a field and
// "Cancel" beside a confirm button that is enabled while the field is not empty. It neither checks
// nor changes the name; the presenter keeps the text and judges it in its action.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QLabel;

namespace tarnwick::app::window {

class NamePrompt : public QDialog {
    Q_OBJECT
public:
    struct Options {
        QString title;
        QString text;     // what the field starts with
        QString confirm;  // the confirm button's title
    };

    explicit NamePrompt(const Options& options, QWidget* parent = nullptr);

    QString text() const;
    QLineEdit* field() const { return field_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

signals:
    // Every edit, so that the presenter's text follows the field (also when the sheet is
    // cancelled).
    void textEdited(const QString& text);
    // The confirm button was pressed: emitted once, before the sheet closes.
    void confirmed();

private:
    QLabel* title_;
    QLineEdit* field_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

}  // namespace tarnwick::app::window
