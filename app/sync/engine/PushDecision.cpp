// The push decision, and the device path of a source file's item.
#include "app/sync/engine/PushDecision.h"

#include "platform/InternetDate.h"

namespace tarnwick::app {

double remoteTime(const std::optional<std::string>& modifyTime) {
    if (!modifyTime || modifyTime->empty()) {
        return distantPast;
    }
    const auto millis = platform::parseInternetDateTime(*modifyTime);
    // Dividing by 1000.0 keeps the fraction, so 1500 ms gives 1.5 s.
    return millis ? static_cast<double>(*millis) / 1000.0 : distantPast;
}

bool shouldUpload(PushProfile::Policy policy, const std::optional<kit::DriveNode>& node,
                  std::int64_t sourceSize, double sourceTime) {
    if (!node) {
        return true;
    }
    switch (policy) {
        case PushProfile::Policy::addMissingOnly:
            return false;
        case PushProfile::Policy::sizeDiffers:
            return node->size != sourceSize;
        case PushProfile::Policy::newerWins:
            break;
    }
    // A device item without a readable time counts as distantPast, so any source with a real time
    // replaces it; if both lack one, the difference is 0 and the file is skipped. Exactly 2.0 s is
    // skipped too.
    return sourceTime - remoteTime(node->modifyTime) > 2.0;
}

std::string childPath(const std::string& parent, const std::string& name) {
    // Without the root case, "/" and "a" would give "//a".
    return (parent == "/" ? std::string() : parent) + "/" + name;
}

}  // namespace tarnwick::app
