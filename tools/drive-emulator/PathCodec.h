// Strict reading of the two path encodings the Drive service takes in its URLs: one
// percent-encoded URL segment that holds a whole path encoded twice, and a slash-separated path
// encoded once. Anything that a correct encoder cannot have produced is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::emulator {

// RFC 3986 unreserved: A-Z a-z 0-9 - . _ ~
bool isUnreserved(char c);

// Decodes every %XX escape once. "+" stays "+". A malformed escape gives nothing.
std::optional<std::string> percentDecode(std::string_view raw);

// The device path carried in one segment of a version 2 URL. A correct client encodes the path
// with the unreserved set and then encodes that text again, so the segment holds only unreserved
// characters and escapes of other bytes in upper-case hex, and so does the text after one
// decoding. A segment encoded only once (its slashes come out of the first decoding), with any
// other set, with an escaped unreserved character or with lower-case hex gives nothing.
std::optional<std::string> decodeTwiceEncodedSegment(std::string_view raw);

// The components of a version 1 resource path ("/a/b%20c" -> {"a", "b c"}): split at "/", each
// piece decoded once. Empty pieces (doubled or trailing slashes) are dropped. Nothing on a
// malformed escape.
std::optional<std::vector<std::string>> decodeResourcePath(std::string_view raw);

// Splits a decoded device path ("/a/b") into its components, dropping empty ones.
std::vector<std::string> splitPath(std::string_view path);

// A name that can stand for one entry of a folder: not empty, not "." or "..", no "/" or NUL.
bool isPlainName(std::string_view name);

// Joins components back into a device path: "/" for none.
std::string joinPath(const std::vector<std::string>& components);

}  // namespace tarnwick::emulator
