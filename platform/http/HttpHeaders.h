// Response header lines as the server sent them, with lookup by name for the few that matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::platform {

class HttpHeaders {
public:
    using Line = std::pair<std::string, std::string>;

    // What one raw line of a response head was.
    enum class LineKind { statusLine, end, field };
    // Takes one raw line of a response head, its line break included or not: a status line
    // ("HTTP/...", which begins a new block after an interim answer) clears the lines, a blank
    // line ends the head, a line that starts with a space or tab continues the last value, and
    // "Name: value" adds a line (the value without surrounding blanks). A line without a colon
    // is passed over as a field that adds nothing.
    LineKind readLine(std::string_view line);

    void add(std::string name, std::string value);
    // Continues the value of the last line (an obsolete folded header line).
    void appendToLast(std::string_view more);
    void clear() { lines_.clear(); }

    // Every line in the order received.
    const std::vector<Line>& lines() const { return lines_; }
    // The value of the last line with this name, compared without regard to ASCII case.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

private:
    std::vector<Line> lines_;
};

// ASCII case-insensitive equality, as HTTP header names compare.
bool headerNameEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::platform
