// Strict percent-decoding of the Drive service's two path forms.
#include "tools/drive-emulator/PathCodec.h"

namespace tarnwick::emulator {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An upper-case hex digit, the only kind the client's encoder writes.
int upperHexValue(char c) {
    return (c >= 'a' && c <= 'f') ? -1 : hexValue(c);
}

// True when the text is made only of unreserved characters and escapes of other bytes in
// upper-case hex: what the client's encoder can produce. An escaped unreserved character
// ("%41" for "A") or lower-case hex shows an encoder that does not follow the rule.
bool isEncoderOutput(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return false;
            }
            const int hi = upperHexValue(text[i + 1]);
            const int lo = upperHexValue(text[i + 2]);
            if (hi < 0 || lo < 0 || isUnreserved(static_cast<char>(hi * 16 + lo))) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::optional<std::string> percentDecode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) {
            return std::nullopt;
        }
        const int hi = hexValue(raw[i + 1]);
        const int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::string> decodeTwiceEncodedSegment(std::string_view raw) {
    if (!isEncoderOutput(raw)) {
        return std::nullopt;
    }
    auto once = percentDecode(raw);
    if (!once || !isEncoderOutput(*once)) {
        return std::nullopt;
    }
    return percentDecode(*once);
}

std::optional<std::vector<std::string>> decodeResourcePath(std::string_view raw) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('/', start);
        if (end == std::string_view::npos) {
            end = raw.size();
        }
        const std::string_view piece = raw.substr(start, end - start);
        if (!piece.empty()) {
            auto decoded = percentDecode(piece);
            if (!decoded) {
                return std::nullopt;
            }
            out.push_back(std::move(*decoded));
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            out.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string joinPath(const std::vector<std::string>& components) {
    if (components.empty()) {
        return "/";
    }
    std::string out;
    for (const auto& c : components) {
        out += "/";
        out += c;
    }
    return out;
}

}  // namespace tarnwick::emulator
