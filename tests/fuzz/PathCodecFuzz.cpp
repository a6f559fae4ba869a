// The two path codecs against each other: whatever the client's encoder writes, the emulator's
// strict decoder reads back to the same path, and whatever the decoder accepts is exactly what
// the encoder writes for the path it gives.
#include "kit/PathEncoding.h"
#include "platform/PercentEncoding.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tools/drive-emulator/PathCodec.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);

    const std::string twice = kit::percentEncodePathTwice(input);
    const auto decoded = emulator::decodeTwiceEncodedSegment(twice);
    fuzz::check(decoded && *decoded == input, "a twice-encoded path decodes back");
    if (const auto path = emulator::decodeTwiceEncodedSegment(input)) {
        fuzz::check(kit::percentEncodePathTwice(*path) == input,
                    "the strict decoder accepts only what the encoder writes");
    }

    const std::string once = platform::percentEncode(input);
    const auto plain = emulator::percentDecode(once);
    fuzz::check(plain && *plain == input, "a once-encoded text decodes back");

    // A resource path: its components come back as they were, empty ones dropped.
    const std::string resource = kit::percentEncodeResourcePath(input);
    const auto components = emulator::decodeResourcePath(resource);
    fuzz::check(components.has_value(), "an encoded resource path decodes");
    fuzz::check(emulator::joinPath(*components) == emulator::joinPath(emulator::splitPath(input)),
                "a resource path keeps its components");
    emulator::decodeResourcePath(input);
    return 0;
}
