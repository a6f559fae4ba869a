// Base64: the decoder refuses or gives bytes whose encoding is as long as the text it read and
// decodes to them again, and every byte string encodes to text that decodes back to it. (Text
// whose last digit carries bits the padding drops still decodes, as RFC 4648 allows.)
#include "platform/Base64.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    if (const auto bytes = platform::base64Decode(input)) {
        const std::string again = platform::base64Encode(*bytes);
        fuzz::check(again.size() == input.size(), "decoded text encodes to the same length");
        fuzz::check(platform::base64Decode(again) == bytes, "decoded bytes encode and decode back");
    }
    const auto back = platform::base64Decode(platform::base64Encode(input));
    fuzz::check(back && *back == input, "encoded bytes decode back");
    return 0;
}
