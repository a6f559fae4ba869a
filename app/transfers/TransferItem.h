// One row of the transfer list: a file going up to the device or down to this computer.
#pragma once

#include <QString>
#include <QUuid>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::app {

struct TransferItem {
    enum class Dir { up, down };
    using Clock = std::chrono::steady_clock;

    QUuid id;
    QString name;
    Dir dir = Dir::up;
    std::int64_t transferred = 0;  // in the units of the client's progress reports
    std::int64_t total = 0;        // 0 until the first report
    bool waiting = false;          // queued behind the transfers running now
    bool done = false;             // finished, failed or cancelled
    bool cancelled = false;
    std::optional<QString> error;  // the failure text, or "Cancelled"
    double bytesPerSec = 0;
    std::int64_t sampleBytes = 0;  // transferred at the last speed sample
    Clock::time_point sampleTime;  // time of the last speed sample

    bool operator==(const TransferItem&) const = default;

    // The speed as a file-style byte count and "/s", empty at 1 B/s or less (and on ended rows).
    QString speedText() const;
};

}  // namespace tarnwick::app
