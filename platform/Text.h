// Unicode text rules on UTF-8 strings: normalization, canonical equivalence, user-perceived
// characters (grapheme clusters) and locale-free lower-casing, all through ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Invalid UTF-8 (stray bytes, overlong forms, surrogates, cut-off sequences) never crashes:
// nfc() and lowercased() turn each ill-formed sequence into U+FFFD; the grapheme functions count
// each ill-formed sequence as one character and hand back the original bytes.

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view s);

// The text with each byte of an ill-formed UTF-8 sequence written as "\xHH" (upper-case hex), the
// well-formed characters as they are: a name that is no UTF-8, shown so that a reader can tell two
// such names apart.
std::string escapingInvalidUTF8(std::string_view s);

// The canonical composition (NFC) of the text.
std::string nfc(std::string_view s);

// Whether the two texts are canonically equivalent (their NFC forms are equal). Text that is not
// valid UTF-8 is equivalent only to the very same bytes, so that two different stray bytes never
// compare equal through their common replacement character.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The first n user-perceived characters, as the original bytes (never cut inside one); the
// whole text when it has fewer.
std::string graphemePrefix(std::string_view s, std::size_t n);

// The longest start of the text that is whole user-perceived characters and at most `maxBytes`
// bytes long, as the original bytes: a cut to a byte limit that never splits a character.
std::string prefixWithinBytes(std::string_view s, std::size_t maxBytes);

// The last n user-perceived characters, as the original bytes; the whole text when it has fewer.
std::string graphemeSuffix(std::string_view s, std::size_t n);

// Lower case by Unicode's default rules (ICU's root locale): the same result in every locale.
std::string lowercased(std::string_view s);
// Only the letters A-Z lowered, every other byte kept: for names compared as ASCII, cheaply.
std::string asciiLowercased(std::string_view s);

}  // namespace tarnwick::platform
