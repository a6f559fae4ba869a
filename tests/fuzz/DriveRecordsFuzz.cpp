// The Drive service's answers as the client decodes them: the drive list, a listing, one item,
// a saved device, and an error body. Each either decodes or fails with the decoder's own error;
// a decoded saved device encodes back to a record that decodes to itself.
#include "kit/DriveEnvelopes.h"
#include "kit/JsonStrict.h"
#include "kit/ServerConnection.h"
#include "kit/UnifiDriveError.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace tarnwick;

namespace {

template <class T>
std::optional<T> decoded(std::string_view body) {
    try {
        return kit::json::decodeText<T>(body);
    } catch (const kit::DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, size);
    decoded<kit::DrivesEnvelope>(body);
    decoded<kit::ChildrenEnvelope>(body);
    if (const auto node = decoded<kit::DriveNode>(body)) {
        fuzz::check(node->size >= 0, "a listed size is never negative");
    }
    if (const auto device = decoded<kit::ServerConnection>(body)) {
        fuzz::check(decoded<kit::ServerConnection>(device->toJson().dump()) == device,
                    "a saved device encodes back to itself");
    }
    // An error answer's body as the message carries it.
    const std::string text = kit::UnifiDriveError::bodyText(body);
    fuzz::check(text.empty() || text == body, "a body is carried whole or not at all");
    const auto error = kit::UnifiDriveError::http(500, "/p", text);
    fuzz::check(std::string_view(error.what()).substr(0, 15) == "HTTP 500 for /p",
                "the message starts with the status and path");
    fuzz::check(kit::json::parse(kit::json::Json(std::string(error.what())).dump()).is_string(),
                "the message is valid UTF-8");
    error.describe();
    return 0;
}
