// The footer text every left-pane source shows below its listing.
#include "app/leftpane/FileSource.h"

namespace tarnwick::app {

QString footerText(std::size_t rowCount, const QString& note) {
    QString text = QString::number(rowCount) +
                   (rowCount == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
    if (!note.isEmpty()) {
        text += QStringLiteral(" \u00B7 ") + note;
    }
    return text;
}

}  // namespace tarnwick::app
