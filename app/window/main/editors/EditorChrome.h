// The parts every editor form shown inside a pane shares: its title, the error line under the
// form, the Save button that shows a spinner while a save runs, and its Return and Escape keys.
#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QProgressBar;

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

}  // namespace tarnwick::app::window
