// The extension's frame (error mapping, progress rules, the client made once, cancellation,
// the task table) and its items (identifiers, properties, versions, dates).
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "extension/ErrorMapping.h"
#include "extension/ItemRef.h"
#include "kit/JsonStrict.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"
#include "platform/Log.h"
#include "platform/http/HttpTransportError.h"
#include "tests/extension/ExtensionFixture.h"
#include "tests/support/FileBytes.h"

namespace tarnwick::extension::test {
namespace {

using kit::UnifiDriveError;
using platform::HttpTransportError;

// Checks three results for one exception: the error given to the host, the short text for the log,
// and the line at error level, if there is one. Bodies and messages hold the word SECRET, which no
// expected text contains, so a description that copied them would fail.
TEST(ErrorMapping, EveryFailureByTheTable) {
    struct Row {
        const char* what;
        // An exception_ptr keeps the exception's own type, so one table can hold unrelated classes
        // and the mapping can rethrow them to tell them apart.
        std::exception_ptr error;
        FileProviderError expected;
        std::string logged;
        // The line a person reads of it, saying what to do; none for most failures.
        std::string told = {};
    };
    // The same status can map differently by its source: 401 from the login is notAuthenticated,
    // while 401 from a request is serverUnreachable. Of the client errors, 408 and 429 count as
    // serverUnreachable, but 400, 403 and 413 become EIO. A local file error keeps its own errno,
    // here ENOSPC, which is logged as 28.
    const Row rows[] = {
        {"cancelled", std::make_exception_ptr(platform::Cancelled()),
         FileProviderError::userCancelled(), "cancelled"},
        {"timed out",
         std::make_exception_ptr(HttpTransportError(28, HttpTransportError::Kind::TimedOut, "t")),
         FileProviderError::serverUnreachable(), "transport: timed out"},
        {"login", std::make_exception_ptr(UnifiDriveError::loginFailed(401, "SECRET body")),
         FileProviderError::notAuthenticated(), "loginFailed 401"},
        {"409", std::make_exception_ptr(UnifiDriveError::http(409, "/p", "SECRET")),
         FileProviderError::filenameCollision(), "http 409"},
        {"404", std::make_exception_ptr(UnifiDriveError::http(404, "/p", "SECRET")),
         FileProviderError::noSuchItem(), "http 404"},
        {"500", std::make_exception_ptr(UnifiDriveError::http(500, "/p", "SECRET")),
         FileProviderError::serverUnreachable(), "http 500"},
        {"503", std::make_exception_ptr(UnifiDriveError::http(503, "/p", "SECRET")),
         FileProviderError::serverUnreachable(), "http 503"},
        {"401 after a new login", std::make_exception_ptr(UnifiDriveError::http(401, "/p", "")),
         FileProviderError::serverUnreachable(), "http 401"},
        {"408", std::make_exception_ptr(UnifiDriveError::http(408, "/p", "")),
         FileProviderError::serverUnreachable(), "http 408"},
        {"429", std::make_exception_ptr(UnifiDriveError::http(429, "/p", "")),
         FileProviderError::serverUnreachable(), "http 429"},
        {"400", std::make_exception_ptr(UnifiDriveError::http(400, "/p", "SECRET")),
         FileProviderError::posix(EIO), "http 400"},
        {"403", std::make_exception_ptr(UnifiDriveError::http(403, "/p", "SECRET")),
         FileProviderError::posix(EIO), "http 403"},
        {"413", std::make_exception_ptr(UnifiDriveError::http(413, "/p", "")),
         FileProviderError::posix(EIO), "http 413"},
        {"bad", std::make_exception_ptr(UnifiDriveError::badResponse("SECRET")),
         FileProviderError::serverUnreachable(), "badResponse"},
        {"decode", std::make_exception_ptr(kit::DecodingError("files", "SECRET")),
         FileProviderError::serverUnreachable(), "answer does not decode"},
        {"drive", std::make_exception_ptr(UnifiDriveError::driveNotFound("SECRET")),
         FileProviderError::noSuchItem(), "driveNotFound"},
        {"rejected", std::make_exception_ptr(UnifiDriveError::uploadRejected("SECRET")),
         FileProviderError::serverUnreachable(), "uploadRejected"},
        {"csrf", std::make_exception_ptr(UnifiDriveError::missingCSRF()),
         FileProviderError::notAuthenticated(), "missingCSRF"},
        {"local file",
         std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "SECRET")),
         FileProviderError::posix(ENOSPC), "local file error 28"},
        {"too large",
         std::make_exception_ptr(HttpTransportError(23, HttpTransportError::Kind::TooLarge,
                                                    "the device's answer is larger than 64 MiB")),
         FileProviderError::serverUnreachable(), "transport: the answer is too large",
         "the device's answer is larger than 64 MiB; the request failed"},
        {"certificate changed",
         std::make_exception_ptr(HttpTransportError(
             90, HttpTransportError::Kind::CertificateChanged,
             "the device's certificate changed: its public key was pinned as A but is B")),
         FileProviderError::serverUnreachable(), "transport: certificate changed",
         "the device's certificate changed; open Tarnwick to trust it again"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Created anew for each row, so a line logged for one row is not counted for the next.
        platform::LogCapture log;
        EXPECT_EQ(mapToFileProviderError(row.error), row.expected);
        EXPECT_EQ(describeForLog(row.error), row.logged);
        std::vector<std::string> told;
        for (const auto& line : log.lines()) {
            // Lines of lower levels are ignored; the table speaks of error lines alone.
            if (line.level == platform::LogLevel::error) {
                told.push_back(line.message);
            }
        }
        // Compared as whole lists, so a line told twice fails as much as a missing one, and a row
        // without told demands that there is none.
        EXPECT_EQ(told, row.told.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{row.told});
    }
}

TEST(ProgressRules, FinishAndForward) {
    auto progress = fileprovider::Progress::withTotalUnitCount(100);
    auto forward = forwardTransferProgress(progress);
    // A total of 0 or less gives no usable size. The report is dropped whole, so the counts stay
    // at 0 of 100 and the 3 is not taken over.
    forward(3, 0);
    forward(3, -1);
    EXPECT_EQ(progress->totalUnitCount(), 100);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    // A positive total replaces the 100 set at the start, which gives 5 of 10.
    forward(5, 10);
    EXPECT_EQ(progress->totalUnitCount(), 10);
    EXPECT_EQ(progress->completedUnitCount(), 5);
    // With a total of 0 there is nothing to fill up, so finishing raises the total to 1 and
    // completes it, which gives 1 of 1.
    progress->setTotalUnitCount(0);
    finishProgress(*progress);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST(ItemDates, InternetDateTimesOnly) {
    // Results are milliseconds since 1970 in UTC, so the fraction .250 adds 250 to the value of
    // the next line.
    EXPECT_EQ(parseISODate("2024-05-01T10:20:30.250Z"), 1714558830250);
    EXPECT_EQ(parseISODate("2024-05-01T10:20:30Z"), 1714558830000);
    // 10:20:30 at +02:00 is 08:20:30 UTC, which is 7,200,000 ms less than the line above.
    EXPECT_EQ(parseISODate("2024-05-01T10:20:30+02:00"), 1714551630000);
    // A date without a time is refused like plain text; no midnight is assumed.
    for (const char* bad : {"2024-05-01", "", "yesterday"}) {
        EXPECT_EQ(parseISODate(std::string(bad)), std::nullopt) << bad;
    }
    EXPECT_EQ(parseISODate(std::nullopt), std::nullopt);
}

using FrameTest = ExtensionTest;

TEST_F(FrameTest, OneClientForConcurrentFirstRequestsAndRetryWhileNoneCanBeMade) {
    // From here the factory returns null, as if the device had not been saved.
    deviceSaved = false;
    EXPECT_EQ(lookup(idOf("/x")).error, FileProviderError::notAuthenticated());
    EXPECT_EQ(remove(idOf("/x")), FileProviderError::noSuchItem());
    EXPECT_EQ(fetch(idOf("/x")).error, FileProviderError::noSuchItem());
    // One attempt for each of the three requests: a failure is not remembered, so an extension
    // that is already running can work once the device is saved.
    EXPECT_EQ(clientsMade, 3);

    deviceSaved = true;
    clientsMade = 0;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own slot without a lock and no
    // slot moves. The joins below make the writes visible to the checks.
    std::vector<std::optional<Backend>> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] { seen[i] = ext->backend(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Four first requests at once share one client. A second one would mean that the check and the
    // creation are not one step.
    EXPECT_EQ(clientsMade, 1);
    for (const auto& b : seen) {
        ASSERT_TRUE(b);
        // Compares the pointers: the threads hold the same client object and not merely equal
        // ones.
        EXPECT_EQ(b->client, seen[0]->client);
    }
}

TEST_F(FrameTest, CancellingTheProgressAnswersUserCancelledOnceAndTheTableEmpties) {
    tarnwick::test::writeText(onDevice("slow.txt"), "abc");
    // The delay keeps the lookup waiting on the device, so that the cancellation meets a task that
    // is under way.
    em.delay(tarnwick::test::RequestKind::stat, 20000);
    std::promise<ItemAnswer> answered;
    std::atomic<int> calls{0};
    auto progress = ext->item(idOf("/slow.txt"), [&](ItemPtr item, auto error) {
        // Only the first call fills the promise, since a second set_value would throw. Later calls
        // are still counted, and the check below can report them.
        if (++calls == 1) {
            answered.set_value({item, error});
        }
    });
    // The task is in the table by the time item() returns, so a cancellation right after the call
    // finds it.
    EXPECT_EQ(ext->inflightCount(), 1u);
    progress->cancel();
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get().error, FileProviderError::userCancelled());
    // Waits before counting, so a second answer given late by the task would still be seen.
    ext->waitForTasks();
    EXPECT_EQ(calls, 1);
    // A cancelled request ends with a finished progress too, so a host that watches it does not
    // wait for more.
    EXPECT_TRUE(progress->isFinished());
    EXPECT_EQ(ext->inflightCount(), 0u);
}

TEST_F(FrameTest, InvalidateCancelsEveryTaskAndLaterRequestsWork) {
    // Invalidating with no task under way must be harmless and must leave the extension usable for
    // the requests below.
    ext->invalidate();
    tarnwick::test::writeText(onDevice("a.txt"), "abc");
    em.delay(tarnwick::test::RequestKind::stat, 20000, 2);
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 2; ++i) {
        ext->item(idOf("/a.txt"), [&](ItemPtr, auto error) {
            if (error == FileProviderError::userCancelled()) {
                ++cancelled;
            }
        });
    }
    ext->invalidate();
    // Checked before the wait because invalidate itself empties the table, even if the callbacks
    // of the cancelled tasks are still to come.
    EXPECT_EQ(ext->inflightCount(), 0u);
    // The callbacks write to the local counter, so the tasks have to end before it is read and
    // before it goes out of scope.
    ext->waitForTasks();
    EXPECT_EQ(cancelled, 2);
    // Removes the delay, so the lookup shows an ordinary answer after an invalidation.
    em.clearFaults();
    EXPECT_EQ(lookup(idOf("/a.txt")).item->filename(), "a.txt");
    ext->waitForTasks();
    EXPECT_EQ(ext->inflightCount(), 0u);  // a task that ended never stays in the table
}

TEST_F(FrameTest, ItemPropertiesByKind) {
    using C = fileprovider::Capability;
    kit::DriveNode pdf{.name = "report.pdf",
                       .fileExtension = "pdf",
                       .size = 1234,
                       .modifyTime = "2024-05-01T10:20:30Z",
                       .birthTime = "2024-04-01T00:00:00Z"};
    // Differs from pdf in two fields. The empty extension decides the type, although the path ends
    // in .pdf, and the missing time leaves its place in both version parts empty.
    kit::DriveNode noExtension = pdf;
    noExtension.fileExtension = "";
    noExtension.modifyTime.reset();
    // A folder's size is not offered as its document size, yet it still enters the content version
    // as "4096|".
    kit::DriveNode folder{.name = "Sub", .isDir = true, .size = 4096};
    // The metadata part is limited to 128 bytes. Here that is the bar and 127 times n, so the
    // final "a" of the 141-byte name falls off.
    const std::string longName(140, 'n');
    kit::DriveNode longNode{.name = longName + "a", .size = 1};
    // 102 times "é": 204 bytes, whose 128th byte is the first of a character.
    std::string accented;
    // One character is two bytes. After the bar the characters start at the even byte positions,
    // counted from 1, so a cut at 128 bytes would split the 64th; the expected part therefore ends
    // after 127 bytes, which is the bar and 63 characters.
    for (int i = 0; i < 102; ++i) {
        accented += "\xc3\xa9";
    }
    kit::DriveNode accentedNode{.name = accented, .size = 1};

    struct Row {
        const char* what;
        std::shared_ptr<DriveItem> item;
        std::string filename;
        std::string type;
        std::uint32_t capabilities;
        std::optional<std::int64_t> size;
        std::string content;
        std::string metadata;
    };
    const ItemRef media{driveID(), "Media", "/"};
    // The content version is the size, a bar and the modification time; the metadata version is
    // the time, a bar and the name. The PDF gives "1234|2024-05-01T10:20:30Z" and
    // "2024-05-01T10:20:30Z|report.pdf". The two roots have no node from the device, so their size
    // counts as 0 and their time is empty.
    const Row rows[] = {
        {"root", std::make_shared<DriveItem>(), "UNAS", "inode/directory", C::allowsReading,
         std::nullopt, "0|", "|UNAS"},
        {"drive root", std::make_shared<DriveItem>(ids(), media, std::nullopt), "Media",
         "inode/directory", C::allowsReading | C::allowsWriting, std::nullopt, "0|", "|Media"},
        {"file",
         std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/docs/report.pdf"}, pdf),
         "report.pdf", "application/pdf", 47, 1234, "1234|2024-05-01T10:20:30Z",
         "2024-05-01T10:20:30Z|report.pdf"},
        {"empty extension",
         std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/x.pdf"}, noExtension),
         "x.pdf", "application/octet-stream", 47, 1234, "1234|", "|x.pdf"},
        {"folder", std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/Sub"}, folder),
         "Sub", "inode/directory", 47, std::nullopt, "4096|", "|Sub"},
        {"long name",
         std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/" + longName + "a"},
                                     longNode),
         longName + "a", "application/octet-stream", 47, 1, "1|", ("|" + longName).substr(0, 128)},
        {"long name cut between characters",
         std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/" + accented},
                                     accentedNode),
         accented, "application/octet-stream", 47, 1, "1|", ("|" + accented).substr(0, 127)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.item->filename(), row.filename);
        EXPECT_EQ(row.item->contentType(), row.type);
        EXPECT_EQ(row.item->capabilities(), row.capabilities);
        EXPECT_EQ(row.item->documentSize(), row.size);
        EXPECT_EQ(row.item->itemVersion(), (fileprovider::ItemVersion{row.content, row.metadata}));
    }
    // The domain's root is its own parent, which ends the way up from any item. A drive's root has
    // the domain's root as its parent.
    EXPECT_EQ(rows[0].item->itemIdentifier(), fileprovider::rootContainerItemIdentifier);
    EXPECT_EQ(rows[0].item->parentItemIdentifier(), fileprovider::rootContainerItemIdentifier);
    EXPECT_EQ(rows[1].item->parentItemIdentifier(), fileprovider::rootContainerItemIdentifier);
    EXPECT_EQ(rows[1].item->itemIdentifier(), idOf("/"));
    // No node for /docs was given. The parent's identifier comes from the path alone, and asking
    // for it again gives the same one.
    EXPECT_EQ(rows[2].item->parentItemIdentifier(), idOf("/docs"));
    EXPECT_EQ(rows[4].item->parentItemIdentifier(), idOf("/"));
    EXPECT_EQ(rows[2].item->contentModificationDate(), 1714558830000);
    EXPECT_EQ(rows[2].item->creationDate(), 1711929600000);
    // A missing date stays missing and does not become 0, which would read as 1970.
    EXPECT_EQ(rows[3].item->contentModificationDate(), std::nullopt);
    EXPECT_EQ(rows[1].item->contentModificationDate(), std::nullopt);
}

