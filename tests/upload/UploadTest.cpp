// The whole upload against the Drive emulator: sizes and progress, every retry path the device's
// answers lead to, the checksum and name checks after the transfer, overwrite and cancellation.
// After each success the device holds exactly the source's bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/CRC32.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"
#include "platform/UniqueFd.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/MemoryTlsPinStore.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using kit::UnifiDriveError;
using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Handed to the client as its chunk size; the expected offsets, reports and PATCH counts below are
// worked out from it, so a source of 2 * kChunk + 100 bytes needs three PATCH requests.
constexpr std::int64_t kChunk = 64 * 1024;

// Reads the offsets in the order the emulator recorded the requests. Failed tries are in the list
// too, so its length counts tries and not chunks. A PATCH without the header shows up as -1, which
// matches no expected offset.
std::vector<std::int64_t> patchOffsets(const DriveEmulator& emu) {
    std::vector<std::int64_t> offsets;
    for (const auto& r : emu.requests(RequestKind::tusPatch)) {
        offsets.push_back(std::stoll(r.header("Upload-Offset").value_or("-1")));
    }
    return offsets;
}

// GoogleTest builds a new fixture for each test, so emulator, client and folder start fresh. The
// emulator is declared before the client because the client's initializer reads its URL and login.
// Within one test the request log, pauses and reports pile up, which is why looping tests clear
// what they compare.
class UploadTest : public ::testing::Test {
protected:
    DriveEmulator emu;
    kit::UnifiDriveClient client{emu.baseURL(), emu.username(), emu.password(), "local", false};
    TempDir local{"upload"};
    std::vector<long> pauses;
    Reports reports;

    void SetUp() override {
        // Takes the place of real waiting: the test notes the pause the client asked for and
        // returns at once. Pauses are kept in whole seconds, so 4000 ms becomes 4. A stop already
        // requested ends the wait with Cancelled.
        client.setRetrySleeper([this](std::chrono::milliseconds pause, std::stop_token stop) {
            if (stop.stop_requested())
                throw platform::Cancelled();
            pauses.push_back(static_cast<long>(pause.count() / 1000));
        });
    }

    fs::path source(const std::string& bytes, const std::string& name = "clip.bin") {
        const fs::path path = local.path() / name;
        writeText(path, bytes);
        return path;
    }

    // Appends to the fixture's reports without clearing them. Without a filename the item takes
    // the source's own name, which is how the tests look it up afterwards.
    kit::UploadResult upload(const fs::path& file, bool overwrite = false,
                             std::optional<std::string> filename = std::nullopt,
                             std::optional<std::string> checksum = std::nullopt,
                             std::stop_token stop = {}) {
        return client.upload(
            file, "Media", "/", filename, overwrite, kChunk, checksum,
            [this](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); },
            stop);
    }

    // Reads the emulator's folder on disk directly, so the check does not lean on the client's own
    // view of the device.
    std::string onDevice(const std::string& name) {
        return readText(emu.drivePath("Media") / name);
    }
};

