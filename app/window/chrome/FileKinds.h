// What the rows of both panes show besides the name: the symbol of a row's kind, its size and date
// texts, a share's usage text, and the list or icon mode of a pane.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>

#include "kit/Drive.h"

namespace tarnwick::app::window {

// The symbol of a listing row: "folder.fill" for any folder, else by the lower-cased extension.
QString fileIcon(const QString& ext, bool isDir);

// A row's size column: the file-style byte count, empty for folders and sizes of 0 or less.
QString sizeText(std::int64_t size, bool isDir);

// A row's date column: the short date and time of the current locale, empty for none.
QString shortDateText(const std::optional<QDateTime>& date);

// The detail of a share row: its usage as a byte count and " used", empty below one byte.
QString driveUsageText(const kit::Drive& drive);

enum class FileViewMode { list, icon };

// Exactly "list" and "icon"; none for any other text.
std::optional<FileViewMode> fileViewMode(const QString& rawValue);
QString rawValue(FileViewMode mode);

}  // namespace tarnwick::app::window
