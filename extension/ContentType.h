// The content type of a file from the extension the device reports for it.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::extension {

// The MIME name for the extension (compared without regard to ASCII case); the generic data
// type for an absent, empty or unknown one.
std::string contentTypeForExtension(const std::optional<std::string>& fileExtension);

}  // namespace tarnwick::extension