// Progress covers the file twice, once for the checksum pass and once for the sending, so the
// total is double the size. For two and a half chunks (163840 bytes) the total is 327680: the
// first report, at 163840, ends the checksum pass, and each PATCH then adds its own bytes. An
// empty file gives no PATCH and no report.
TEST_F(UploadTest, SizesSendTheirChunksAndReportBothHalves) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::vector<std::int64_t> offsets;
        Reports reports;
    };
    const std::int64_t half = kChunk / 2;
    const Case cases[] = {
        {"empty", 0, {}, {}},
        {"one chunk", kChunk, {0}, {{kChunk, 2 * kChunk}, {2 * kChunk, 2 * kChunk}}},
        {"two and a half chunks",
         2 * kChunk + half,
         {0, kChunk, 2 * kChunk},
         {{2 * kChunk + half, 5 * kChunk},
          {3 * kChunk + half, 5 * kChunk},
          {4 * kChunk + half, 5 * kChunk},
          {5 * kChunk, 5 * kChunk}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clearRequests();
        reports.clear();
        const std::string bytes = patternText(static_cast<std::size_t>(c.size));
        const std::string name = std::string(c.name) + ".bin";
        const auto result = upload(source(bytes, name));
        EXPECT_EQ(patchOffsets(emu), c.offsets);
        EXPECT_EQ(reports, c.reports);
        // Without a failure there is a single HEAD however many chunks follow, and the empty file
        // gets one as well.
        EXPECT_EQ(emu.requests(RequestKind::tusHead).size(), 1u);
        EXPECT_EQ(onDevice(name), bytes);
        kit::CRC32 crc;
        crc.update(bytes);
        EXPECT_EQ(result.checksum, crc.hex());
        EXPECT_EQ(result.size, c.size);
        EXPECT_EQ(result.destination, "Media:/" + name);
        EXPECT_FALSE(result.fileID.empty());
    }
}

// The pause doubles from one second, and a retry may go on to succeed: five 502 answers cost 1, 2,
// 4, 8 and 16 seconds and the sixth try gets through. The source is two full chunks and one of 100
// bytes, so three failures make 3 + 3 = 6 PATCH requests and 1 + 3 = 4 HEAD requests.
TEST_F(UploadTest, RetryableStatusesPauseAskTheOffsetAndGoOn) {
    struct Case {
        int status;
        int times;
        std::vector<long> pauses;
    };
    const Case cases[] = {
        {503, 3, {1, 2, 4}},        {409, 1, {1}}, {412, 2, {1, 2}}, {500, 1, {1}},
        {502, 5, {1, 2, 4, 8, 16}},
    };
    const std::string bytes = patternText(2 * kChunk + 100);
    const fs::path file = source(bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        emu.clearRequests();
        pauses.clear();
        // The second chunk meets the failures; the counter starts again for the third.
        emu.addFault({.kind = RequestKind::tusPatch,
                      .action = "status",
                      .count = c.times,
                      .skip = 1,
                      .status = c.status});
        // Overwrite is on because the round before has already left clip.bin on the device.
        upload(file, true);
        EXPECT_EQ(pauses, c.pauses);
        // One HEAD after the creation and one before every retry.
        EXPECT_EQ(emu.requests(RequestKind::tusHead).size(),
                  1u + static_cast<std::size_t>(c.times));
        EXPECT_EQ(patchOffsets(emu).size(), 3u + static_cast<std::size_t>(c.times));
        EXPECT_EQ(onDevice("clip.bin"), bytes);
    }
}

// One chunk gets six tries, the first and five retries. Five pauses lie between them and none
// follows the sixth failure, whose HTTP status reaches the caller.
TEST_F(UploadTest, AChunkFailingSixTimesEndsWithTheLastError) {
    emu.failNext(RequestKind::tusPatch, 409, 6);
    try {
        upload(source(patternText(kChunk)));
        ADD_FAILURE() << "the upload succeeded";
    } catch (const UnifiDriveError& e) {
        // An ASSERT, because the next line dereferences the pointer and an error of another kind
        // would give null.
        ASSERT_NE(e.as<UnifiDriveError::Http>(), nullptr) << e.what();
        EXPECT_EQ(e.as<UnifiDriveError::Http>()->status, 409);
    }
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16}));
    EXPECT_EQ(patchOffsets(emu).size(), 6u);
}

TEST_F(UploadTest, NonRetryableStatusesEndTheUploadAtOnce) {
    for (const int status : {400, 404, 403}) {
        SCOPED_TRACE(status);
        emu.clearRequests();
        emu.failNext(RequestKind::tusPatch, status);
        try {
            upload(source(patternText(kChunk)));
            ADD_FAILURE() << "the upload succeeded";
        } catch (const UnifiDriveError& e) {
            ASSERT_NE(e.as<UnifiDriveError::Http>(), nullptr) << e.what();
            EXPECT_EQ(e.as<UnifiDriveError::Http>()->status, status);
            EXPECT_TRUE(
                e.as<UnifiDriveError::Http>()->path.starts_with("/proxy/drive/api/v1/files/"));
        }
        // The pauses are not cleared between rounds, so this covers the rounds so far and not just
        // the current status.
        EXPECT_TRUE(pauses.empty());
        EXPECT_EQ(patchOffsets(emu).size(), 1u);
    }
}

// The first PATCH passes and the second is cut after 20000 bytes. The resume point lies above
// 65536 and at most at 85536, which leaves at least 111072 of the 196608 bytes, more than one
// chunk. Two PATCH requests or more must therefore follow the cut, four in all.
TEST_F(UploadTest, AConnectionCutMidChunkResumesFromTheDevicesOffset) {
    const std::string bytes = patternText(3 * kChunk);
    emu.dropRequestAfter(RequestKind::tusPatch, 20000, 1);
    upload(source(bytes));
    const auto offsets = patchOffsets(emu);
    // Also guards the indexing below, which would read past the end of a shorter list.
    ASSERT_GE(offsets.size(), 4u);
    EXPECT_EQ(offsets[1], kChunk);
    // The device kept part of the cut chunk; the retry starts where it says it is.
    EXPECT_GT(offsets[2], kChunk);
    EXPECT_LE(offsets[2], kChunk + 20000);
    EXPECT_EQ(pauses, (std::vector<long>{1}));
    EXPECT_EQ(onDevice("clip.bin"), bytes);
}

