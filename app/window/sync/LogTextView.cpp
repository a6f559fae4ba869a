// The log text view.
#include "app/window/sync/LogTextView.h"

#include <QFontDatabase>
#include <QScrollBar>

namespace tarnwick::app::window {

// Fixes the widget's look and interaction once, then leaves all text changes to setLogText, which
// compares against text_ and not against the document.
LogTextView::LogTextView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    mono.setWeight(QFont::Normal);
    setFont(mono);
    document()->setDocumentMargin(8);
    // The sheet's background shows through.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
}

void LogTextView::setLogText(const QString& text) {
    // Replacing the text would drop the selection and scroll position, so an equal text must leave
    // before setPlainText.
    if (text == text_) {
        return;
    }
    text_ = text;
    setPlainText(text);
    // setPlainText leaves the cursor at the start, so the cursor goes to the end before the scroll
    // bar does.
    moveCursor(QTextCursor::End);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace tarnwick::app::window
