// Response header lines as the server sent them, with lookup by name for the few that matter.
#include "platform/http/HttpHeaders.h"

#include <algorithm>

namespace tarnwick::platform {

namespace {
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

HttpHeaders::LineKind HttpHeaders::readLine(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        clear();
        return LineKind::statusLine;
    }
    if (trim(line).empty()) {
        return LineKind::end;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        appendToLast(trim(line));
        return LineKind::field;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return LineKind::field;
}

bool headerNameEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

void HttpHeaders::add(std::string name, std::string value) {
    lines_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::appendToLast(std::string_view more) {
    if (lines_.empty()) {
        return;
    }
    auto& v = lines_.back().second;
    if (!v.empty() && !more.empty()) {
        v.push_back(' ');
    }
    v.append(more);
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (headerNameEquals(it->first, name)) {
            return it->second;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::platform
