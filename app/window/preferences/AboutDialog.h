// The About panel: the application's name, version and a short credits text.
#pragma once

#include <QDialog>

namespace tarnwick::app::window {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    // Opens one panel over `parent`, window-modal; it deletes itself when closed.
    static AboutDialog* present(QWidget* parent);

    // The one-line description of the application.
    static QString description();
    static QString credits();
};

}  // namespace tarnwick::app::window
