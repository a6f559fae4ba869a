// The parts every editor form shown inside a pane shares: its title, the error line under the
// form, the Save button that shows a spinner while a save runs, its Return and Escape keys, the
// password row, and the state of a save (validating, the error shown).
#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QVBoxLayout;

namespace tarnwick::app::window {

// The form's title, in the larger semibold title style.
QLabel* editorTitle(const QString& text);

// The warning symbol and a message in red that wraps onto as many lines as it needs; hidden while
// there is no message.
class ErrorLine : public QWidget {
    Q_OBJECT
public:
    explicit ErrorLine(QWidget* parent = nullptr);
    void setMessage(const std::optional<QString>& message);
    QLabel* text() const { return text_; }

private:
    QLabel* text_;
};

// "Save" in the accent colour, or a small indeterminate spinner in place of the text while busy.
class SaveButton : public QPushButton {
    Q_OBJECT
public:
    explicit SaveButton(QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const;

private:
    QProgressBar* spinner_;
};

// The button row under a form: an optional leading button, flexible space, Cancel, Save. Cancel
// and Escape call `onCancel`; Save, and Return or Enter while Save is enabled, call `onSave`,
// while the focus is anywhere in `form`: a form inside a pane is no dialog, so its default and
// cancel buttons do not fire by themselves.
struct FormButtons {
    QHBoxLayout* row;
    QPushButton* cancel;
    SaveButton* save;
};
FormButtons formButtons(QWidget& form, QPushButton* leading, std::function<void()> onSave,
                        std::function<void()> onCancel);

// A form with Save and Cancel: the password row, the error line and the button row under the
// fields, and the save's state. Save is enabled while no save runs and canSave() holds.
class EditorForm : public QWidget {
    Q_OBJECT
public:
    virtual bool canSave() const = 0;
    virtual void save() = 0;
    virtual void cancel() = 0;

    bool isValidating() const { return validating_; }
    std::optional<QString> error() const { return error_; }

    QLineEdit* passwordField() const { return password_; }
    QLabel* passwordLabel() const { return passwordLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    SaveButton* saveButton() const { return saveButton_; }
    QLabel* errorLabel() const;

signals:
    void cancelled();
    void validatingChanged();

protected:
    explicit EditorForm(QWidget* parent);

    // Makes the masked password field and its label: "Password", or "Password (leave blank to
    // keep)" when editing a saved record, whose stored password a blank field keeps.
    void makePasswordRow(bool editing);
    // Appends the error line and the button row (`leading`, if any, then Cancel and Save) to
    // `column`, then the stretch under them.
    void addFooter(QVBoxLayout& column, QPushButton* leading);

    void setValidating(bool validating);
    void setError(std::optional<QString> error);
    // Shows the text and ends validating.
    void fail(const QString& text);
    void updateSaveButton();
    // Called after validating changed and validatingChanged() went out.
    virtual void validatingSettled() {}

private:
    bool validating_ = false;
    std::optional<QString> error_;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* password_ = nullptr;
    ErrorLine* errorLine_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    SaveButton* saveButton_ = nullptr;
};

}  // namespace tarnwick::app::window
