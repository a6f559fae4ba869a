// The listing keys: lower-cased, NFC, as Unicode scalars.
#include "app/guithread/ListingOrder.h"

namespace tarnwick::app {

QList<uint> listingKey(const QString& name) {
    return name.toLower().normalized(QString::NormalizationForm_C).toUcs4();
}

std::string listingKeyBytes(std::string_view utf8) {
    std::string key(utf8);
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            const QString name =
                QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
            return name.toLower().normalized(QString::NormalizationForm_C).toStdString();
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

QList<uint> folderFirstKey(bool isDir, const QString& name) {
    QList<uint> key = listingKey(name);
    key.prepend(isDir ? uint(u'0') : uint(u'1'));
    return key;
}

std::string folderFirstKeyBytes(bool isDir, std::string_view utf8) {
    return (isDir ? "0" : "1") + listingKeyBytes(utf8);
}

}  // namespace tarnwick::app
