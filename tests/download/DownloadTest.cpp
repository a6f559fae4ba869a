// The ranged download against the Drive emulator (fresh, resumed, restarted, cut off, refused
// destinations), against a raw server for answers whose framing no real server gets wrong on
// purpose (lengths that do not match the body), and the answer's head checks on their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/PathEncoding.h"
#include "kit/RangedDownload.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/http/HttpTransportError.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using kit::UnifiDriveError;
using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The block size of a download: bytes are written and reported in pieces of this length, with a
// shorter piece at the end.
constexpr std::int64_t kMiB = 1024 * 1024;

// The order of the members matters, since they are initialised in the order of declaration: the
// client takes its address and login from the emulator, and `dest` lies inside `local`.
class DownloadTest : public ::testing::Test {
protected:
    DriveEmulator emu;
    kit::UnifiDriveClient client{emu.baseURL(), emu.username(), emu.password(), "local", false};
    TempDir local{"download"};
    Reports reports;
    const fs::path dest = local.path() / "movie.bin";

    // A download does not log in by itself when it gets a 401, so the token has to be there before
    // the first one.
    void SetUp() override { client.login(); }

    // Writes straight into the folder behind the emulated drive, so no request is recorded. The
    // returned bytes are what the download is compared with.
    std::string onDevice(const std::string& name, std::size_t size) {
        const std::string bytes = patternText(size);
        writeText(emu.drivePath("Media") / name, bytes);
        return bytes;
    }

    // `reports` is not cleared here, so a test that downloads twice finds the reports of both
    // calls in it.
    void download(const std::string& name = "movie.bin") {
        client.download(
            emu.driveID("Media"), "/" + name, dest,
            [this](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
    }
};

TEST_F(DownloadTest, AFreshDownloadWritesWholeMebibytesAndReportsEach) {
    const std::string bytes = onDevice("movie.bin", static_cast<std::size_t>(2 * kMiB + kMiB / 2));
    download();
    EXPECT_EQ(readText(dest), bytes);
    const std::int64_t total = 2 * kMiB + kMiB / 2;
    // For 2.5 MiB there are two reports at whole blocks and a last one for the remaining half. The
    // total is known from the first report on.
    EXPECT_EQ(reports, (Reports{{kMiB, total}, {2 * kMiB, total}, {total, total}}));
    const auto sent = emu.requests(RequestKind::download);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Range"));
}

TEST_F(DownloadTest, AnEmptyFileGivesAnEmptyDestinationAndNoReport) {
    onDevice("movie.bin", 0);
    download();
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    // No block was written, so there is nothing to report, and a caller cannot rely on a last
    // report to learn that the download has ended.
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadTest, APartialFileIsResumedWithARange) {
    const std::string bytes = onDevice("movie.bin", static_cast<std::size_t>(kMiB + 5000));
    writeText(dest, bytes.substr(0, 3000));
    download();
    EXPECT_EQ(readText(dest), bytes);
    const auto sent = emu.requests(RequestKind::download);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=3000-");
    // Blocks are counted from the point of resumption and not from the start of the file. Of the
    // 1,053,576 bytes, 3,000 are held, so the first full block ends at 1,051,576 and the second
    // report covers the last 2,000. Progress includes the bytes that were already there.
    EXPECT_EQ(reports, (Reports{{kMiB + 3000, kMiB + 5000}, {kMiB + 5000, kMiB + 5000}}));
}

TEST_F(DownloadTest, ANetworkFailureKeepsOnlyWholeBlocksAndTheNextCallResumes) {
    const std::string bytes = onDevice("movie.bin", static_cast<std::size_t>(3 * kMiB));
    // The connection breaks after 1.5 MiB. The first block is in the file by then, while the half
    // block that had arrived is dropped, so the file ends at a whole block and the next call asks
    // for the rest from 1,048,576.
    emu.dropResponseAfter(RequestKind::download, kMiB + kMiB / 2);
    EXPECT_ANY_THROW(download());
    EXPECT_EQ(fs::file_size(dest), static_cast<std::uintmax_t>(kMiB));
    download();
    EXPECT_EQ(readText(dest), bytes);
    EXPECT_EQ(emu.requests(RequestKind::download).back().header("Range"), "bytes=1048576-");
}

TEST_F(DownloadTest, AnswersThatDoNotFitTheRequestLeaveTheFileAlone) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::map<std::string, std::string> headers;
        // Empty for the answers refused by their status; their text is built from the status and
        // the path in the loop below.
        std::string message;
    };
    const Case cases[] = {
        {"206 elsewhere",
         206,
         "abcde",
         {{"Content-Range", "bytes 0-4/3000"}},
         "bad response: 206 Content-Range 'bytes 0-4/3000' does not resume at 1000"},
        {"206 without a range header",
         206,
         "abcde",
         {},
         "bad response: 206 Content-Range '' does not resume at 1000"},
        {"not found", 404, "gone", {}, ""},
        {"unauthorised", 401, "", {}, ""},
    };
    // The path is encoded twice here as in the other v2 calls, and the drive id goes in as the
    // emulator gives it.
    const std::string requestPath = "/proxy/drive/api/v2/drives/" + emu.driveID("Media") +
                                    "/files/" + kit::percentEncodePathTwice("/movie.bin") +
                                    "/content";
    onDevice("movie.bin", 3000);
    const std::string partial = patternText(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dest, partial);
        // SetUp has already logged in, so the count is compared with this value and not with zero.
        const auto logins = emu.requests(RequestKind::login).size();
        emu.failNext(RequestKind::download, c.status, 1, c.body, c.headers);
        try {
            download();
            ADD_FAILURE() << "the answer was accepted";
        } catch (const UnifiDriveError& e) {
            // The 404 answer has the body "gone", yet the expected text stops after the colon: a
            // download's error does not repeat the refused body.
            const std::string expected = c.message.empty() ? "HTTP " + std::to_string(c.status) +
                                                                 " for " + requestPath + ": "
                                                           : c.message;
            EXPECT_EQ(e.what(), expected);
        }
        // The partial file must survive a refused answer, because a later call can still resume
        // from it.
        EXPECT_EQ(readText(dest), partial);
        // The download has no login-and-resend rule of its own.
        EXPECT_EQ(emu.requests(RequestKind::login).size(), logins);
    }
}

