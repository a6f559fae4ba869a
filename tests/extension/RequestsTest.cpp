// The requests against the emulator: lookup, deletion, content fetch, creation and modification,
// each with its table of situations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/DrivePath.h"
#include "platform/Log.h"
#include "tests/extension/ExtensionFixture.h"
#include "tests/support/FileBytes.h"

namespace tarnwick::extension::test {
namespace {

namespace fs = std::filesystem;
using fileprovider::ItemField;
using tarnwick::test::readText;
using tarnwick::test::RequestKind;
using tarnwick::test::writeText;

using RequestsTest = ExtensionTest;

// Counts regular files at any depth and leaves out the folders themselves. A folder that does not
// exist counts as 0, so it can be asked about before the first download.
std::size_t filesIn(const fs::path& folder) {
    std::size_t n = 0;
    if (fs::exists(folder)) {
        for (auto it = fs::recursive_directory_iterator(folder);
             it != fs::recursive_directory_iterator(); ++it) {
            n += it->is_regular_file() ? 1 : 0;
        }
    }
    return n;
}

TEST_F(RequestsTest, LookupAndDeletionByTheTable) {
    writeText(onDevice("a.txt"), "abc");
    const std::string root(fileprovider::rootContainerItemIdentifier);
    const std::string ws(fileprovider::workingSetItemIdentifier);
    const std::string trash(fileprovider::trashContainerItemIdentifier);
    const std::string unknown = "0F0F0F0F-0000-4000-8000-000000000000";
    // The identifier is recorded although the device has no such file. It therefore resolves, and
    // the answer noSuchItem comes from the device, unlike the one for unknown.
    const auto missing = idOf("/gone.txt");
    struct Row {
        std::string id;
        std::optional<std::string> lookupName;  // none: the error below
        std::optional<FileProviderError> lookupError;
        std::optional<FileProviderError> deleteError;
    };
    // Lookup answers for the domain's root and a drive's root, but deletion refuses both, so a
    // host cannot remove a whole drive through them.
    const Row rows[] = {
        {ws, std::nullopt, FileProviderError::noSuchItem(), FileProviderError::noSuchItem()},
        {trash, std::nullopt, FileProviderError::noSuchItem(), FileProviderError::noSuchItem()},
        {unknown, std::nullopt, FileProviderError::noSuchItem(), FileProviderError::noSuchItem()},
        {idOf("/"), "Media", std::nullopt, FileProviderError::noSuchItem()},
        {missing, std::nullopt, FileProviderError::noSuchItem(), FileProviderError::noSuchItem()},
        {root, "UNAS", std::nullopt, FileProviderError::noSuchItem()},
    };
    // Starts the count here, so that the check after the loop sees the requests of these rows
    // alone.
    em.clearRequests();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const auto answer = lookup(row.id);
        EXPECT_EQ(answer.error, row.lookupError);
        // A missing item is turned into an empty optional, so one comparison covers both kinds of
        // row and a null pointer is not followed.
        EXPECT_EQ(answer.item ? std::optional(answer.item->filename()) : std::nullopt,
                  row.lookupName);
        EXPECT_EQ(remove(row.id), row.deleteError);
    }
    // Answers with 401 are left out because they depend on the state of the login and not on the
    // table. Six lookups and six deletions then leave one stat, so the containers, the drive's
    // root and the unknown identifier are settled without asking the device for properties.
    const auto stats = em.requests(RequestKind::stat);
    EXPECT_EQ(
        std::count_if(stats.begin(), stats.end(), [](const auto& r) { return r.status != 401; }),
        1);  // only the missing file's lookup

    // A failed deletion keeps every identifier; a done one drops the subtree.
    fs::create_directories(onDevice("F/sub"));
    writeText(onDevice("F/sub/x"), "x");
    // Both identifiers are taken before the deletion, so the test can see that the record below
    // the folder goes with it.
    const auto folder = idOf("/F");
    const auto below = idOf("/F/sub/x");
    // Fails one removal. The second attempt, with the same identifier, reaches the device, which
    // is possible because the failure kept the record.
    em.failNext(RequestKind::remove, 500);
    EXPECT_EQ(remove(folder), FileProviderError::serverUnreachable());
    EXPECT_TRUE(ids().resolve(below));
    EXPECT_EQ(remove(folder), std::nullopt);
    EXPECT_FALSE(fs::exists(onDevice("F")));
    EXPECT_FALSE(ids().resolve(folder));
    EXPECT_FALSE(ids().resolve(below));

