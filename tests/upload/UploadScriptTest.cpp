// The upload's send loop against a scripted device: answers that no server gives on demand
// (offsets that stand still, go back, run past the end, or fall inside a chunk) and a file that
// changes while it is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/CRC32.h"
#include "kit/TusUpload.h"
#include "kit/UnifiDriveError.h"
#include "platform/Base64.h"
#include "platform/Cancelled.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

using kit::DriveNode;
using kit::UnifiDriveError;

struct Patch {
    std::int64_t offset;
    std::string data;
};

// A device that keeps what it is sent and answers each PATCH as the test's script says.
class ScriptedDevice : public kit::UploadDevice {
public:
    // One upload of `request` (to drive "Share", folder "/" unless it says otherwise) on this
    // device; its pauses are recorded, never waited.
    kit::UploadResult upload(kit::UploadRequest request) {
        if (request.driveName.empty())
            request.driveName = "Share";
        if (request.directory.empty())
            request.directory = "/";
        return kit::TusUpload(*this, std::move(request),
                              [this](std::chrono::milliseconds pause, std::stop_token) {
                                  pauses.push_back(pause.count() / 1000);
                              })
            .run({});
    }

    // Given the PATCH number (from 0), its offset and length: the offset to answer, or nothing
    // to answer it 503.
    std::function<std::optional<std::int64_t>(int, std::int64_t, std::size_t)> answer =
        [](int, std::int64_t offset, std::size_t length) {
            return offset + static_cast<std::int64_t>(length);
        };
    // The offset a HEAD before a retry reports; nothing makes it fail.
    std::function<std::optional<std::int64_t>()> head = [this] { return offset; };

    std::vector<Patch> patches;
    std::vector<long> pauses;
    std::string metadata;  // as the creation announced it
    int otherCalls = 0;    // stat and delete
    std::string stored;
    std::int64_t offset = 0;
    std::int64_t length = 0;

    kit::Drive resolveDrive(const std::string& name, std::stop_token) override {
        return kit::Drive{"drive-1", name, "shared", {}, {}, {}, {}};
    }
    std::optional<DriveNode> stat(const std::string&, const std::string&,
                                  std::stop_token) override {
        ++otherCalls;
        return std::nullopt;
    }
    void deleteItem(const std::string&, const std::string&, std::stop_token) override {
        ++otherCalls;
    }
    std::string tusCreate(std::int64_t len, const std::string& meta, std::stop_token) override {
        length = len;
        metadata = meta;
        return "up-1";
    }
    std::int64_t tusOffset(const std::string&, std::stop_token) override {
        if (patches.empty())
            return 0;
        const auto reported = head();
        if (!reported)
            throw UnifiDriveError::http(404, "/proxy/drive/api/v1/files/up-1", "");
        return *reported;
    }
    std::int64_t tusPatch(std::int64_t at, std::string_view data) {
        const int n = static_cast<int>(patches.size());
        patches.push_back({at, std::string(data)});
        const auto reported = answer(n, at, data.size());
        if (!reported)
            throw UnifiDriveError::http(503, "/proxy/drive/api/v1/files/up-1", "");
        // The device keeps the bytes up to the offset it reports when that lies within what was
        // sent; an answer outside it keeps nothing.
        const std::int64_t kept = *reported - at;
        if (at == offset && kept > 0 && kept <= static_cast<std::int64_t>(data.size())) {
            stored.append(data.substr(0, static_cast<std::size_t>(kept)));
            offset = static_cast<std::int64_t>(stored.size());
        }
        return *reported;
    }
    // The upload sends from its file; the script sees the bytes that were read for the chunk.
    std::int64_t tusPatchFromFile(const std::string&, std::int64_t at, int fd, std::int64_t len,
                                  std::stop_token) override {
        std::string data(static_cast<std::size_t>(len), '\0');
        const ssize_t got = ::pread(fd, data.data(), data.size(), at);
        data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return tusPatch(at, data);
    }
    std::vector<DriveNode> list(const std::string&, const std::string&, std::stop_token) override {
        DriveNode node;
        node.name = "f.bin";
        node.size = static_cast<std::int64_t>(stored.size());
        return {node};
    }
};

class UploadScriptTest : public ::testing::Test {
protected:
    static constexpr std::int64_t kChunk = 1000;
    TempDir dir{"upload-script"};
    ScriptedDevice device;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;

    std::string writeSource(std::size_t size) {
        const std::string bytes = patternText(size);
        writeText(dir.path() / "f.bin", bytes);
        return bytes;
    }
    kit::UploadResult upload(std::optional<std::string> checksum = std::nullopt) {
        return device.upload({.fileURL = dir.path() / "f.bin",
                              .chunkSize = kChunk,
                              .precomputedChecksum = std::move(checksum),
                              .progress = [this](std::int64_t done, std::int64_t total) {
                                  reports.emplace_back(done, total);
                              }});
    }
};