TEST_F(DownloadTest, APartialAnswerToAFreshDownloadCreatesNoFile) {
    onDevice("movie.bin", 3000);
    emu.failNext(RequestKind::download, 206, 1, "abcde", {{"Content-Range", "bytes 0-4/3000"}});
    try {
        download();
        ADD_FAILURE() << "a 206 without a Range request was accepted";
    } catch (const UnifiDriveError& e) {
        EXPECT_STREQ(e.what(), "bad response: 206 Partial Content without a Range request");
    }
    // symlink_status does not follow links, so even a link that points nowhere would count as
    // something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    EXPECT_FALSE(emu.requests(RequestKind::download).back().header("Range"));
}

TEST_F(DownloadTest, AWholeAnswerToAResumeReplacesTheFile) {
    // Text, since the emulator's fault answer carries it in JSON.
    const std::string bytes(3000, 'y');
    writeText(emu.drivePath("Media") / "movie.bin", bytes);
    // The old file is longer than the new one. Writing over it without cutting it off would leave
    // 2,000 bytes of "x" at the end.
    writeText(dest, std::string(5000, 'x'));
    emu.failNext(RequestKind::download, 200, 1, bytes);
    download();
    EXPECT_EQ(readText(dest), bytes);
    // A 200 to a request with a range means that the whole file is coming, so progress starts from
    // zero and the 5,000 old bytes are not counted.
    EXPECT_EQ(reports, (Reports{{3000, 3000}}));
}

