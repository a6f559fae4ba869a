// A one-line text field that selects all of its text each time it gains keyboard focus, so that
// what the user types replaces the whole value. The editors build their plain entries from it.
#pragma once

#include <QLineEdit>

namespace tarnwick::app::window {

class AutoSelectTextField : public QLineEdit {
    Q_OBJECT
public:
    // `titleKey` is the field's title, shown verbatim by the form that holds it.
    AutoSelectTextField(QString titleKey, const QString& text, const QString& prompt = {},
                        QWidget* parent = nullptr);

    const QString& titleKey() const { return titleKey_; }

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    QString titleKey_;
};

}  // namespace tarnwick::app::window
