// The refusal text for a name that is not one path component.
#include "app/guithread/NameRules.h"

#include "platform/PathComponent.h"

namespace tarnwick::app {

std::optional<QString> nameRefusal(const QString& name) {
    if (platform::isSingleComponent(name.toStdString())) {
        return std::nullopt;
    }
    QString shown = name;
    shown.replace(QChar(u'\0'), QStringLiteral("\\0"));
    return QStringLiteral(
               "Invalid name \"%1\": a name must not be empty, \".\" or \"..\", "
               "and must not contain \"/\".")
        .arg(shown);
}

}  // namespace tarnwick::app