    deviceSaved = false;
    // A second extension that has made no client yet; the first one may still hold its own from
    // the lookups above.
    auto fresh = makeExtension(manager);
    std::optional<std::string> name;
    // There is no wait here: the callback has to run before item() returns, or name would still be
    // empty at the check.
    fresh->item(root, [&](ItemPtr item, auto) { name = item->filename(); });
    EXPECT_EQ(name, "UNAS");  // answered at once, no client needed
}

TEST_F(RequestsTest, FetchIntoTheDomainsPrivateFolder) {
    writeText(onDevice("doc.txt"), "hello world");
    const auto id = idOf("/doc.txt");
    // The same file is fetched twice, and the paths must differ, so that a second download cannot
    // overwrite the copy the host got from the first.
    const auto one = fetch(id);
    const auto two = fetch(id);
    // Stops before the paths are followed, and prints the error that came in place of a file.
    ASSERT_TRUE(one.file && two.file) << (one.error ? one.error->describe() : "");
    EXPECT_NE(*one.file, *two.file);
    EXPECT_EQ(readText(*one.file), "hello world");
    EXPECT_EQ(one.item->documentSize(), 11);
    const auto folder = manager->temporaryDirectory(domain);
    EXPECT_EQ(one.file->parent_path(), folder);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A drive's root is a folder and has no content to fetch; /nothing has an identifier but no
    // file on the device.
    EXPECT_EQ(fetch(idOf("/")).error, FileProviderError::noSuchItem());
    EXPECT_EQ(fetch(idOf("/nothing")).error, FileProviderError::noSuchItem());

    // A download that fails or is cancelled leaves no partial file.
    fs::remove(*one.file);
    // Both finished copies are removed first, so that any file counted below is a leftover of the
    // failed download.
    fs::remove(*two.file);
    // The connection ends after 3 of the 11 bytes, so the failure comes when part of the content
    // has already arrived.
    em.dropResponseAfter(RequestKind::download, 3);
    EXPECT_EQ(fetch(id).error, FileProviderError::serverUnreachable());
    EXPECT_EQ(filesIn(folder), 0u);

    // Without a manager, or when it gives no folder, the domain's default private folder.
    manager->failTemporaryDirectory(true);
    const auto fallback = fetch(id);
    ASSERT_TRUE(fallback.file);
    EXPECT_EQ(fallback.file->parent_path(), fileprovider::domainTemporaryDirectory(domain));
    // Replaces the fixture's extension by one with no manager at all. The fetch has to find the
    // default folder without calling it.
    ext = makeExtension(nullptr);
    EXPECT_TRUE(fetch(id).file);
}

TEST_F(RequestsTest, FetchTellsTheHostOfEachBlockOnceItIsInTheFile) {
    constexpr std::int64_t mib = 1024 * 1024;
    // Two full blocks of 1 MiB and a rest of 5 bytes, so the short last block is covered as well.
    const auto bytes = tarnwick::test::patternText(2 * mib + 5);
    writeText(onDevice("big.bin"), bytes);
    // These locals are filled by the callback during the download and read after fetch has
    // returned, when the answer has already come.
    std::vector<std::int64_t> reports;
    std::optional<std::filesystem::path> reported;
    bool inTheFile = true;
    const auto answer =
        fetch(idOf("/big.bin"), [&](const std::filesystem::path& file, std::int64_t written) {
            reports.push_back(written);
            reported = file;
            // What a report counts can be read from the file at once.
            inTheFile = inTheFile && readText(file).substr(0, static_cast<std::size_t>(written)) ==
                                         bytes.substr(0, static_cast<std::size_t>(written));
        });
    ASSERT_TRUE(answer.file) << (answer.error ? answer.error->describe() : "");
    // The reports name the file that is handed over at the end, so the host can start reading it
    // while the download goes on.
    EXPECT_EQ(reported, answer.file);
    // Reports are running totals and not block sizes: 1048576, 2097152 and then 2097157.
    EXPECT_EQ(reports, (std::vector<std::int64_t>{mib, 2 * mib, 2 * mib + 5}));
    EXPECT_TRUE(inTheFile);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of 2 MiB.
    EXPECT_TRUE(readText(*answer.file) == bytes);
}

TEST_F(RequestsTest, CreateFoldersAndFilesWhereTheyBelong) {
    fs::create_directories(onDevice("Sub"));
    const auto top = idOf("/");
    const auto sub = idOf("/Sub");
    const std::string folderType(fileprovider::folderContentType);
    // The files already there are counted first, so the check at the end finds what the creations
    // left behind and nothing else. The local copy below lies in another folder and does not
    // count.
    const auto filesBefore = filesIn(manager->temporaryDirectory(domain));
    auto local = dir.path() / "local-copy";
    writeText(local, "0123456789");

    struct Row {
        const char* what;
        TemplateItem item;
        bool withContents;
        std::uint32_t options;
        std::optional<FileProviderError> error;
        std::string devicePath;  // where the item then is, "" for none
    };
    // The rows build on one another, so their order matters. "file over a file" needs the f.txt
    // made before it and replaces it without an error. The two rows that put a file named Sub onto
    // the folder Sub need Sub/Deeper from the second row as proof that the folder survived. With
    // mayAlreadyExist the same clash is a success that gives the existing item.
    const Row rows[] = {
        {"folder at a drive's top", {{}, top, "New", folderType}, false, 0, std::nullopt, "New"},
        {"folder deeper", {{}, sub, "Deeper", folderType}, false, 0, std::nullopt, "Sub/Deeper"},
        {"file with contents",
         {{}, sub, "f.txt", "text/plain"},
         true,
         0,
         std::nullopt,
         "Sub/f.txt"},
        {"no content type is a file",
         {{}, top, "plain", std::nullopt},
         true,
         0,
         std::nullopt,
         "plain"},
        {"empty file", {{}, top, "empty.txt", "text/plain"}, false, 0, std::nullopt, "empty.txt"},
        {"file over a file", {{}, sub, "f.txt", "text/plain"}, true, 0, std::nullopt, "Sub/f.txt"},
        {"file over a folder",
         {{}, top, "Sub", "text/plain"},
         true,
         0,
         FileProviderError::filenameCollision(),
         "Sub/Deeper"},
        {"may already exist",
         {{}, top, "Sub", "text/plain"},
         true,
         fileprovider::CreateItemOption::mayAlreadyExist,
         std::nullopt,
         "Sub/Deeper"},
        {"top of the domain",
         {{}, std::string(fileprovider::rootContainerItemIdentifier), "x", folderType},
         false,
         0,
         FileProviderError::noSuchItem(),
         ""},
        {"trash",
         {{}, std::string(fileprovider::trashContainerItemIdentifier), "x", folderType},
         false,
         0,
         FileProviderError::noSuchItem(),
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto answer =
            create(row.item, row.withContents ? std::optional(local) : std::nullopt, row.options);
        EXPECT_EQ(answer.error, row.error);
        // Checked for a refused row too: after the collision, Sub/Deeper must still be there.
        if (!row.devicePath.empty()) {
            EXPECT_TRUE(fs::exists(onDevice(row.devicePath)));
        }
        if (!answer.error) {
            ASSERT_TRUE(answer.item);
            EXPECT_EQ(answer.item->filename(), row.item.name);
            // The answer names the parent by the identifier the host sent, so the host can place
            // the new item without a further lookup.
            EXPECT_EQ(answer.item->parentItemIdentifier(), row.item.parent);
        }
    }
    EXPECT_EQ(readText(onDevice("Sub/f.txt")), "0123456789");
    // A creation without contents still makes a file on the device, with 0 bytes.
    EXPECT_EQ(fs::file_size(onDevice("empty.txt")), 0u);
    EXPECT_TRUE(fs::is_directory(onDevice("Sub/Deeper")));
    // The new folder is recorded as one, so the working set lists it.
    const auto known = ids().knownDirectories();
    // The whole location is compared, so a record with the right path but another drive would not
    // count.
    EXPECT_NE(std::find(known.begin(), known.end(),
                        kit::FPItemLocation{driveID(), "Media", "/Sub/Deeper"}),
              known.end());
    // The empty file's local copy went under a fixed name into the private folder, and is gone.
    EXPECT_EQ(filesIn(manager->temporaryDirectory(domain)), filesBefore);

    fileprovider::ProgressPtr progress;
    create({{}, top, "ten.bin", "application/octet-stream"}, local, 0, &progress);
    // create returns when the answer has come, so the progress must be complete by then and not at
    // some later time.
    EXPECT_TRUE(progress->isFinished());
}

TEST_F(RequestsTest, CreateSetsTheProgressToTwiceTheSizeBeforeTheUpload) {
    auto local = dir.path() / "ten";
    writeText(local, "0123456789");
    // Holds the creation at its first question to the device, before any byte is uploaded, so the
    // total read below cannot come from the transfer.
    em.delay(RequestKind::stat, 20000);
    auto progress = ext->createItem(TemplateItem{{}, idOf("/"), "t", "text/plain"}, 0, local, 0,
                                    [](auto...) {});
    // 10 bytes give 20 units. The value is there when createItem returns, so the host sees a size
    // from the start.
    EXPECT_EQ(progress->totalUnitCount(), 20);
    // Ends the delayed task, so that the fixture's destructor, which waits for tasks, does not sit
    // out the delay.
    progress->cancel();
}

TEST_F(RequestsTest, ModifyRenamesMovesAndUploads) {
    fs::create_directories(onDevice("Dir/inner"));
    writeText(onDevice("a.txt"), "a");
    writeText(onDevice("taken.txt"), "t");
    writeText(onDevice("Dir/inner/deep.txt"), "d");
    writeText(onDevice("x.txt", "Docs"), "x");
    // The identifiers are taken while the items are at their first paths; the checks below follow
    // them through the rename and the move.
    const auto a = idOf("/a.txt");
    const auto dirID = idOf("/Dir");
    const auto deep = idOf("/Dir/inner/deep.txt");
    const auto top = idOf("/");
    const std::string root(fileprovider::rootContainerItemIdentifier);

    // The field mask says what to change. The template describes the whole item, but here only its
    // filename is to be applied.
    auto renamed = modify({a, top, "b.txt", "text/plain"}, {}, ItemField::filename, {});
    ASSERT_FALSE(renamed.error) << renamed.error->describe();
    EXPECT_TRUE(fs::exists(onDevice("b.txt")));
    // A rename keeps the identifier and changes the recorded path. From here on, a stands for
    // /b.txt.
    EXPECT_EQ(renamed.item->itemIdentifier(), a);

    fs::create_directories(onDevice("Target"));
    auto moved =
        modify({dirID, idOf("/Target"), "Dir", {}}, {}, ItemField::parentItemIdentifier, {});
    ASSERT_FALSE(moved.error);
    // Moving a folder rewrites the paths recorded below it, so an identifier two levels down
    // resolves to the new place without a lookup.
    EXPECT_EQ(ids().resolve(deep)->path, "/Target/Dir/inner/deep.txt");

    struct Row {
        const char* what;
        TemplateItem item;
        std::uint32_t fields;
        FileProviderError error;
    };
    // Each refusal has its own error: a taken name is a collision, a move to another drive is
    // cannotSynchronize, and a drive's root cannot be renamed at all.
    const Row refused[] = {
        {"onto a name that exists",
         {a, top, "taken.txt", {}},
         ItemField::filename,
         FileProviderError::filenameCollision()},
        {"to another drive",
         {a, idOf("/", "Docs"), "b.txt", {}},
         ItemField::parentItemIdentifier,
         FileProviderError::cannotSynchronize()},
        {"a drive's root",
         {top, root, "Renamed", {}},
         ItemField::filename,
         FileProviderError::noSuchItem()},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(modify(row.item, {}, row.fields, {}).error, row.error);
    }
    // The refused rename must not have replaced the file that owned the name.
    EXPECT_EQ(readText(onDevice("taken.txt")), "t");

    // Into the trash or the top of the domain: the item stays where it is.
    for (const auto& parent : {root, std::string(fileprovider::trashContainerItemIdentifier)}) {
        auto stay = modify({a, parent, "b.txt", {}}, {}, ItemField::parentItemIdentifier, {});
        ASSERT_FALSE(stay.error);
        // The answer is a success that reports the old parent, which tells the host where the item
        // really is.
        EXPECT_EQ(stay.item->parentItemIdentifier(), top);
    }
    // Other fields send nothing; contents without a file only look the item up.
    em.clearRequests();
    // Three fields are flagged, but no path to a file is given, so nothing can be uploaded
    // although contents is among them.
    EXPECT_FALSE(
        modify({a, top, "b.txt", {}}, {},
               ItemField::tagData | ItemField::contentModificationDate | ItemField::contents, {})
            .error);
    for (const auto& r : em.requests()) {
        // A login is allowed because the client may need one before its stat; an upload, a move or
        // a removal would fail the test.
        EXPECT_TRUE(r.kind == RequestKind::stat || r.kind == RequestKind::login) << r.target;
    }
}

TEST_F(RequestsTest, NewContentOverTheFileOrBesideItAsAFreeConflictedCopy) {
    writeText(onDevice("notes.txt"), "device");
    writeText(onDevice("README"), "device");
    const auto notes = idOf("/notes.txt");
    const auto top = idOf("/");
    auto local = dir.path() / "edited";
    writeText(local, "local edit");
    // Read before the first change. Of the rows below, the first alone uses it, while the file on
    // the device is still the one it describes.
    const auto current = lookup(notes).item->itemVersion();

    struct Row {
        const char* what;
        ItemIdentifier id;
        std::string name;
        fileprovider::ItemVersion base;
        std::string devicePath;
        std::string expected;
    };
    // Matches no state of the files here: they hold 6 or 10 bytes, never 1, so this base means
    // that the device's content has changed since.
    const fileprovider::ItemVersion stale{"1|2000-01-01T00:00:00Z", "x"};
    // A base that matches, is empty or marks the time before the first sync overwrites the file.
    // The stale one puts the edit beside it. The suffix goes before the extension, or at the end
    // when there is none, and the second conflict takes number 2 because the first copy's name is
    // in use.
    const Row rows[] = {
        {"base is the device's", notes, "notes.txt", current, "notes.txt", "local edit"},
        {"before first sync",
         notes,
         "notes.txt",
         {std::string(fileprovider::beforeFirstSyncComponent), ""},
         "notes.txt",
         "local edit"},
        {"empty base", notes, "notes.txt", {}, "notes.txt", "local edit"},
        {"conflict", notes, "notes.txt", stale, "notes (conflicted copy).txt", "local edit"},
        {"second conflict", notes, "notes.txt", stale, "notes (conflicted copy 2).txt",
         "local edit"},
        {"no extension", idOf("/README"), "README", stale, "README (conflicted copy)",
         "local edit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Written again for each row, so that a row does not depend on what the one before did
        // with the local file.
        writeText(local, std::string("local edit"));
        const auto answer =
            modify({row.id, top, row.name, {}}, row.base, ItemField::contents, local);
        ASSERT_FALSE(answer.error) << answer.error->describe();
        EXPECT_EQ(readText(onDevice(row.devicePath)), row.expected);
        writeText(onDevice("notes.txt"), "device");  // the device's own changes in between
    }
    EXPECT_EQ(readText(onDevice("notes (conflicted copy).txt")), "local edit");  // not replaced

    // A file deleted on the device meanwhile is uploaded again under its name.
    fs::remove(onDevice("notes.txt"));
    // The base is stale, but with no file on the device there is nothing to protect, so the
    // content goes under the plain name and not into a conflicted copy.
    EXPECT_FALSE(modify({notes, top, "notes.txt", {}}, stale, ItemField::contents, local).error);
    EXPECT_EQ(readText(onDevice("notes.txt")), "local edit");

    // A folder that took the file's place is never replaced by its content.
    fs::remove(onDevice("notes.txt"));
    fs::create_directories(onDevice("notes.txt/keep"));
    // An empty base would overwrite a file, so the collision comes from the folder that now has
    // the name and not from a version conflict.
    EXPECT_EQ(modify({notes, top, "notes.txt", {}}, {}, ItemField::contents, local).error,
              FileProviderError::filenameCollision());
    EXPECT_TRUE(fs::is_directory(onDevice("notes.txt/keep")));
}

TEST_F(RequestsTest, NoRequestBodyPasswordOrTokenInAnyLogLine) {
    // Set up before the first request, so that the lines of the login are captured as well.
    platform::LogCapture log;
    writeText(onDevice("a.txt"), "abc");
    enumerate(idOf("/"));
    // The device's answer carries the marked text, which an error message could easily take along.
    // The 403 below does the same for a lookup, which maps to another error.
    em.failNext(RequestKind::list, 500, 1, R"({"secret":"BODY-TEXT"})");
    changes(idOf("/"), "x");
    em.failNext(RequestKind::stat, 403, 1, "BODY-TEXT");
    lookup(idOf("/a.txt"));
    // Asked of the client the requests above used, after they ran, so it is the token of that
    // session.
    const auto token = ext->backend()->client->csrfToken();
    // With no lines captured, the loop would check nothing and the test would pass without
    // meaning.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("BODY-TEXT"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(em.password()), std::string::npos) << line.message;
        // The client may hold no token; there is then nothing to search for.
        if (token) {
            EXPECT_EQ(line.message.find(*token), std::string::npos) << line.message;
        }
    }
}

}  // namespace
}  // namespace tarnwick::extension::test