TEST_F(FrameTest, IdentifiersAreTakenWhenTheItemIsBuilt) {
    // Building the item takes the identifiers for the file and its parent folder, before the
    // records change below.
    const auto item = std::make_shared<DriveItem>(ids(), ItemRef{driveID(), "Media", "/a/b.txt"},
                                                  kit::DriveNode{.name = "b.txt"});
    const auto own = idOf("/a/b.txt");
    const auto parent = idOf("/a");
    // The move gives the records of /a and what lies below it new paths. An item that looked
    // itself up by its old path /a/b.txt would now get a newly minted identifier.
    ids().recordMove(driveID(), "/a", "/z");
    EXPECT_EQ(item->itemIdentifier(), own);
    EXPECT_EQ(item->parentItemIdentifier(), parent);
    // Drops the records of the folder and of the file in it. The item still answers with the
    // identifier it took when built.
    ids().recordDelete(driveID(), "/z");
    EXPECT_EQ(item->itemIdentifier(), own);
    // Reading the old item minted nothing for the paths that are gone.
    EXPECT_TRUE(ids().knownDirectories().empty());
}

TEST_F(FrameTest, ReferencesOfIdentifiers) {
    const auto top = idOf("/");
    EXPECT_EQ(resolveItemRef(ids(), top), (ItemRef{driveID(), "Media", "/"}));
    // Well formed but not recorded: the shape of an identifier is not enough, it has to be in the
    // store.
    EXPECT_EQ(resolveItemRef(ids(), "0F0F0F0F-0000-4000-8000-000000000000"), std::nullopt);
    // The drive is part of the key, so the same path in two drives gives two identifiers, while
    // the same path in one drive gives the recorded one again.
    EXPECT_NE(idOf("/a"), idOf("/a", "Docs"));
    EXPECT_EQ(idOf("/a"), idOf("/a"));
    // The drive's name takes part in the comparison; an equal drive ID and path are not enough.
    EXPECT_NE((ItemRef{"d", "A", "/"}), (ItemRef{"d", "B", "/"}));
    for (auto container :
         {fileprovider::rootContainerItemIdentifier, fileprovider::workingSetItemIdentifier,
          fileprovider::trashContainerItemIdentifier}) {
        // Containers have no path on a drive, so a request has to handle them before it resolves
        // identifiers.
        EXPECT_EQ(resolveItemRef(ids(), std::string(container)), std::nullopt);
    }
    // Another device's records do not resolve in this domain.
    const auto foreign = store.identifier("DEV-2", driveID(), "Media", "/a");
    EXPECT_EQ(resolveItemRef(ids(), foreign), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::extension::test
