// Enumeration against the emulator: the root and folder listings, the listing digest as sync
// anchor with change enumeration, and the working set's pass with its reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "extension/ListingDigest.h"
#include "platform/Log.h"
#include "tests/extension/ExtensionFixture.h"
#include "tests/support/FileBytes.h"

namespace tarnwick::extension::test {
namespace {

namespace fs = std::filesystem;
using tarnwick::test::RequestKind;
using tarnwick::test::writeText;

// Gives two lowercase digits per byte, high half first, so a raw 32-byte digest becomes 64
// characters that can be compared with a literal: byte 0xe3 has 14 above and 3 below and becomes
// "e3". The loop variable has to be unsigned, since a negative char would index in front of the
// digit table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The digest of a listing without lines, in hex. It is expected from listingDigest itself, from
// the anchor of an empty folder and from the working set while no folder is known.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ListingDigest, SortedLinesEachEndedByALineFeed) {
    EXPECT_EQ(hex(listingDigest({})), emptyDigest);
    // The same two lines in either order hash alike, so the order in which a device happens to
    // list its files cannot expire an anchor.
    EXPECT_EQ(listingDigest({"b|false|1|", "a|x|false|12|"}),
              listingDigest({"a|x|false|12|", "b|false|1|"}));
    // The lines go in as b, a and the expected value belongs to the four bytes in the trailing
    // comment, which fixes both the sorting and the line feed after the last line.
    EXPECT_EQ(hex(listingDigest({"b", "a"})),
              "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");  // "a\nb\n"
    // A "|" inside a name is hashed as it stands.
    EXPECT_NE(listingDigest({"a|b|false|1|"}), listingDigest({"a|false|1|"}));
    // Equal lines are not merged: two lines "a" hash differently from one, and the result stays 32
    // raw bytes.
    EXPECT_EQ(listingDigest({"a", "a"}).size(), 32u);
    EXPECT_NE(listingDigest({"a", "a"}), listingDigest({"a"}));
}

using EnumerationTest = ExtensionTest;

TEST_F(EnumerationTest, RootListsTheDrivesAndRecordsTheirRootFolders) {
    const auto root = enumerate(std::string(fileprovider::rootContainerItemIdentifier));
    EXPECT_EQ(root.calls, (std::vector<std::string>{"items", "finish"}));
    EXPECT_EQ(root.nextPage, std::nullopt);
    auto names = root.filenames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "Media"}));
    // A drive shows up in the root as its own root folder, so the identifier of a listed drive
    // resolves to the path "/".
    EXPECT_EQ(ids().resolve(root.items[0]->itemIdentifier())->path, "/");
    // Listing the root is enough to make both drives' root folders known directories.
    EXPECT_EQ(ids().knownDirectories().size(), 2u);
}

TEST_F(EnumerationTest, FolderChildrenWithTheirPathsAndNamesThatCannotBeFileNamesSkipped) {
    fs::create_directories(onDevice("a"));
    writeText(onDevice("x.txt"), "x");
    writeText(onDevice("a/x.txt"), "xx");
    const auto top = enumerate(idOf("/"));
    EXPECT_EQ(top.items.size(), 2u);
    EXPECT_EQ(ids().resolve(idOf("/a"))->path, "/a");
    const auto a = enumerate(idOf("/a"));
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(ids().resolve(a.items[0]->itemIdentifier())->path, "/a/x.txt");  // never //x
    EXPECT_EQ(a.items[0]->parentItemIdentifier(), idOf("/a"));

    fs::create_directories(onDevice("empty"));
    const auto empty = enumerate(idOf("/empty"));
    // An empty folder still gets one items call, with nothing in it, before finish. The working
    // set without known folders differs: it gets finish alone.
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"items", "finish"}));
    EXPECT_TRUE(empty.items.empty());
    auto e = ext->enumerator(idOf("/empty"));
    EXPECT_EQ(hex(*currentAnchor(*e)), emptyDigest);

    // A name the device lists that no file may carry is left out and logged.
    em.failNext(
        RequestKind::list, 200, 1,
        R"({"files":[{"name":"..","isDir":true,"size":0},{"name":"ok.txt","isDir":false,"size":1},)"
        R"({"name":"a/b","isDir":false,"size":1},{"name":"","isDir":false,"size":1}]})");
    platform::LogCapture log;
    // Of the four entries in the prepared answer, "..", "a/b" and the empty name are dropped. One
    // bad name does not fail the listing, so ok.txt still arrives.
    const auto odd = enumerate(idOf("/"));
    EXPECT_EQ(odd.filenames(), (std::vector<std::string>{"ok.txt"})) << odd.calls.size();
    EXPECT_TRUE(log.contains("whose name cannot be a file name"));
}