// An accepted PATCH that leaves the offset where it was goes through the same pauses and the same
// limit of six tries as an error status. Without that limit a device that stands still would keep
// the upload looping.
TEST_F(UploadTest, AnOffsetThatDoesNotAdvanceIsAFailedTry) {
    const std::string bytes = patternText(2 * kChunk);
    emu.stallUploadOffset(2, 1);
    upload(source(bytes));
    EXPECT_EQ(pauses, (std::vector<long>{1, 2}));
    EXPECT_EQ(onDevice("clip.bin"), bytes);

    emu.clearRequests();
    pauses.clear();
    // The stall now hits the first chunk on all six tries, so each PATCH starts at 0 and the
    // upload ends with an error of its own, as there is no HTTP status to pass on.
    emu.stallUploadOffset(6);
    try {
        upload(source(bytes, "stalled.bin"));
        ADD_FAILURE() << "an upload that never advanced succeeded";
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(e.describe(), "badResponse(\"tus PATCH made no progress\")");
    }
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16}));
    EXPECT_EQ(patchOffsets(emu), std::vector<std::int64_t>(6, 0));
    EXPECT_FALSE(fs::exists(emu.drivePath("Media") / "stalled.bin"));
}

// The caller's checksum is used in place of a computed one. The refusal shows only after the
// transfer: the client looks for the file in the listing, finds it absent and reports that.
TEST_F(UploadTest, AChecksumTheDeviceRejectsLeavesNoFile) {
    try {
        upload(source(patternText(kChunk + 5)), false, std::nullopt, "00000000");
        ADD_FAILURE() << "a rejected upload succeeded";
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(e.describe(),
                  "uploadRejected(\"file absent after upload (checksum likely rejected)\")");
    }
    EXPECT_FALSE(fs::exists(emu.drivePath("Media") / "clip.bin"));
}

// The two spellings differ in bytes, 9 against 10, so a plain comparison would miss the file and
// report it absent. The listing's size of 1000 has to equal the source's length, or the size check
// would refuse the upload first. The result keeps the spelling the caller gave.
TEST_F(UploadTest, TheListingMayNameTheFileInAnotherNormalisationForm) {
    const std::string bytes = patternText(1000);
    const std::string composed = "Caf\xC3\xA9.txt";     // é as one code point
    const std::string decomposed = "Cafe\xCC\x81.txt";  // e and a combining acute accent
    // A device that lists names decomposed, whatever form they were sent in.
    emu.addFault(
        {.kind = RequestKind::list,
         .action = "status",
         .status = 200,
         .body = R"({"files":[{"name":")" + decomposed + R"(","isDir":false,"size":1000}]})",
         .headers = {{"Content-Type", "application/json"}}});
    const auto result = upload(source(bytes), false, composed);
    EXPECT_EQ(result.destination, "Media:/" + composed);
    EXPECT_EQ(onDevice(composed), bytes);
}

// The listed name matches the upload, so it is the size comparison that decides: 5 listed against
// 10 sent.
TEST_F(UploadTest, ADifferentSizeInTheListingIsRejected) {
    emu.addFault({.kind = RequestKind::list,
                  .action = "status",
                  .status = 200,
                  .body = R"({"files":[{"name":"clip.bin","isDir":false,"size":5}]})",
                  .headers = {{"Content-Type", "application/json"}}});
    try {
        upload(source(patternText(10)));
        ADD_FAILURE() << "a size mismatch was accepted";
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(e.describe(), "uploadRejected(\"size mismatch: server 5 vs local 10\")");
    }
}

TEST_F(UploadTest, OverwriteMovesTheExistingItemToTheRecycleBin) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case c : {Case{"a file", false}, Case{"a folder", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = emu.drivePath("Media") / "photo.jpg";
        // The first round leaves a file under this name, and the folder of the second round could
        // not be created over it.
        fs::remove_all(target);
        if (c.folder) {
            fs::create_directory(target);
            writeText(target / "inside.txt", "kept in the bin");
        } else {
            writeText(target, "old bytes");
        }
        const std::string bytes = patternText(kChunk + 17);
        upload(source(bytes, "photo.jpg"), true);
        EXPECT_EQ(onDevice("photo.jpg"), bytes);
        // The folder is recognised by the file inside it, which shows its contents moved along.
        // Its own name would prove nothing, since the first round has already put a photo.jpg in
        // the bin.
        bool binned = false;
        for (const auto& entry : fs::recursive_directory_iterator(emu.recycleBinPath("Media"))) {
            binned = binned || entry.path().filename() == (c.folder ? "inside.txt" : "photo.jpg");
        }
        EXPECT_TRUE(binned);
    }
}

