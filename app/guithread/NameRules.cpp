// The refusal text for a name that is not one path component.
#include "app/guithread/NameRules.h"

namespace tarnwick::app {

bool isSingleComponentName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

std::optional<QString> nameRefusal(const QString& name) {
    if (isSingleComponentName(name)) {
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
