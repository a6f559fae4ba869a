// The form shared by the SFTP server and SMB share editors, shown by the left pane in place of its
// listing: a title, a grouped form of fields, the error line, Remove / Cancel / Save, and the save
// flow, which proves and stores one snapshot of the fields taken when Save is pressed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/window/main/editors/EditorChrome.h"

class QFormLayout;
class QLabel;
class QPushButton;

namespace tarnwick::app::window {

class AutoSelectTextField;

class SourceEditor : public EditorForm {
    Q_OBJECT
public:
    // The port a Port text names: an optional sign and one or more ASCII digits, nothing else,
    // within 64 bits; `fallback` for any other text, the empty one included. No range check: the
    // connection test refuses a number no port can be.
    static std::int64_t portFromText(const QString& text, std::int64_t fallback);

    ~SourceEditor() override;

    // A save or a removal is still running; workEnded() follows once neither is.
    bool isWorking() const { return isValidating() || removing_; }

    // Takes the snapshot, tests it (unless the password is blank), stores it, then the subclass
    // reports it saved. Does nothing while a save runs or canSave() is false.
    void save() override;
    // Removes the saved record (no confirmation), then removed(id). Nothing when adding.
    void remove();
    // cancelled(); a save in flight goes on.
    void cancel() override;

    QLabel* titleLabel() const { return title_; }
    QPushButton* removeButton() const { return removeButton_; }
    // The field of the row with this title; null when there is none.
    AutoSelectTextField* field(const QString& title) const;

signals:
    void removed(const QString& id);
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

    // `kind`: what the form saves ("SFTP Server"), titled "Add …" or "Edit …"; `existingID`: the
    // saved record's id when editing, none when adding.
    SourceEditor(const QString& kind, std::optional<std::string> existingID, QWidget* parent);

    // Appends a row with an auto-selecting field.
    AutoSelectTextField* addField(const QString& title, const QString& text,
                                  const QString& prompt = {});
    // Appends the Port row: the saved port, or `byDefault` when adding, which it also prompts.
    AutoSelectTextField* addPortField(std::optional<std::int64_t> saved, std::int64_t byDefault);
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

    void validatingSettled() override;

private:
    std::optional<std::string> existingID_;
    bool removing_ = false;

    QLabel* title_;
    QFormLayout* form_;
    QPushButton* removeButton_ = nullptr;
};

// A source editor over the saved records of one Store (SFTPConnectionStore, SMBConnectionStore):
// its store, and the removal of the record edited.
template <class Store>
class StoredSourceEditor : public SourceEditor {
protected:
    // `store`: none means Store::shared().
    StoredSourceEditor(const QString& kind, std::optional<std::string> existingID, Store* store,
                       QWidget* parent)
        : SourceEditor(kind, std::move(existingID), parent), store_(store) {}

    Store& store() const { return store_ != nullptr ? *store_ : Store::shared(); }
    std::function<void()> removeStep(const std::string& id) override {
        return [target = &store(), id] { target->remove(id); };
    }

private:
    Store* store_;
};

}  // namespace tarnwick::app::window
