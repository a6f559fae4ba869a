// The listing keys: lower-cased, NFC, as Unicode scalars.
#include "app/guithread/ListingOrder.h"

namespace tarnwick::app {

QList<uint> listingKey(const QString& name) {
    return name.toLower().normalized(QString::NormalizationForm_C).toUcs4();
}

QList<uint> folderFirstKey(bool isDir, const QString& name) {
    QList<uint> key = listingKey(name);
    key.prepend(isDir ? uint(u'0') : uint(u'1'));
    return key;
}

}  // namespace tarnwick::app
