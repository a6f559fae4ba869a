// The transfer row's shown texts.
#include "app/transfers/TransferItem.h"

#include "platform/ByteCount.h"

namespace tarnwick::app {

// Written as a negated test so that NaN also gives an empty text.
QString TransferItem::speedText() const {
    if (!(bytesPerSec > 1.0)) {
        return {};
    }
    // The cast drops the fraction: 1.9 is formatted as 1 byte.
    return QString::fromStdString(
               platform::formatByteCount(static_cast<std::int64_t>(bytesPerSec))) +
           QStringLiteral("/s");
}

}  // namespace tarnwick::app
