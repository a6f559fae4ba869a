// The form shared by the SFTP server and SMB share editors, shown by the left pane in place of its
// listing: a title, a grouped form of fields, the error line, Remove / Cancel / Save, and the save
// flow, which proves and stores one snapshot of the fields taken when Save is pressed.
#pragma once

#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "app/window/main/editors/EditorChrome.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwick::app::window {

class AutoSelectTextField;

class SourceEditor : public QWidget {
    Q_OBJECT
public:
    // The port a Port text names: an optional sign and one or more ASCII digits, nothing else,
    // within 64 bits; `fallback` for any other text, the empty one included. No range check: the
    // connection test refuses a number no port can be.
    static std::int64_t portFromText(const QString& text, std::int64_t fallback);

    ~SourceEditor() override;

    virtual bool canSave() const = 0;
    bool isValidating() const { return validating_; }
    // A save or a removal is still running; workEnded() follows once neither is.
    bool isWorking() const { return validating_ || removing_; }
    std::optional<QString> error() const { return error_; }

    // Takes the snapshot, tests it (unless the password is blank), stores it, then the subclass
    // reports it saved. Does nothing while a save runs or canSave() is false.
    void save();
    // Removes the saved record (no confirmation), then removed(id). Nothing when adding.
    void remove();
    // cancelled(); a save in flight goes on.
    void cancel();

    QLabel* titleLabel() const { return title_; }
    QLineEdit* passwordField() const { return password_; }
    QLabel* passwordLabel() const { return passwordLabel_; }
    QPushButton* removeButton() const { return removeButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    SaveButton* saveButton() const { return saveButton_; }
    QLabel* errorLabel() const { return errorLine_->text(); }
    // The field of the row with this title; null when there is none.
    AutoSelectTextField* field(const QString& title) const;

signals:
    void removed(const QString& id);
    void cancelled();
    void validatingChanged();
    void workEnded();

protected:
    // What one Save runs, made from the fields as they stand when it is pressed.
    struct SaveSteps {
        // On a worker; empty when there is nothing to prove (a blank password). Throws on failure.
        std::function<void()> test;
        // On a worker after a passed test. Throws on failure.
        std::function<void()> store;
        // On the GUI thread once stored: the subclass reports what was stored.
        std::function<void()> stored;
    };

    // `existingID`: the saved record's id when editing, none when adding.
    SourceEditor(const QString& title, std::optional<std::string> existingID, QWidget* parent);

    // Appends a row with an auto-selecting field.
    AutoSelectTextField* addField(const QString& title, const QString& text,
                                  const QString& prompt = {});
    // Appends the masked password row ("Password", or "… (leave blank to keep)" when editing).
    void addPasswordRow();
    // Ends the form: Save follows the fields.
    void finishForm();

    const std::optional<std::string>& existingID() const { return existingID_; }
    virtual SaveSteps saveSteps() = 0;
    // On a worker: removes the saved record with the id.
    virtual std::function<void()> removeStep(const std::string& id) = 0;
    // The text after "Could not connect: " for a failed test; by default the error's own text.
    virtual QString connectFailure(std::exception_ptr error);

private:
    void setValidating(bool validating);
    void setError(std::optional<QString> error);
    void fail(const QString& text);
    void updateSaveButton();

    std::optional<std::string> existingID_;
    bool validating_ = false;
    bool removing_ = false;
    std::optional<QString> error_;

    QLabel* title_;
    QFormLayout* form_;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* password_ = nullptr;
    ErrorLine* errorLine_;
    QPushButton* removeButton_ = nullptr;
    QPushButton* cancelButton_;
    SaveButton* saveButton_;
};

// The message text of a failed call, as its error gives it.
QString errorText(std::exception_ptr error);

}  // namespace tarnwick::app::window