TEST_F(DownloadTest, AFolderOrALinkAtTheDestinationIsRefusedUntouched) {
    onDevice("movie.bin", 3000);
    // A folder with something in it, which a recursive removal would take along.
    fs::create_directory(dest);
    writeText(dest / "precious.txt", "keep me");
    EXPECT_THROW(download(), fs::filesystem_error);
    EXPECT_EQ(readText(dest / "precious.txt"), "keep me");
    // The link needs the same path, and symlink fails while something is there.
    fs::remove_all(dest);

    const fs::path elsewhere = local.path() / "elsewhere.txt";
    writeText(elsewhere, "not yours");
    ASSERT_EQ(::symlink(elsewhere.c_str(), dest.c_str()), 0);
    // Opening the path in the usual way would follow the link and write into the file behind it,
    // so the link itself has to be noticed and refused.
    EXPECT_THROW(download(), fs::filesystem_error);
    EXPECT_EQ(readText(elsewhere), "not yours");
    EXPECT_TRUE(fs::is_symlink(dest));
    // Both refusals happen before anything is sent, so the destination is checked ahead of the
    // request.
    EXPECT_TRUE(emu.requests(RequestKind::download).empty());
}

// Answers with lengths that do not match their bodies, written byte for byte.
TEST(DownloadFramingTest, LengthsThatDoNotMatchTheBodyAreReported) {
    struct Case {
        const char* name;
        std::string answer;
        std::string message;
        std::string kept;  // the destination afterwards
    };
    // With both headers present, the chunked framing decides where the body ends. The declared
    // length can therefore be wrong without breaking the transfer, and the mismatch reaches the
    // download's own check. The chunk size is written in hexadecimal, as the format requires.
    auto chunked = [](const std::string& length, const std::string& body) {
        std::ostringstream out;
        out << "HTTP/1.1 200 OK\r\nContent-Length: " << length
            << "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            << std::hex << body.size() << "\r\n"
            << body << "\r\n0\r\n\r\n";
        return out.str();
    };
    // When a wrong length shows is visible in `kept`. A count that does not match is known only at
    // the end, so the received "12345" stays in the file. A length that cannot be read as a number
    // is refused at the head, before the old file is touched.
    const Case cases[] = {
        {"truncated", chunked("10", "12345"), "bad response: truncated download: got 5 of 10 bytes",
         "12345"},
        {"over-delivered", chunked("3", "12345"),
         "bad response: over-delivered download: got 5 of 3 bytes", "12345"},
        {"out of range", chunked("99999999999999999999", "12345"),
         "bad response: invalid Content-Length '99999999999999999999'", "old"},
        // libcurl itself refuses these before the answer reaches us; the file stays as it was.
        {"not a number", chunked("abc", "12345"), "", "old"},
        {"negative", chunked("-1", "12345"), "", "old"},
    };
    TempDir local{"framing"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](const RawRequest&) { return c.answer; });
        kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
        const fs::path dest = local.path() / "f.bin";
        // The cases share one path, and a file left by the last case would turn this one into a
        // resume.
        fs::remove(dest);
        // A stale partial copy that the answer, a whole one, starts over.
        if (c.kept == "old")
            writeText(dest, "old");
        try {
            client.download("drive-1", "/f.bin", dest, {});
            ADD_FAILURE() << "the answer was accepted";
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.what(), c.message);
        } catch (const platform::HttpTransportError& e) {
            // An empty message marks the cases in which the transport must refuse. If the download
            // itself raised the error instead, the comparison above would fail, as its text is not
            // empty.
            EXPECT_TRUE(c.message.empty()) << e.what();
        }
        EXPECT_EQ(readText(dest), c.kept);
    }
}

// The head of an answer handed straight to the destination side, for heads that the transport
// would pass on as they stand.
class DownloadHeadTest : public ::testing::Test {
protected:
    TempDir local{"head"};
    const fs::path dest = local.path() / "f.bin";
    Reports reports;