TEST_F(EnumerationTest, NoClientAnswersNotAuthenticatedAtOnce) {
    deviceSaved = false;
    auto e = ext->enumerator(idOf("/"));
    auto observer = std::make_shared<RecordingObserver>();
    // The page here and the anchor below are arbitrary text; the missing client decides the
    // answer.
    e->enumerateItems(observer, "any page");
    EXPECT_EQ(observer->wait().error, FileProviderError::notAuthenticated());
    auto changes = std::make_shared<RecordingObserver>();
    e->enumerateChanges(changes, "x");
    EXPECT_EQ(changes->wait().error, FileProviderError::notAuthenticated());
    // The outer optional tells whether the callback ran, the inner one is the anchor it was given.
    // It is checked without waiting, so the callback has to run before currentSyncAnchor returns.
    std::optional<std::optional<std::string>> anchor;
    e->currentSyncAnchor([&](auto a) { anchor = a; });
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, std::nullopt);
    EXPECT_EQ(std::dynamic_pointer_cast<DriveEnumerator>(e)->taskCount(), 0u);
}

TEST_F(EnumerationTest, ChangesOfAFolderExpireTheAnchorOnlyWhenItsLinesChange) {
    writeText(onDevice("a.txt"), "abc");
    const auto folder = idOf("/");
    auto e = ext->enumerator(folder);
    const auto anchor = *currentAnchor(*e);
    em.clearRequests();
    // An enumerator keeps the anchor of its listing, so asking the same one again costs no
    // request. Code that needs a current value after a change must use a new enumerator, as the
    // loop below does.
    EXPECT_EQ(currentAnchor(*e), anchor);  // known: no device request
    EXPECT_TRUE(em.requests(RequestKind::list).empty());

    platform::LogCapture log;
    const auto same = changes(folder, anchor);
    EXPECT_EQ(same.calls, (std::vector<std::string>{"changes"}));
    EXPECT_EQ(same.anchor, anchor);
    EXPECT_TRUE(log.contains("changes /: unchanged"));

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // The steps build on each other and must stay in this order: the folder flag step replaces the
    // b.txt made by the step before it, and the last step removes the c.txt that the rename
    // produced.
    const Change table[] = {
        {"size", [&] { writeText(onDevice("a.txt"), "abcd"); }},
        {"added", [&] { writeText(onDevice("b.txt"), "b"); }},
        {"folder flag",
         [&] {
             fs::remove(onDevice("b.txt"));
             fs::create_directory(onDevice("b.txt"));
         }},
        {"renamed", [&] { fs::rename(onDevice("a.txt"), onDevice("c.txt")); }},
        {"removed", [&] { fs::remove(onDevice("c.txt")); }},
    };
    auto current = anchor;
    for (const auto& change : table) {
        SCOPED_TRACE(change.what);
        change.apply();
        EXPECT_EQ(changes(folder, current).error, FileProviderError::syncAnchorExpired());
        // The enumerator e would still return the anchor it took first, so each round takes the
        // next starting anchor from a new one.
        auto fresh = ext->enumerator(folder);
        current = *currentAnchor(*fresh);
    }
    EXPECT_TRUE(log.contains("changes /: digest differs -> syncAnchorExpired"));
    // Text that is no 32-byte digest counts as an expired anchor and gets no error of its own.
    for (const char* bad : {"", "short"}) {
        EXPECT_EQ(changes(folder, bad).error, FileProviderError::syncAnchorExpired());
    }

    // Drives: a new one expires the root's anchor.
    const std::string rootID(fileprovider::rootContainerItemIdentifier);
    const auto rootAnchor = *currentAnchor(*ext->enumerator(rootID));
    EXPECT_EQ(changes(rootID, rootAnchor).calls, (std::vector<std::string>{"changes"}));
    writeText(onDevice("inside.txt", "Docs"), "changes inside a drive leave the root alone");
    EXPECT_EQ(changes(rootID, rootAnchor).calls, (std::vector<std::string>{"changes"}));
}

