// The name prompt's layout and its two buttons.
#include "app/window/chrome/NamePrompt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/window/chrome/Palette.h"

namespace tarnwick::app::window {

NamePrompt::NamePrompt(const Options& options, QWidget* parent)
    : QDialog(parent),
      title_(new QLabel(options.title, this)),
      field_(new QLineEdit(options.text, this)),
      cancel_(new QPushButton(tr("Cancel"), this)),
      confirm_(new QPushButton(options.confirm, this)) {
    setWindowTitle(options.title);
    // Blocks the parent window only; the application's other windows stay usable while the sheet
    // is open.
    setWindowModality(Qt::WindowModal);
    fillAppBackground(*this);

    QFont headline = title_->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    title_->setFont(headline);
    // Without this, QLabel would guess the format, and a title that looks like markup would be
    // rendered instead of shown as it is.
    title_->setTextFormat(Qt::PlainText);

    field_->setPlaceholderText(tr("Name"));
    field_->setFixedWidth(280);
    // The rounded-border field style.
    field_->setStyleSheet(QStringLiteral(
        "QLineEdit { border: 1px solid #3A3F4A; border-radius: 5px; padding: 3px 6px; }"
        "QLineEdit:focus { border-color: palette(highlight); }"));

    // Return presses the confirm button only while it is enabled; Escape rejects.
    cancel_->setAutoDefault(false);
    confirm_->setAutoDefault(false);
    confirm_->setDefault(true);
    // Set by hand because the field got its text in the initialiser list, before `textChanged` was
    // connected.
    confirm_->setEnabled(!options.text.isEmpty());

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);
    layout->addWidget(title_);
    layout->addWidget(field_);
    layout->addLayout(buttons);
    // Ties the dialog to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // `textChanged` also fires when code sets the field's text, so `textEdited` is emitted for
    // that too, not just for typing.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        confirm_->setEnabled(!text.isEmpty());
        emit textEdited(text);
    });
    // Cancelling emits no `confirmed`; the presenter learns of it through the dialog's own
    // `rejected` and `finished`.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, [this] {
        // Emitted before `accept`, so that a listener runs while the sheet is still open and can
        // read `text` from it.
        emit confirmed();
        accept();
    });
}

QString NamePrompt::text() const {
    return field_->text();
}

}  // namespace tarnwick::app::window
