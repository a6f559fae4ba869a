// A response head read line by line as the HTTP client reads what libcurl hands it: names hold
// no colon, values have no blanks around them, and a status line starts a fresh block.
#include "platform/http/HttpHeaders.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view rest = fuzz::text(data, size);
    platform::HttpHeaders headers;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
        const auto kind = headers.readLine(rest.substr(0, end));
        rest.remove_prefix(end);
        if (kind == platform::HttpHeaders::LineKind::statusLine) {
            fuzz::check(headers.lines().empty(), "a status line clears the block");
        }
    }
    for (const auto& [name, value] : headers.lines()) {
        fuzz::check(name.find(':') == std::string::npos, "a name holds no colon");
        fuzz::check(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                      value.back() != ' ' && value.back() != '\r'),
                    "a value is trimmed");
        fuzz::check(headers.value(name).has_value(), "every name is found");
    }
    return 0;
}
