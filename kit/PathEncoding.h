// The two encodings of device paths in Drive service URLs, over platform's percent-encoder.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::kit {

// For version 2 calls, where the whole path is one URL segment: encoded with the unreserved set
// (A-Z a-z 0-9 - . _ ~), then encoded again. "/" becomes %252F.
std::string percentEncodePathTwice(std::string_view text);

// For version 1 resource calls: "/" plus the path less its leading and trailing slashes, encoded
// once with the unreserved set and "/". "/My Files/a+b.txt" becomes /My%20Files/a%2Bb.txt.
std::string percentEncodeResourcePath(std::string_view path);

}  // namespace tarnwick::kit
