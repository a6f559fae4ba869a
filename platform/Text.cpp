// ICU behind the text helpers; one character break iterator per thread, since making one is
// costly and an iterator must not be shared between threads.
#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tarnwick::platform {

namespace {

// ICU indexes with int32_t.
int32_t icuLength(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for ICU: " + std::to_string(s.size()) + " bytes");
    }
    return static_cast<int32_t>(s.size());
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), icuLength(s)));
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

[[noreturn]] void icuFailure(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            icuFailure("character break iterator", status);
        }
        return it;
    }();
    return *iterator;
}

// Walks the grapheme boundaries of the text, from its start or from its end; `visit` gets each
// boundary's byte offset (walking back, the last one is 0) and returns false to stop.
enum class Walk { forward, backward };

template <class Visit>
void forEachBoundary(std::string_view s, Visit visit, Walk walk = Walk::forward) {
    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, s.data(), icuLength(s), &status);
    if (U_FAILURE(status)) {
        icuFailure("open text", status);
    }
    icu::BreakIterator& it = characterIterator();
    it.setText(&text, status);
    if (U_SUCCESS(status)) {
        const bool forward = walk == Walk::forward;
        forward ? it.first() : it.last();
        for (int32_t at = forward ? it.next() : it.previous(); at != icu::BreakIterator::DONE;
             at = forward ? it.next() : it.previous()) {
            if (!visit(static_cast<std::size_t>(at))) {
                break;
            }
        }
    }
    // The iterator keeps a shallow clone pointing into the caller's bytes; it is never read
    // again before the next call gives it new text.
    utext_close(&text);
    if (U_FAILURE(status)) {
        icuFailure("character boundaries", status);
    }
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = icuLength(s);
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string escapingInvalidUTF8(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = icuLength(s);
    std::string out;
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        for (int32_t k = start; k < i; ++k) {
            if (c < 0) {
                out += "\\x";
                out += hex[bytes[k] >> 4];
                out += hex[bytes[k] & 0xF];
            } else {
                out += static_cast<char>(bytes[k]);
            }
        }
    }
    return out;
}

std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        icuFailure("NFC normalizer", status);
    }
    icu::UnicodeString result = normalizer->normalize(toUnicode(s), status);
    if (U_FAILURE(status)) {
        icuFailure("NFC normalization", status);
    }
    return toUTF8(result);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    if (!isValidUTF8(a) || !isValidUTF8(b)) {
        return false;
    }
    return nfc(a) == nfc(b);
}

std::size_t graphemeCount(std::string_view s) {
    std::size_t count = 0;
    forEachBoundary(s, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string graphemePrefix(std::string_view s, std::size_t n) {
    std::size_t end = 0;
    std::size_t seen = 0;
    if (n > 0) {
        forEachBoundary(s, [&](std::size_t at) {
            end = at;
            return ++seen < n;
        });
    }
    return std::string(s.substr(0, end));
}

std::string prefixWithinBytes(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) {
        return std::string(s);
    }
    std::size_t end = 0;
    forEachBoundary(s, [&](std::size_t at) {
        if (at > maxBytes) {
            return false;
        }
        end = at;
        return true;
    });
    return std::string(s.substr(0, end));
}

// Counted from the end: the cost is the tail's, however long the text before it.
std::string graphemeSuffix(std::string_view s, std::size_t n) {
    std::size_t start = s.size();
    std::size_t seen = 0;
    if (n > 0) {
        forEachBoundary(
            s,
            [&](std::size_t at) {
                start = at;
                return ++seen < n;
            },
            Walk::backward);
    }
    return std::string(s.substr(start));
}

std::string lowercased(std::string_view s) {
    icu::UnicodeString u = toUnicode(s);
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

std::string asciiLowercased(std::string_view s) {
    std::string lowered(s);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lowered;
}

}  // namespace tarnwick::platform
