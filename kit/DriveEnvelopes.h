// The wrappers around the drive list and a listing's entries; the listing calls unwrap them.
#pragma once

#include <vector>

#include "kit/Drive.h"
#include "kit/DriveNode.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct DrivesEnvelope {
    std::vector<Drive> drives;  // required: an answer without "drives" fails

    static DrivesEnvelope fromJson(const json::Json& value) {
        return {json::required<std::vector<Drive>>(value, "drives")};
    }
};

struct ChildrenEnvelope {
    std::vector<DriveNode> files;  // missing or null: an empty folder

    // Entries that follow one another with the same owner share one copy of it.
    static ChildrenEnvelope fromJson(const json::Json& value) {
        ChildrenEnvelope envelope{json::optional<std::vector<DriveNode>>(value, "files")
                                      .value_or(std::vector<DriveNode>{})};
        for (std::size_t i = 1; i < envelope.files.size(); ++i) {
            envelope.files[i].owner.shareWith(envelope.files[i - 1].owner);
        }
        return envelope;
    }
};

}  // namespace tarnwick::kit
