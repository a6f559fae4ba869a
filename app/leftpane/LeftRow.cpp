// A left-pane row's derived fields: the name's extension.
#include "app/leftpane/LeftRow.h"

namespace tarnwick::app {

QString extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) {
        return {};
    }
    return name.mid(dot + 1).toLower();
}

}  // namespace tarnwick::app
