// The shared editor form and its save flow.
//
// save():
//   1. snapshot: the subclass reads every field once, now; nothing typed later is used
//   2. error cleared, validating on (Save shows a spinner and is disabled; fields stay editable)
//   3. test       with a password only, on a worker: connect, reach and list what the record
//                 names, close; a failure shows "Could not connect: " + its text and stops
//   4. store      on the same worker, the snapshot as tested; a failure shows
//                 "Could not save: " + its text and stops
//   5. the subclass reports the stored record, validating off
// Cancel does not stop a save: it runs to its end while the editor lives, and the pane keeps a
// hidden editor alive until its work has ended.
#include "app/window/main/editors/SourceEditor.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <limits>

#include "app/guithread/QtText.h"
#include "app/guithread/Tasks.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"

namespace tarnwick::app::window {
namespace {

// A failed connection test, carrying the test's own error.
struct TestFailed {
    std::exception_ptr error;
};

}  // namespace

std::int64_t SourceEditor::portFromText(const QString& text, std::int64_t fallback) {
    static const QRegularExpression form(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!form.match(text).hasMatch()) {
        return fallback;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    return ok ? static_cast<std::int64_t>(value) : fallback;
}

SourceEditor::SourceEditor(const QString& kind, std::optional<std::string> existingID,
                           QWidget* parent)
    : EditorForm(parent), existingID_(std::move(existingID)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    title_ = editorTitle((existingID_ ? QStringLiteral("Edit ") : QStringLiteral("Add ")) + kind);
    column->addWidget(title_);

    auto* group = new QFrame;
    group->setObjectName(QStringLiteral("formGroup"));
    group->setStyleSheet(QStringLiteral("QFrame#formGroup { background: %1; border-radius: 8px; }")
                             .arg(Color::panelBackground().name()));
    form_ = new QFormLayout(group);
    form_->setContentsMargins(14, 12, 14, 12);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form_->setHorizontalSpacing(12);
    form_->setVerticalSpacing(8);
    column->addWidget(group);

    if (existingID_) {
        removeButton_ = new QPushButton(QStringLiteral("Remove"));
        removeButton_->setStyleSheet(QStringLiteral("QPushButton { color: #FF453A; }"));
        connect(removeButton_, &QPushButton::clicked, this, &SourceEditor::remove);
    }
    addFooter(*column, removeButton_);
}

SourceEditor::~SourceEditor() = default;

AutoSelectTextField* SourceEditor::addField(const QString& title, const QString& text,
                                            const QString& prompt) {
    auto* field = new AutoSelectTextField(title, text, prompt);
    // Focus given to the form goes to its first field.
    if (focusProxy() == nullptr) {
        setFocusProxy(field);
    }
    form_->addRow(title, field);
    connect(field, &QLineEdit::textChanged, this, &SourceEditor::updateSaveButton);
    return field;
}

AutoSelectTextField* SourceEditor::addPortField(std::optional<std::int64_t> saved,
                                                std::int64_t byDefault) {
    return addField(QStringLiteral("Port"), QString::number(saved.value_or(byDefault)),
                    QString::number(byDefault));
}

void SourceEditor::addPasswordRow() {
    makePasswordRow(existingID_.has_value());
    form_->addRow(passwordLabel(), passwordField());
    connect(passwordField(), &QLineEdit::textChanged, this, &SourceEditor::updateSaveButton);
}

void SourceEditor::finishForm() {
    updateSaveButton();
}

AutoSelectTextField* SourceEditor::field(const QString& title) const {
    for (int row = 0; row < form_->rowCount(); ++row) {
        auto* f = qobject_cast<AutoSelectTextField*>(
            form_->itemAt(row, QFormLayout::FieldRole)->widget());
        if (f != nullptr && f->titleKey() == title) {
            return f;
        }
    }
    return nullptr;
}

void SourceEditor::validatingSettled() {
    if (!isWorking()) {
        emit workEnded();
    }
}

QString SourceEditor::connectFailure(std::exception_ptr error) {
    return messageOf(error);
}

void SourceEditor::save() {
    if (isValidating() || !canSave()) {
        return;
    }
    SaveSteps steps = saveSteps();
    setError(std::nullopt);
    setValidating(true);
    runTask(
        this,
        [test = std::move(steps.test), store = std::move(steps.store)](std::stop_token) {
            if (test) {
                try {
                    test();
                } catch (...) {
                    throw TestFailed{std::current_exception()};
                }
            }
            store();
        },
        [this, stored = std::move(steps.stored)] {
            stored();
            setValidating(false);
        },
        [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const TestFailed& failed) {
                fail(QStringLiteral("Could not connect: ") + connectFailure(failed.error));
            } catch (...) {
                fail(QStringLiteral("Could not save: ") + messageOf(std::current_exception()));
            }
        });
}

void SourceEditor::remove() {
    if (!existingID_ || removing_) {
        return;
    }
    removing_ = true;
    const QString id = QString::fromStdString(*existingID_);
    // The store's failures are silent: the record is gone or stays, and the pane reads it again.
    const auto after = [this, id] {
        removing_ = false;
        emit removed(id);
        if (!isWorking()) {
            emit workEnded();
        }
    };
    runTask(
        this, [step = removeStep(*existingID_)](std::stop_token) { step(); }, after,
        [after](std::exception_ptr) { after(); });
}

void SourceEditor::cancel() {
    emit cancelled();
}

}  // namespace tarnwick::app::window
