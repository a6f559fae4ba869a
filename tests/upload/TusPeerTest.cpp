// The client's tus requests against a tus 1.0.0 server that nobody here wrote (tests/support/
// tus-server), so that our reading of the protocol is checked by someone else's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kit/CRC32.h"
#include "kit/TusUpload.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/Files.h"
#include "platform/http/HttpClient.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

constexpr std::string_view kEndpoint = "/proxy/drive/api/v1/files";

TEST(TusPeerTest, ChunksResumedAfterABrokenPatchStoreTheSourceBytes) {
    const std::string url = requireEnv("TARNWICK_TUS_URL");
    const std::filesystem::path store = requireEnv("TARNWICK_TUS_DIR");
    ASSERT_TRUE(url.ends_with(kEndpoint)) << url;
    kit::UnifiDriveClient client(url.substr(0, url.size() - kEndpoint.size()), "tarnwick", "unused",
                                 "local", false);

    constexpr std::size_t kChunk = 64 * 1024;
    const std::string source = patternText(5 * kChunk + 1234);
    const auto size = static_cast<std::int64_t>(source.size());
    kit::CRC32 crc;
    crc.update(source);
    const std::string id = client.tusCreate(
        size, kit::uploadMetadata("peer.bin", "/", platform::randomUUIDString(),
                                  kit::internetDateTime(1714566896), "Share", crc.hex()));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(client.tusOffset(id), 0);

    std::int64_t offset = client.tusPatch(id, 0, std::string_view(source).substr(0, kChunk));
    EXPECT_EQ(offset, static_cast<std::int64_t>(kChunk));

    // A PATCH whose body breaks off after part of the chunk, as a dropped connection would.
    platform::HttpClient raw;
    platform::HttpRequest broken;
    broken.method = "PATCH";
    broken.url = url + "/" + id;
    broken.headers = {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Offset", std::to_string(offset)},
                      {"Content-Type", "application/offset+octet-stream"}};
    broken.bodyLength = static_cast<std::int64_t>(kChunk);
    std::size_t sent = 0;
    broken.bodyReader = [&](char* buffer, std::size_t max) -> std::size_t {
        if (sent >= kChunk / 2)
            throw std::runtime_error("connection cut");
        const std::size_t n = std::min(max, kChunk / 2 - sent);
        std::memcpy(buffer, source.data() + offset + static_cast<std::int64_t>(sent), n);
        sent += n;
        return n;
    };
    EXPECT_THROW(raw.perform(broken), std::runtime_error);

    // The server says how much of the broken chunk it kept; the upload goes on from there.
    const std::int64_t resumed = client.tusOffset(id);
    EXPECT_GE(resumed, offset);
    EXPECT_LE(resumed, offset + static_cast<std::int64_t>(kChunk / 2));

    // A chunk at an offset the server does not hold is refused, and the refusal names the upload.
    try {
        client.tusPatch(id, 0, std::string_view(source).substr(0, kChunk));
        ADD_FAILURE() << "a PATCH at a stale offset was accepted";
    } catch (const kit::UnifiDriveError& e) {
        ASSERT_NE(e.as<kit::UnifiDriveError::Http>(), nullptr) << e.what();
        EXPECT_EQ(e.as<kit::UnifiDriveError::Http>()->status, 409);
        EXPECT_EQ(e.as<kit::UnifiDriveError::Http>()->path, std::string(kEndpoint) + "/" + id);
    }

    // The server handles the broken PATCH in its own time, which may come only after the HEAD
    // above was answered (the HEAD can overtake it on a kept connection). If it comes before the
    // next PATCH, a conflict says the offset moved meanwhile and the server is asked again; if it
    // comes while that PATCH is being written, the server cuts that PATCH short (a request for a
    // busy upload makes its holder stop) and answers with the offset it reached, from which the
    // upload goes on. Either happens at most once, for the one broken PATCH.
    offset = resumed;
    int conflicts = 0;
    while (offset < size) {
        const auto piece =
            std::string_view(source).substr(static_cast<std::size_t>(offset), kChunk);
        std::int64_t next = 0;
        try {
            next = client.tusPatch(id, offset, piece);
        } catch (const kit::UnifiDriveError& e) {
            const auto* http = e.as<kit::UnifiDriveError::Http>();
            if (http == nullptr || http->status != 409 || ++conflicts > 1) {
                throw;
            }
            const std::int64_t moved = client.tusOffset(id);
            EXPECT_GT(moved, offset);
            EXPECT_LE(moved, resumed + static_cast<std::int64_t>(kChunk / 2));
            offset = moved;
            continue;
        }
        const std::int64_t whole = offset + static_cast<std::int64_t>(piece.size());
        if (next != whole) {
            ASSERT_EQ(++conflicts, 1) << "a PATCH fell short at " << next << " of " << whole;
            ASSERT_GT(next, offset);
            ASSERT_LT(next, whole);
            EXPECT_EQ(client.tusOffset(id), next);
        }
        offset = next;
    }
    EXPECT_EQ(client.tusOffset(id), size);
    EXPECT_EQ(readText(store / id), source);
}

}  // namespace
}  // namespace tarnwick::test
