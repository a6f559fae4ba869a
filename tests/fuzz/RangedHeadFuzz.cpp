// The ranged download's checks on the device's answer: the first byte is the size of the partial
// copy already held, the second picks the status, then come the head's lines, a blank line and
// the body. Every answer is either refused with the kit's error or written so that the file holds
// exactly what the head announced, and no progress report runs past its total.
#include "kit/RangedDownload.h"
#include "kit/UnifiDriveError.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzFolder.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static constexpr long kStatuses[] = {200, 206, 204, 205, 416, 404};
    const std::size_t held = data[0] % 32;
    platform::HttpResponse head;
    head.status = kStatuses[data[1] % std::size(kStatuses)];
    std::string_view rest = fuzz::text(data + 2, size - 2);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
        const auto kind = head.headers.readLine(rest.substr(0, end));
        rest.remove_prefix(end);
        if (kind == platform::HttpHeaders::LineKind::end) {
            break;
        }
    }
    for (const auto& [name, value] : head.headers.lines()) {
        if (const auto range = kit::parseContentRange(value)) {
            fuzz::check(range->start <= range->end, "a range does not run backwards");
            fuzz::check(!range->total || range->end < *range->total, "a range ends in its total");
        }
    }

    const auto file = fuzz::fileHolding("f.bin", std::string(held, 'h'));
    bool beyond = false;
    kit::RangedDownload download(file, "/f.bin", [&beyond](std::int64_t done, std::int64_t total) {
        beyond = beyond || done > total;
    });
    try {
        download.onHead(head);
        download.onBytes(rest);
        download.finish(head);
    } catch (const kit::UnifiDriveError&) {
        fuzz::check(!beyond, "progress never passes its total");
        return 0;
    }
    fuzz::check(!beyond, "progress never passes its total");
    const auto written = static_cast<std::size_t>(std::filesystem::file_size(file));
    fuzz::check(written == rest.size() || written == held + rest.size(),
                "the file holds the body, after the held bytes when resumed");
    return 0;
}
