// The shared parts of the editor forms: title, error line, Save button with its spinner, keys,
// the password row and the save's state.
#include "app/window/main/editors/EditorChrome.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/window/chrome/Palette.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {
namespace {
// Builds the widgets that the editor forms share and holds the state of a save: whether one is
// running and which error is shown. A subclass makes its rows, then calls addFooter, which creates
// the error line and the Save button. The other EditorForm methods use those two pointers
// unchecked, so addFooter has to run first. During a save, setValidating drives the spinner, the
// button's enabled state, the signal and the subclass hook, while setError keeps the stored error
// and the visible line in step.
const QColor errorRed(0xFF, 0x45, 0x3A);
}  // namespace

QLabel* editorTitle(const QString& text) {
    auto* title = new QLabel(text);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.45);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    return title;
}

ErrorLine::ErrorLine(QWidget* parent) : QWidget(parent), text_(new QLabel) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(symbols::pixmap(QStringLiteral("exclamationmark.triangle.fill"), 14, errorRed,
                                    devicePixelRatioF()));
    icon->setProperty("symbol", QStringLiteral("exclamationmark.triangle.fill"));
    text_->setWordWrap(true);
    // Lets the user copy the message, for example a host key fingerprint to compare.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setStyleSheet(QStringLiteral("color: %1;").arg(errorRed.name()));
    line->addWidget(icon, 0, Qt::AlignTop);
    line->addWidget(text_, 1);
    hide();
}

// Visibility follows whether there is a message, not its length: an empty string still shows the
// symbol, and only nullopt hides the line.
void ErrorLine::setMessage(const std::optional<QString>& message) {
    text_->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

SaveButton::SaveButton(QWidget* parent)
    : QPushButton(QStringLiteral("Save"), parent), spinner_(new QProgressBar(this)) {
    // The fixed width keeps the button from shrinking when setBusy takes its text away.
    setFixedWidth(84);
    setDefault(true);
    setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border: none;"
                                 " border-radius: 4px; padding: 4px 12px; }")
                      .arg(Color::accent().name()));
    // A range of 0 to 0 puts the bar in Qt's indeterminate mode, as a save has no measurable
    // progress.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(40, 8);
    spinner_->setStyleSheet(
        QStringLiteral("QProgressBar { background: rgba(255,255,255,0.15); border: none;"
                       " border-radius: 4px; } QProgressBar::chunk { background: %1;"
                       " border-radius: 4px; }")
            .arg(Color::accent().name()));
    spinner_->hide();
    auto* inside = new QHBoxLayout(this);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->addWidget(spinner_, 0, Qt::AlignCenter);
}

// Changes the look only; EditorForm::updateSaveButton decides whether the button can be pressed.
void SaveButton::setBusy(bool busy) {
    setText(busy ? QString() : QStringLiteral("Save"));
    spinner_->setVisible(busy);
}

bool SaveButton::isBusy() const {
    // isVisible() would be false whenever the form itself is hidden, so a save running in a hidden
    // editor would look idle. isHidden() reads just the spinner's own flag.
    return !spinner_->isHidden();
}

FormButtons formButtons(QWidget& form, QPushButton* leading, std::function<void()> onSave,
                        std::function<void()> onCancel) {
    FormButtons b{new QHBoxLayout, new QPushButton(QStringLiteral("Cancel")), new SaveButton};
    if (leading != nullptr) {
        b.row->addWidget(leading);
    }
    b.row->addStretch(1);
    b.row->addWidget(b.cancel);
    b.row->addWidget(b.save);
    QObject::connect(b.cancel, &QPushButton::clicked, &form, onCancel);
    QObject::connect(b.save, &QPushButton::clicked, &form, onSave);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &form);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    // The last use of onCancel, so it can be moved; the Cancel connection above took a copy.
    QObject::connect(escape, &QShortcut::activated, &form, std::move(onCancel));
    // Qt reports the main Return key and the keypad's Enter as different keys, so each needs its
    // own shortcut.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), &form);
        enter->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(enter, &QShortcut::activated, &form, [save = b.save, onSave] {
            // A shortcut bypasses the button, so the enabled state must be checked here; otherwise
            // Return would call onSave with incomplete fields or during a save.
            if (save->isEnabled()) {
                onSave();
            }
        });
    }
    return b;
}

EditorForm::EditorForm(QWidget* parent) : QWidget(parent) {}

QLabel* EditorForm::errorLabel() const {
    return errorLine_->text();
}

void EditorForm::makePasswordRow(bool editing) {
    password_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName(QStringLiteral("Password"));
    passwordLabel_ = new QLabel(editing ? QStringLiteral("Password (leave blank to keep)")
                                        : QStringLiteral("Password"));
}

void EditorForm::addFooter(QVBoxLayout& column, QPushButton* leading) {
    errorLine_ = new ErrorLine;
    column.addWidget(errorLine_);
    // The lambdas call the virtual save() and cancel() only on a key or click, so addFooter may
    // run in a base constructor. For the same reason it leaves the button's first state to a later
    // updateSaveButton(), which needs the subclass's canSave().
    const FormButtons buttons = formButtons(
        *this, leading, [this] { save(); }, [this] { cancel(); });
    cancelButton_ = buttons.cancel;
    saveButton_ = buttons.save;
    column.addLayout(buttons.row);
    column.addStretch(1);
}

void EditorForm::updateSaveButton() {
    // Fields stay editable during a save, and typing in them calls this; the validating_ test
    // keeps that from enabling Save again.
    saveButton_->setEnabled(!validating_ && canSave());
}

void EditorForm::setValidating(bool validating) {
    if (validating_ == validating) {
        return;
    }
    // The flag changes first because updateSaveButton() and the signal's receivers read it. The
    // hook comes last, so no member is touched after it.
    validating_ = validating;
    saveButton_->setBusy(validating);
    updateSaveButton();
    emit validatingChanged();
    validatingSettled();
}

void EditorForm::setError(std::optional<QString> error) {
    error_ = std::move(error);
    errorLine_->setMessage(error_);
}

void EditorForm::fail(const QString& text) {
    // The error is set before validating ends, so receivers of validatingChanged() already find
    // it.
    setError(text);
    setValidating(false);
}

}  // namespace tarnwick::app::window