// The sessions end after the first chunk. Logging in again is kept apart from the retry pauses, so
// the upload finishes with none recorded.
TEST_F(UploadTest, ASessionExpiringBetweenChunksLogsInAgain) {
    const std::string bytes = patternText(2 * kChunk);
    emu.expireSessionsBefore(RequestKind::tusPatch, 1);
    upload(source(bytes));
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(onDevice("clip.bin"), bytes);
}

TEST_F(UploadTest, CancellingAtAChunkBoundaryStopsBeforeTheNextChunk) {
    const std::string bytes = patternText(3 * kChunk);
    std::stop_source stop;
    const fs::path file = source(bytes);
    // Calls the client directly because the stop has to come from inside the progress callback.
    // The source has 196608 bytes: the checksum pass ends with a report of exactly that, which the
    // strict comparison lets by, and the first chunk reports 262144 and requests the stop.
    EXPECT_THROW(client.upload(
                     file, "Media", "/", std::nullopt, false, kChunk, std::nullopt,
                     [&](std::int64_t done, std::int64_t) {
                         // The first report after the checksum pass is the first chunk.
                         if (done > static_cast<std::int64_t>(bytes.size())) {
                             stop.request_stop();
                         }
                     },
                     stop.get_token()),
                 platform::Cancelled);
    // One PATCH at offset 0 shows that the stop took effect before the second chunk was sent.
    EXPECT_EQ(patchOffsets(emu), (std::vector<std::int64_t>{0}));
    EXPECT_FALSE(fs::exists(emu.drivePath("Media") / "clip.bin"));
}

// Only a regular file is uploaded. Anything else is refused before the first request, so that
// the overwrite never moves the device's item of that name into the Recycle Bin, and a named pipe
// with no writer cannot hold the upload (it is opened without blocking).
TEST_F(UploadTest, ASourceThatIsNoRegularFileIsRefusedBeforeAnyRequest) {
    const fs::path folder = local.path() / "folder";
    fs::create_directory(folder);
    writeText(folder / "inside.txt", "x");
    ASSERT_EQ(::mkfifo((local.path() / "pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(folder, local.path() / "folder-link");
    // A socket bound to a path in the folder.
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sock);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (local.path() / "socket").string();
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero
    // that the copy below includes, so a long temporary path fails here instead of overrunning it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const fs::path sources[] = {local.path() / "pipe", local.path() / "folder-link", folder,
                                local.path() / "socket", "/dev/null"};
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.string());
        // The device gets an item with the source's own name, the one an overwrite would move away
        // if the refusal came too late.
        const fs::path onDeviceItem = emu.drivePath("Media") / source.filename();
        writeText(onDeviceItem, "the device's own");
        emu.clearRequests();
        EXPECT_THROW(upload(source, true), std::system_error);
        EXPECT_TRUE(emu.requests().empty());
        EXPECT_EQ(onDevice(source.filename().string()), "the device's own");
    }
}

// A device whose certificate no longer matches its pin is refused at once: a changed certificate
// is no passing fault, so the chunk is not tried again.
TEST(UploadPinTest, ACertificateChangedDuringTheUploadIsNotRetried) {
    DriveEmulator emu(DriveEmulatorOptions{.https = true});
    // Shared with the client, so the test can swap the pin while the upload is running.
    auto pins = std::make_shared<platform::MemoryTlsPinStore>();
    kit::UnifiDriveClient client(emu.baseURL(), emu.username(), emu.password(), "local", true,
                                 pins);
    std::vector<long> pauses;
    client.setRetrySleeper([&](std::chrono::milliseconds pause, std::stop_token) {
        pauses.push_back(static_cast<long>(pause.count() / 1000));
    });
    TempDir local{"upload-pin"};
    const std::string bytes = patternText(3 * kChunk);
    writeText(local.path() / "clip.bin", bytes);
    const std::string endpoint = platform::HttpClient::endpointOf(emu.baseURL());
    try {
        client.upload(local.path() / "clip.bin", "Media", "/", std::nullopt, false, kChunk,
                      std::nullopt, [&](std::int64_t done, std::int64_t) {
                          // After the first chunk the device stands for one with another key.
                          if (done > static_cast<std::int64_t>(bytes.size())) {
                              // The prefix, 43 characters and "=" have the shape of a base64
                              // SHA-256 pin, so the value reads as a proper pin that does not
                              // match the emulator's key.
                              pins->set(endpoint, "sha256//" + std::string(43, 'A') + "=");
                          }
                      });
        ADD_FAILURE() << "the upload went on past a changed certificate";
    } catch (const platform::HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged()) << e.what();
    }
    // No pause means the failure skipped the retry path, and the single offset below shows that no
    // second chunk reached the device.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(patchOffsets(emu), (std::vector<std::int64_t>{0}));
    EXPECT_FALSE(fs::exists(emu.drivePath("Media") / "clip.bin"));
}

}  // namespace
}  // namespace tarnwick::test
