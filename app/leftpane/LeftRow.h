// One entry of a left-pane listing, the same record for the local, SFTP and SMB sources.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick::app {

struct LeftRow {
    // Unique within one listing. The local source puts the item's full path; the SFTP and SMB
    // sources put the entry's name and address an item by the folder they list plus that name.
    QString id;
    QString name;  // the last component of the path, as shown
    bool isDir = false;
    std::int64_t size = 0;  // bytes; 0 when the source has none (folders of the local source)
    std::optional<QDateTime> modified;
    QString ext;  // lower-cased text after the last dot of the name, empty when there is none

    bool operator==(const LeftRow&) const = default;
};

// The lower-cased extension of a file name: the text after its last dot, empty when the name
// has no dot, ends with one, or its only dot leads (".profile" has none).
QString extensionOf(const QString& name);

}  // namespace tarnwick::app
