// Select-all on each gain of focus, one turn of the event loop later: the base class places the
// cursor (a click does) while it handles the focus, which would undo a selection made at once.
#include "app/window/chrome/AutoSelectTextField.h"

#include <QTimer>

namespace tarnwick::app::window {

AutoSelectTextField::AutoSelectTextField(QString titleKey, const QString& text,
                                         const QString& prompt, QWidget* parent)
    : QLineEdit(text, parent), titleKey_(std::move(titleKey)) {
    setPlaceholderText(prompt);
    setAccessibleName(titleKey_);
}

void AutoSelectTextField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Aimed at this field, not at whatever holds the focus when the call runs.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

}  // namespace tarnwick::app::window
