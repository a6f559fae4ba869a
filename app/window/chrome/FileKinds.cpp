// The row texts and symbols shared by both panes.
#include "app/window/chrome/FileKinds.h"

#include <QLocale>
#include <QSet>

#include "platform/ByteCount.h"

namespace tarnwick::app::window {

QString fileIcon(const QString& ext, bool isDir) {
    if (isDir) {
        return QStringLiteral("folder.fill");
    }
    struct Kind {
        QSet<QString> extensions;
        QString symbol;
    };
    // Built on the first call and kept. The entries must be lower case and without a dot, since
    // the lookup compares them with the lowered extension as it is.
    static const Kind kinds[] = {
        {{"mp4", "mov", "mkv", "avi", "m4v"}, QStringLiteral("film")},
        {{"jpg", "jpeg", "png", "gif", "heic", "tiff"}, QStringLiteral("photo")},
        {{"mp3", "flac", "wav", "aac", "m4a"}, QStringLiteral("music.note")},
        {{"pdf"}, QStringLiteral("doc.richtext")},
        {{"zip", "tar", "gz", "7z", "dmg", "iso"}, QStringLiteral("shippingbox")},
    };
    const QString lower = ext.toLower();
    for (const Kind& kind : kinds) {
        if (kind.extensions.contains(lower)) {
            return kind.symbol;
        }
    }
    // Reached by an empty extension as well as by an unlisted one.
    return QStringLiteral("doc");
}

QString sizeText(std::int64_t size, bool isDir) {
    if (isDir || size <= 0) {
        return {};
    }
    return QString::fromStdString(platform::formatByteCount(size));
}

QString shortDateText(const std::optional<QDateTime>& date) {
    if (!date || !date->isValid()) {
        return {};
    }
    // The date and the time each in their short form, without seconds: the short date-time
    // form of some locales (the C locale's) is a long one.
    const QLocale locale;
    // A date held in UTC or another zone is shown in the user's own time.
    const QDateTime local = date->toLocalTime();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm"; a format without ":ss" passes unchanged.
    timeFormat.remove(QLatin1String(":ss"));
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(local.time(), timeFormat);
}

// An unknown usage and a usage of 0 look the same to the user: both give no text.
QString driveUsageText(const kit::Drive& drive) {
    if (!drive.usage || *drive.usage < 1) {
        return {};
    }
    return QString::fromStdString(platform::formatByteCount(*drive.usage)) +
           QStringLiteral(" used");
}

// The match is case-sensitive, so "List" gives none and the caller has to pick a mode itself.
std::optional<FileViewMode> fileViewMode(const QString& rawValue) {
    if (rawValue == QLatin1String("list")) {
        return FileViewMode::list;
    }
    if (rawValue == QLatin1String("icon")) {
        return FileViewMode::icon;
    }
    return std::nullopt;
}

// The inverse of `fileViewMode`: both texts written here are read back as the same mode. A mode
// added to the enum would come out as "icon" until it is handled in both functions.
QString rawValue(FileViewMode mode) {
    return mode == FileViewMode::list ? QStringLiteral("list") : QStringLiteral("icon");
}

}  // namespace tarnwick::app::window