TEST_F(UploadScriptTest, OffsetsThatDoNotMoveForwardAreRetriedThenFail) {
    struct Case {
        const char* name;
        std::function<std::optional<std::int64_t>(int, std::int64_t, std::size_t)> answer;
    };
    const Case cases[] = {
        {"same offset", [](int, std::int64_t at, std::size_t) { return at; }},
        {"backwards", [](int, std::int64_t at, std::size_t) { return at - 1; }},
        {"past the size", [](int, std::int64_t, std::size_t) { return 2501; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice fresh;
        fresh.answer = [&c](int n, std::int64_t at, std::size_t len) {
            return n == 0 ? std::optional<std::int64_t>(at + static_cast<std::int64_t>(len))
                          : c.answer(n, at, len);
        };
        const std::string source = writeSource(2500);
        try {
            fresh.upload({.fileURL = dir.path() / "f.bin",
                          .chunkSize = kChunk,
                          .progress = [&](std::int64_t done, std::int64_t total) {
                              EXPECT_LE(done, total);
                          }});
            ADD_FAILURE() << "an upload whose offset never advanced succeeded";
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.describe(), "badResponse(\"tus PATCH made no progress\")");
        }
        // The first chunk and then the second one six times: once and five retries.
        EXPECT_EQ(fresh.patches.size(), 7u);
        EXPECT_EQ(fresh.pauses, (std::vector<long>{1, 2, 4, 8, 16}));
    }
}

TEST_F(UploadScriptTest, AStalledOffsetThatRecoversCompletesTheUpload) {
    const std::string source = writeSource(2500);
    device.answer = [](int n, std::int64_t at, std::size_t len) {
        return n == 1 ? at : at + static_cast<std::int64_t>(len);
    };
    const auto result = upload();
    EXPECT_EQ(device.stored, source);
    EXPECT_EQ(device.pauses, (std::vector<long>{1}));
    EXPECT_EQ(result.size, 2500);
}

TEST_F(UploadScriptTest, ADeviceKeepingPartOfAChunkGetsTheRestFromThatOffset) {
    const std::string source = writeSource(2500);
    device.answer = [](int n, std::int64_t at, std::size_t len) {
        return n == 0 ? at + 400 : at + static_cast<std::int64_t>(len);
    };
    upload();
    ASSERT_EQ(device.patches.size(), 4u);
    EXPECT_EQ(device.patches[1].offset, 400);
    EXPECT_EQ(device.patches[1].data, source.substr(400, 1000));
    EXPECT_EQ(device.stored, source);
    EXPECT_TRUE(device.pauses.empty());
}

TEST_F(UploadScriptTest, TheHeadBeforeARetryChoosesWhereToResume) {
    struct Case {
        const char* name;
        std::function<std::optional<std::int64_t>(ScriptedDevice&)> head;
        std::vector<std::int64_t> offsets;  // of every PATCH sent
    };
    const Case cases[] = {
        // The device had kept the failed chunk after all: go on after it.
        {"beyond the chunk", [](ScriptedDevice&) { return 2000; }, {0, 1000, 2000}},
        // It holds everything: straight to the check, no further PATCH.
        {"at the size", [](ScriptedDevice&) { return 2500; }, {0, 1000}},
        // A failed HEAD, or one reporting 0: the failed chunk again.
        {"failed", [](ScriptedDevice&) { return std::nullopt; }, {0, 1000, 1000, 2000}},
        {"zero", [](ScriptedDevice&) { return 0; }, {0, 1000, 1000, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice fresh;
        const std::string source = writeSource(2500);
        fresh.answer = [](int n, std::int64_t at, std::size_t len) {
            return n == 1 ? std::nullopt
                          : std::optional<std::int64_t>(at + static_cast<std::int64_t>(len));
        };
        fresh.head = [&] {
            auto reported = c.head(fresh);
            // What the device says it holds, it holds.
            if (reported && *reported > fresh.offset) {
                fresh.stored = source.substr(0, static_cast<std::size_t>(*reported));
                fresh.offset = *reported;
            }
            return reported;
        };
        fresh.upload({.fileURL = dir.path() / "f.bin", .chunkSize = kChunk});
        std::vector<std::int64_t> offsets;
        for (const auto& p : fresh.patches)
            offsets.push_back(p.offset);
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(fresh.stored, source);
        EXPECT_EQ(fresh.pauses, (std::vector<long>{1}));
    }
}

TEST_F(UploadScriptTest, AFileGrowingDuringTheUploadSendsOnlyItsAnnouncedLength) {
    const std::string source = writeSource(2500);
    bool grown = false;
    const auto result =
        device.upload({.fileURL = dir.path() / "f.bin",
                       .chunkSize = kChunk,
                       .progress = [&](std::int64_t done, std::int64_t total) {
                           EXPECT_LE(done, total);
                           if (!grown) {
                               std::ofstream(dir.path() / "f.bin", std::ios::binary | std::ios::app)
                                   << std::string(3000, 'x');
                               grown = true;
                           }
                       }});
    EXPECT_EQ(device.length, 2500);
    EXPECT_EQ(device.stored, source);
    kit::CRC32 crc;
    crc.update(source);
    EXPECT_EQ(result.checksum, crc.hex());
}

TEST_F(UploadScriptTest, AFileShrinkingDuringTheUploadFailsTheCheck) {
    const std::string source = writeSource(2500);
    bool shrunk = false;
    try {
        device.upload({.fileURL = dir.path() / "f.bin",
                       .chunkSize = kChunk,
                       .precomputedChecksum = "00000000",
                       .progress = [&](std::int64_t, std::int64_t) {
                           if (!shrunk) {
                               std::filesystem::resize_file(dir.path() / "f.bin", 1500);
                               shrunk = true;
                           }
                       }});
        ADD_FAILURE() << "a file that lost its tail was reported as uploaded";
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(e.describe(), "uploadRejected(\"size mismatch: server 1500 vs local 2500\")");
    }
    // What is left is sent, never more than the file holds.
    ASSERT_EQ(device.patches.size(), 2u);
    EXPECT_EQ(device.patches[1].offset, 1000);
    EXPECT_EQ(device.patches[1].data, source.substr(1000, 500));
}

TEST_F(UploadScriptTest, ASymbolicLinkUploadsTheWholeFileItNames) {
    const std::string source = writeSource(2500);
    ASSERT_EQ(::symlink((dir.path() / "f.bin").c_str(), (dir.path() / "link.bin").c_str()), 0);
    const auto result = device.upload(
        {.fileURL = dir.path() / "link.bin", .filename = "f.bin", .chunkSize = kChunk});
    EXPECT_EQ(device.length, 2500);
    EXPECT_EQ(device.stored, source);
    EXPECT_EQ(result.size, 2500);
}

TEST_F(UploadScriptTest, ProgressFillsBothHalvesAndEndsAtItsTotal) {
    writeSource(2500);
    upload();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{5000, 5000}));
    // The checksum pass reports 2500 (one block), then one report per PATCH.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {2500, 5000}, {3500, 5000}, {4500, 5000}, {5000, 5000}};
    EXPECT_EQ(reports, expected);
}

// The sync engine hands in the checksum it already holds: it is announced and returned as given
// (here one that is not the file's, so a computed one would show), and the progress counts the
// chunks alone, with no hashing pass before them.
TEST_F(UploadScriptTest, APrecomputedChecksumIsSentAsGivenWithoutAHashingPass) {
    const std::string source = writeSource(2500);
    const auto result = upload("1234abcd");
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {1000, 2500}, {2000, 2500}, {2500, 2500}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(result.checksum, "1234abcd");
    EXPECT_NE(device.metadata.find("checksum " + platform::base64Encode("1234abcd")),
              std::string::npos)
        << device.metadata;
    EXPECT_EQ(device.stored, source);
    EXPECT_EQ(result.size, 2500);
}

TEST_F(UploadScriptTest, AChunkSizeThatIsNotPositiveIsRefusedBeforeAnyRequest) {
    writeSource(2500);
    for (const std::int64_t chunk : {std::int64_t{0}, std::int64_t{-1}}) {
        SCOPED_TRACE(chunk);
        ScriptedDevice fresh;
        fresh.length = -1;
        EXPECT_THROW(fresh.upload({.fileURL = dir.path() / "f.bin", .chunkSize = chunk}),
                     std::invalid_argument);
        EXPECT_EQ(fresh.length, -1);  // no upload was created
        EXPECT_TRUE(fresh.patches.empty());
    }
}

TEST(RetrySleeperTest, APauseEndsOnItsOwnOrAtOnceWhenStopped) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        bool stopBefore;
        bool stopDuring;
        bool cancelled;
    };
    // The long pauses would hold the test for an hour if a stop request did not cut them short.
    const Case cases[] = {
        {"runs out", std::chrono::milliseconds(1), false, false, false},
        {"stopped before", std::chrono::hours(1), true, false, true},
        {"stopped while waiting", std::chrono::hours(1), false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stopBefore)
            stop.request_stop();
        std::jthread stopper;
        if (c.stopDuring) {
            stopper = std::jthread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stop.request_stop();
            });
        }
        bool cancelled = false;
        try {
            kit::sleepCancellably(c.pause, stop.get_token());
        } catch (const platform::Cancelled&) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, c.cancelled);
    }
}

}  // namespace
}  // namespace tarnwick::test
