// The About panel.
#include "app/window/preferences/AboutDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/guithread/PlatformTexts.h"
#include "app/window/chrome/Palette.h"

namespace tarnwick::app::window {

// Builds a fixed-width panel of three centred texts above an OK button. The description is a
// function of its own, which the credits text extends and the preferences dialog also shows.
// present() creates the panel, has it delete itself on close and opens it without waiting for the
// answer.
QString AboutDialog::description() {
    return QStringLiteral("A native uploader and on-demand %1 mount for UniFi UNAS Drive.")
        .arg(QString::fromUtf8(platformText::fileManager));
}

QString AboutDialog::credits() {
    return description() + QStringLiteral(
                               "\n\n"
                               "UniFi and UNAS are trademarks of their holder.\n"
                               "Tarnwick is not affiliated with or endorsed by it.");
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Tarnwick"));
    fillAppBackground(*this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(8);
    auto* name = new QLabel(QStringLiteral("Tarnwick"));
    QFont big = name->font();
    // Scaled from the label's own font, so the heading follows the user's font size: 10 points
    // become 16.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setWeight(QFont::DemiBold);
    name->setFont(big);
    name->setAlignment(Qt::AlignCenter);
    auto* version =
        new QLabel(QStringLiteral("Version %1").arg(QApplication::applicationVersion()));
    version->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(credits());
    QFont small = text->font();
    small.setPointSize(11);
    text->setFont(small);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(name);
    column->addWidget(version);
    column->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    column->addWidget(buttons);
    // The panel is as tall as its texts at its fixed width: a wrapped text's height depends on
    // the width, which the layout does not ask for on its own.
    constexpr int panelWidth = 420;
    const QMargins margins = column->contentsMargins();
    // With side margins of 24 each the text gets 420 - 24 - 24 = 372 pixels. The font, word wrap
    // and margins must be set before this line, as the height is worked out from them.
    text->setMinimumHeight(text->heightForWidth(panelWidth - margins.left() - margins.right()));
    setFixedWidth(panelWidth);
}

// The panel is gone once closed, so a caller that keeps the returned pointer should hold it in a
// QPointer.
AboutDialog* AboutDialog::present(QWidget* parent) {
    auto* dialog = new AboutDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    return dialog;
}

}  // namespace tarnwick::app::window
