// The digest of a listing that serves as a container's sync anchor: SHA-256 over the listing's
// lines in Unicode order, each ended by a line feed. The same listing always gives the same
// digest, in any order and in any run.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::extension {

// 32 bytes. Lines are ordered by their canonically composed (NFC) forms and hashed as they
// stand; equal lines are all kept.
std::string listingDigest(std::vector<std::string> lines);

}  // namespace tarnwick::extension
