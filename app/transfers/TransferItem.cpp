#include "app/transfers/TransferItem.h"

#include "app/guithread/ByteCount.h"

namespace tarnwick::app {

QString TransferItem::speedText() const {
    if (!(bytesPerSec > 1.0)) {
        return {};
    }
    return QString::fromStdString(formatByteCount(static_cast<std::int64_t>(bytesPerSec))) +
           QStringLiteral("/s");
}

}  // namespace tarnwick::app
