// The owner of an item on the device, nested in a folder listing's entries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct DriveOwner {
    std::optional<std::string> id;
    std::optional<std::string> fullName;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;

    friend bool operator==(const DriveOwner&, const DriveOwner&) = default;

    static DriveOwner fromJson(const json::Json& value);
};

// A listing entry's owner, or none: held once and shared by copies and by the entries of a
// listing that name the same owner (most entries of a folder do). Compared by value.
class SharedDriveOwner {
public:
    SharedDriveOwner() = default;
    SharedDriveOwner(std::nullopt_t) {}
    SharedDriveOwner(DriveOwner owner)
        : owner_(std::make_shared<const DriveOwner>(std::move(owner))) {}
    SharedDriveOwner(std::optional<DriveOwner> owner) {
        if (owner) {
            owner_ = std::make_shared<const DriveOwner>(std::move(*owner));
        }
    }

    bool has_value() const { return owner_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const DriveOwner& operator*() const { return *owner_; }
    const DriveOwner* operator->() const { return owner_.get(); }

    // Takes the other's copy when both hold the same owner, so that one copy is kept.
    void shareWith(const SharedDriveOwner& other) {
        if (owner_ != other.owner_ && *this == other) {
            owner_ = other.owner_;
        }
    }

    friend bool operator==(const SharedDriveOwner& a, const SharedDriveOwner& b) {
        return a.owner_ == b.owner_ || (a.owner_ && b.owner_ && *a.owner_ == *b.owner_);
    }

private:
    std::shared_ptr<const DriveOwner> owner_;
};

}  // namespace tarnwick::kit