    // RangedDownload is given no offset, only the path, so the partial file has to be written
    // before it is constructed. With nothing held the file is not created, and the test can check
    // that it stays absent.
    kit::RangedDownload destination(std::int64_t held) {
        if (held > 0)
            writeText(dest, patternText(static_cast<std::size_t>(held)));
        return kit::RangedDownload(dest, "/f.bin", [this](std::int64_t done, std::int64_t total) {
            reports.emplace_back(done, total);
        });
    }
    static platform::HttpResponse head(long status,
                                       std::vector<std::pair<std::string, std::string>> lines) {
        platform::HttpResponse r;
        r.status = status;
        for (auto& [name, value] : lines)
            r.headers.add(std::move(name), std::move(value));
        return r;
    }
};

TEST_F(DownloadHeadTest, HeadsThatDoNotDescribeTheRestAreRefusedAndLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::int64_t held;
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string message;
    };
    // The largest signed 64-bit number, for the rows in which adding one more would overflow.
    const std::string max = "9223372036854775807";
    // Range ends are inclusive: 1000-1999 is 1,000 bytes, and in a total of 3,000 the last valid
    // end is 2999, so 1000-3000 is refused. In the "plus sign" row the numbers agree (8579 - 1000
    // + 1 = 7580), which leaves the sign as the only reason to refuse. In the last two rows, held
    // bytes plus length or end plus one would pass 64 bits, so this must be caught before the sum
    // is used.
    const Case cases[] = {
        {"another unit",
         1000,
         206,
         {{"Content-Range", "bvtes 1000-1999/3000"}},
         "206 Content-Range 'bvtes 1000-1999/3000' does not resume at 1000"},
        {"no space",
         1000,
         206,
         {{"Content-Range", "bytes01000-1999/3000"}},
         "206 Content-Range 'bytes01000-1999/3000' does not resume at 1000"},
        {"no total",
         1000,
         206,
         {{"Content-Range", "bytes 1000-1999"}},
         "206 Content-Range 'bytes 1000-1999' does not resume at 1000"},
        {"text after the total",
         1000,
         206,
         {{"Content-Range", "bytes 1000-1999/3000x"}},
         "206 Content-Range 'bytes 1000-1999/3000x' does not resume at 1000"},
        {"no end",
         1000,
         206,
         {{"Content-Range", "bytes 1000-/3000"}},
         "206 Content-Range 'bytes 1000-/3000' does not resume at 1000"},
        {"end before start",
         1000,
         206,
         {{"Content-Range", "bytes 1000-999/3000"}},
         "206 Content-Range 'bytes 1000-999/3000' does not resume at 1000"},
        {"end past the total",
         1000,
         206,
         {{"Content-Range", "bytes 1000-3000/3000"}},
         "206 Content-Range 'bytes 1000-3000/3000' does not resume at 1000"},
        {"signed start",
         1000,
         206,
         {{"Content-Range", "bytes +1000-1999/3000"}},
         "206 Content-Range 'bytes +1000-1999/3000' does not resume at 1000"},
        {"elsewhere",
         1000,
         206,
         {{"Content-Range", "bytes 999-1999/3000"}},
         "206 Content-Range 'bytes 999-1999/3000' does not resume at 1000"},
        {"a range longer than the body",
         1000,
         206,
         {{"Content-Range", "bytes 1000-2999/3000"}, {"Content-Length", "1000"}},
         "206 Content-Range 'bytes 1000-2999/3000' does not span Content-Length 1000"},
        {"a range shorter than the body",
         1000,
         206,
         {{"Content-Range", "bytes 1000-1999/*"}, {"Content-Length", "2000"}},
         "206 Content-Range 'bytes 1000-1999/*' does not span Content-Length 2000"},
        {"plus sign",
         1000,
         206,
         {{"Content-Range", "bytes 1000-8579/8580"}, {"Content-Length", "+7580"}},
         "invalid Content-Length '+7580'"},
        {"minus zero", 0, 200, {{"Content-Length", "-0"}}, "invalid Content-Length '-0'"},
        {"space inside", 0, 200, {{"Content-Length", "1 0"}}, "invalid Content-Length '1 0'"},
        {"a sum past 64 bits",
         1,
         206,
         {{"Content-Range", "bytes 1-9223372036854775806/*"}, {"Content-Length", max}},
         "invalid Content-Length '" + max + "'"},
        {"an end at the largest number",
         1,
         206,
         {{"Content-Range", "bytes 1-" + max + "/*"}},
         "206 Content-Range 'bytes 1-" + max + "/*' does not resume at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        auto d = destination(c.held);
        const std::string before = c.held > 0 ? readText(dest) : std::string();
        try {
            d.onHead(head(c.status, c.headers));
            ADD_FAILURE() << "the head was accepted";
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.what(), "bad response: " + c.message);
        }
        // A refused head must neither change a partial file nor create one where there was none.
        if (c.held > 0)
            EXPECT_EQ(readText(dest), before);
        else
            EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(DownloadHeadTest, ProgressNeverPassesItsTotal) {
    struct Case {
        const char* name;
        std::int64_t held;
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t body;
        Reports reports;
        std::string message;  // of finish(); empty when it succeeds
    };
    // Without a Content-Length the total comes from the range's end plus one, so 6-7 gives 8 even
    // when the total is "*". With 6-9 and only two bytes, progress stops at 8 of 10 and finish()
    // reports the truncation. When neither header gives a total, the count received serves as the
    // total.
    const Case cases[] = {
        {"a resume without a length takes the range's end",
         6,
         206,
         {{"Content-Range", "bytes 6-7/8"}},
         2,
         {{8, 8}},
         ""},
        {"an open total", 6, 206, {{"Content-Range", "bytes 6-7/*"}}, 2, {{8, 8}}, ""},
        {"a resume cut short of its range",
         6,
         206,
         {{"Content-Range", "bytes 6-9/10"}},
         2,
         {{8, 10}},
         "truncated download: got 8 of 10 bytes"},
        {"a whole answer without a length", 0, 200, {}, 5, {{5, 5}}, ""},
        {"a resume with both",
         6,
         206,
         {{"Content-Range", "bytes 6-7/8"}, {"Content-Length", "2"}},
         2,
         {{8, 8}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        reports.clear();
        auto d = destination(c.held);
        const auto response = head(c.status, c.headers);
        // The calls go in this order: the head fixes the offset and the total, the bytes follow,
        // and finish() compares the count with the same head.
        d.onHead(response);
        d.onBytes(patternText(c.body, 5));
        try {
            d.finish(response);
            EXPECT_EQ(c.message, "");
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.what(), "bad response: " + c.message);
        }
        EXPECT_EQ(reports, c.reports);
        // Holds for the truncated case as well: the bytes that did arrive stay in the file after
        // finish() throws.
        EXPECT_EQ(fs::file_size(dest), static_cast<std::uintmax_t>(c.held) + c.body);
    }
}

TEST(ContentRangeTest, TheFormsADeviceSendsAreRead) {
    using kit::ContentRange;
    EXPECT_EQ(kit::parseContentRange("bytes 0-0/1"), (ContentRange{0, 0, 1}));
    EXPECT_EQ(kit::parseContentRange("bytes 3000-1048575/1048576"),
              (ContentRange{3000, 1048575, 1048576}));
    EXPECT_EQ(kit::parseContentRange("bytes 5-9/*"), (ContentRange{5, 9, std::nullopt}));
    for (const char* bad : {"", "bytes", "bytes 1-2/", "bytes 1-2/-3", "bytes -1-2/3",
                            "bytes 1--2/3", "bytes */3", "bytes 1-2/**", "Bytes 1-2/3"}) {
        EXPECT_FALSE(kit::parseContentRange(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarnwick::test
