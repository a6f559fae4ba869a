// An item as brastel describes it to the extension: the template of a creation, the changed item
// of a rename, and the stand-in of a file made through the mount until the device answers.
#pragma once

#include <string>

#include "platform/fileprovider/Item.h"

namespace tarnwick::brastel {

class TemplateItem : public fileprovider::Item {
public:
    struct Fields {
        fileprovider::ItemIdentifier identifier;
        fileprovider::ItemIdentifier parent;
        std::string filename;
        bool folder = false;
        std::uint32_t capabilities = 0;
        std::int64_t size = 0;
        std::int64_t modificationMs = 0;
        fileprovider::ItemVersion version;
    };
    explicit TemplateItem(Fields fields) : f_(std::move(fields)) {}

    fileprovider::ItemIdentifier itemIdentifier() const override { return f_.identifier; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return f_.parent; }
    std::string filename() const override { return f_.filename; }
    std::optional<std::string> contentType() const override {
        return std::string(f_.folder ? fileprovider::folderContentType
                                     : fileprovider::dataContentType);
    }
    std::uint32_t capabilities() const override { return f_.capabilities; }
    std::optional<std::int64_t> documentSize() const override {
        return f_.folder ? std::nullopt : std::optional(f_.size);
    }
    std::optional<std::int64_t> contentModificationDate() const override {
        return f_.modificationMs;
    }
    fileprovider::ItemVersion itemVersion() const override { return f_.version; }

private:
    Fields f_;
};

}  // namespace tarnwick::brastel