TEST_F(EnumerationTest, AFolderAnchorIsTheListingsOwnAndNoNameForgesAnother) {
    const auto folder = idOf("/");
    // The device's answer to the next listing of the folder, as its JSON text.
    const auto listNext = [&](const std::string& files) {
        em.failNext(RequestKind::list, 200, 1, R"({"files":[)" + files + "]}");
    };
    // The name goes into the JSON unescaped, so a backslash and n written in a raw string reach
    // the parser as an escape and become a real line feed in the name.
    const auto file = [](const std::string& name, int size) {
        return R"({"name":")" + name + R"(","isDir":false,"size":)" + std::to_string(size) + "}";
    };
    struct Case {
        const char* what;
        std::string first;   // the listing the anchor is taken of
        std::string second;  // the listing changes are asked of
        bool same;           // whether the folder counts as unchanged
    };
    // "é" composed and decomposed: canonically equal names, of equal size and date.
    const std::string composed = "\u00e9";
    // This spelling takes three bytes where the composed one takes two. A sort that treated them
    // as equal could leave their order to the device, and the digest would then follow the listing
    // order.
    const std::string decomposed = "e\u0301";
    // Joined naively, both forgeries would collide. The first name with size 2 would give
    // "a|false|1|", a line feed and "b|false|2|", exactly the lines of files a and b. The name
    // "a|false|1|" with size 2 would give "a|false|1||false|2|", the same as file a of size 1 with
    // "|false|2|" as its date.
    const std::vector<Case> cases = {
        {"canonically equal names listed in the other order",
         file(composed, 1) + "," + file(decomposed, 1),
         file(decomposed, 1) + "," + file(composed, 1), true},
        {"a line break in a name forging a second line", file(R"(a|false|1|\nb)", 2),
         file("a", 1) + "," + file("b", 2), false},
        {"a bar in a name forging the date field", file("a|false|1|", 2),
         R"({"name":"a","isDir":false,"size":1,"modifyTime":"|false|2|"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        listNext(c.first);
        // Each prepared answer serves one listing. A new enumerator has no anchor yet, so it must
        // list and uses up the first answer, leaving the second for the change request.
        const auto anchor = currentAnchor(*ext->enumerator(folder));
        ASSERT_TRUE(anchor);
        listNext(c.second);
        const auto answer = changes(folder, *anchor);
        if (c.same) {
            EXPECT_EQ(answer.calls, (std::vector<std::string>{"changes"}));
        } else {
            EXPECT_EQ(answer.error, FileProviderError::syncAnchorExpired());
        }
    }
}

TEST_F(EnumerationTest, AFailedChangeListingIsLoggedWithoutTheAnswersBody) {
    const auto folder = idOf("/");
    platform::LogCapture log;
    em.failNext(RequestKind::list, 500, 1, "SECRET-BODY token=abc");
    // The anchor "x" is no digest either, yet the failed listing decides the error: an expired
    // anchor is reported only once a listing has succeeded.
    EXPECT_EQ(changes(folder, "x").error, FileProviderError::serverUnreachable());
    EXPECT_TRUE(log.contains("changes /: http 500"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(em.password()), std::string::npos) << line.message;
    }
    em.failNext(RequestKind::list, 500);
    auto e = ext->enumerator(folder);
    // A failed listing yields no anchor and the failure is not kept, so the next call on the same
    // enumerator asks the device again.
    EXPECT_EQ(currentAnchor(*e), std::nullopt);
    EXPECT_TRUE(currentAnchor(*e));  // lists again after a failure
}

TEST_F(EnumerationTest, InvalidateDuringAListingMakesNoObserverCall) {
    auto e = std::dynamic_pointer_cast<DriveEnumerator>(ext->enumerator(idOf("/")));
    em.delay(RequestKind::list, 20000);
    auto observer = std::make_shared<RecordingObserver>();
    e->enumerateItems(observer, fileprovider::initialPage);
    e->invalidate();
    // Without this wait, the empty call list could merely mean that the delayed listing had not
    // finished yet.
    e->waitForTasks();
    EXPECT_TRUE(observer->snapshot().calls.empty());
    // A listing cut off by invalidate leaves no anchor behind either.
    EXPECT_EQ(e->lastAnchor(), std::nullopt);
    em.clearFaults();
    auto again = std::make_shared<RecordingObserver>();
    // Invalidating ends the work in progress, not the enumerator: the same object serves a later
    // enumeration in full.
    e->enumerateItems(again, fileprovider::initialPage);
    EXPECT_EQ(again->wait().calls, (std::vector<std::string>{"items", "finish"}));
}

TEST_F(EnumerationTest, TrashAndUnknownContainersGetNoEnumerator) {
    // A refused container shows as an exception from enumerator() itself, before any observer is
    // involved; nullopt means that an enumerator was created.
    auto errorOf = [&](const std::string& id) -> std::optional<FileProviderError> {
        try {
            ext->enumerator(id);
        } catch (const fileprovider::FileProviderException& e) {
            return e.error();
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorOf(std::string(fileprovider::trashContainerItemIdentifier)),
              FileProviderError::featureUnsupported());
    EXPECT_EQ(errorOf("0F0F0F0F-0000-4000-8000-000000000000"), FileProviderError::noSuchItem());
    EXPECT_EQ(errorOf(std::string(fileprovider::workingSetItemIdentifier)), std::nullopt);
    EXPECT_EQ(errorOf(std::string(fileprovider::rootContainerItemIdentifier)), std::nullopt);
}

TEST_F(EnumerationTest, WorkingSetReportsEveryDeletionItFindsOnce) {
    const std::string ws(fileprovider::workingSetItemIdentifier);
    // No known folders: no request, the empty digest, no items call.
    em.clearRequests();
    const auto nothing = enumerate(ws);
    EXPECT_EQ(nothing.calls, (std::vector<std::string>{"finish"}));
    EXPECT_TRUE(em.requests(RequestKind::list).empty());
    const auto emptyAnchor = *currentAnchor(*ext->enumerator(ws));
    EXPECT_EQ(hex(emptyAnchor), emptyDigest);
    EXPECT_EQ(changes(ws, emptyAnchor).calls, (std::vector<std::string>{"changes"}));

    fs::create_directories(onDevice("A/deep"));
    writeText(onDevice("A/deep/f.txt"), "f");
    writeText(onDevice("top.txt"), "t");
    // The working set covers folders that are already known, so each level is enumerated from the
    // top down before anything is deleted.
    enumerate(idOf("/"));
    enumerate(idOf("/A"));
    enumerate(idOf("/A/deep"));
    // Both identifiers are taken while the paths exist, so that the checks below can tell when
    // they stop resolving.
    const auto gone = idOf("/A");
    const auto below = idOf("/A/deep/f.txt");

    const auto before = *currentAnchor(*ext->enumerator(ws));
    fs::remove_all(onDevice("A"));
    // An item enumeration of the working set sees the folder gone but keeps it for the report.
    const auto listed = enumerate(ws);
    EXPECT_EQ(listed.filenames(), (std::vector<std::string>{"top.txt"}));
    EXPECT_TRUE(ids().resolve(gone));
    const auto anchorNow = *currentAnchor(*ext->enumerator(ws));
    EXPECT_NE(anchorNow, before);

    platform::LogCapture log;
    // This anchor was taken after the removal, so comparing digests shows no difference. The
    // deletion is found through the identifiers still held for paths that are gone.
    const auto reported = changes(ws, anchorNow);  // digest equal, deletions still reported
    EXPECT_EQ(reported.calls, (std::vector<std::string>{"delete", "changes"}));
    // One deletion stands for the whole subtree: only /A is reported, although the identifier of
    // /A/deep/f.txt is dropped along with it.
    EXPECT_EQ(reported.deleted, (std::vector<ItemIdentifier>{gone}));
    EXPECT_FALSE(ids().resolve(gone));
    EXPECT_FALSE(ids().resolve(below));
    EXPECT_TRUE(log.contains("changes (working set): 0 update(s), 1 deletion(s)"));
    // Reporting removed the identifiers, so the same question asked again finds nothing left to
    // report.
    EXPECT_EQ(changes(ws, anchorNow).calls, (std::vector<std::string>{"changes"}));

    // A size change: every listed child is an update, with the new digest as anchor.
    writeText(onDevice("top.txt"), "bigger");
    const auto updated = changes(ws, anchorNow);
    EXPECT_EQ(updated.calls, (std::vector<std::string>{"update", "changes"}));
    EXPECT_EQ(updated.filenames(), (std::vector<std::string>{"top.txt"}));
    EXPECT_NE(updated.anchor, anchorNow);

    // Every folder failing: unreachable, and item enumeration ends empty.
    em.failNext(RequestKind::list, 500, 10);
    // Ten prepared failures outnumber the folders this test has enumerated, so no listing can
    // succeed; clearFaults then drops the unused ones.
    EXPECT_EQ(changes(ws, anchorNow).error, FileProviderError::serverUnreachable());
    em.clearFaults();
}

TEST_F(EnumerationTest, WorkingSetListsAtMost128FoldersNearestTheRootsFirst) {
    std::vector<kit::FPItemIDStore::ListedChild> folders;
    for (int i = 0; i < 128; ++i) {
        // Starting at 1000 keeps every number at four digits, so text order equals numeric order
        // and /f1127 is last.
        folders.push_back({"/f" + std::to_string(1000 + i), true});
    }
    ids().identifiers(driveID(), "Media", folders);  // with "/": 129 known folders
    ext->backend()->client->login();
    platform::LogCapture log;
    em.clearRequests();
    enumerate(std::string(fileprovider::workingSetItemIdentifier));
    EXPECT_TRUE(log.contains("working set capped to 128 of 129 directories"));
    const auto lists = em.requests(RequestKind::list);
    // The count is asserted rather than expected because front() below needs a request to exist.
    ASSERT_EQ(lists.size(), 128u);
    // Folder paths go out twice encoded ("/f1000" as "%252Ff1000"); the drive id is random and
    // may itself hold "f1", so only the path's own spelling is looked for.
    EXPECT_EQ(lists.front().target.find("%252Ff1"), std::string::npos) << lists.front().target;
    for (const auto& r : lists) {
        // The 128 places go to "/" and to /f1000 through /f1126, which leaves out /f1127 alone.
        EXPECT_EQ(r.target.find("%252Ff1127"), std::string::npos);  // the last in order is left out
    }
}

}  // namespace
}  // namespace tarnwick::extension::test
