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

    static ChildrenEnvelope fromJson(const json::Json& value) {
        return {json::optional<std::vector<DriveNode>>(value, "files")
                    .value_or(std::vector<DriveNode>{})};
    }
};

}  // namespace tarnwick::kit
