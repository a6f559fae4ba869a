// A read-only, selectable, monospaced text view for a log: it replaces its text only when the
// text changed, then scrolls to the end, so an unchanged text keeps the reader's place.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace tarnwick::app::window {

class LogTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogTextView(QWidget* parent = nullptr);

    // Shows `text`; nothing happens when it is what the view already shows.
    void setLogText(const QString& text);
    const QString& logText() const { return text_; }

private:
    QString text_;
};

}  // namespace tarnwick::app::window
