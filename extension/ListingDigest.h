// The digest of a listing that serves as a container's sync anchor: SHA-256 over the listing's
// lines in Unicode order, each ended by a line feed. The same listing always gives the same
// digest, in any order and in any run.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::extension {

// One listing line of the fields, joined by "|". Within a field "\", "|" and a line feed are
// written "\\", "\|" and "\n", so no name or date can forge a field or a line of another listing;
// a field without them stands as it is.
std::string listingLine(std::initializer_list<std::string_view> fields);

// 32 bytes. Lines are ordered by their canonically composed (NFC) forms, canonically equal ones
// by their bytes, and hashed as they stand; equal lines are all kept.
std::string listingDigest(std::vector<std::string> lines);

}  // namespace tarnwick::extension
