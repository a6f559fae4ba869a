// The item-identifier store on scratch files: minting, moves, deletes, the duplicate rule, a
// second reader, files that are corrupt or cannot be read, and the writes that gather changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kit/FPItemIDStore.h"
#include "kit/JsonStrict.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/support/FileWrites.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::kit {
namespace {

namespace fs = std::filesystem;
using Child = FPItemIDStore::ListedChild;
using namespace std::chrono_literals;
using test::FileWrites;

class FPItemIDStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "item-ids.json"; }
    json::Json onDisk() const { return json::parse(platform::readFile(file())); }
    void write(const std::string& text) const { platform::atomicReplace(file(), text); }
    std::vector<fs::path> corruptCopies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename().string().starts_with("item-ids.json.corrupt-")) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    test::TempDir dir_{"itemids"};
};

TEST_F(FPItemIDStoreTest, MintsOnceAndRecordsTheLocation) {
    FPItemIDStore store(file());
    auto id = store.identifier("v", "d1", "Photos", "/2024");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_EQ(onDisk(), json::parse(R"({")" + id +
                                    R"(":{"deviceID":"v","driveID":"d1","driveName":"Photos",)"
                                    R"("path":"/2024"}})"));
    EXPECT_EQ(store.identifier("v", "d1", "Photos", "/2024"), id);
    // Slashes inside strings are written escaped, as the file's format has them.
    EXPECT_NE(platform::readFile(file()).find(R"("path":"\/2024")"), std::string::npos)
        << platform::readFile(file());

    // A drive that was renamed keeps its identifiers.
    EXPECT_EQ(store.identifier("v", "d1", "Pictures", "/2024"), id);
    EXPECT_EQ(onDisk()[id]["driveName"], "Pictures");
    EXPECT_EQ(store.resolve("v", id), (FPItemLocation{"d1", "Pictures", "/2024"}));
    EXPECT_FALSE(store.resolve("v", "unknown"));

    EXPECT_NE(store.identifier("v", "d1", "Pictures", "/Docs"),
              store.identifier("v", "d1", "Pictures", "/Docs/"));
    EXPECT_NE(store.identifier("v", "d2", "Pictures", "/2024"), id);
}

// The file is what dumping the records as one JSON object gives (its keys sorted, every string
// escaped as JSON has it), with each "/" escaped: names of every kind read back the same.
TEST_F(FPItemIDStoreTest, WritesTheFileAsTheRecordsJSONObjectWithSlashesEscaped) {
    {
        FPItemIDStore store(file());
        store.identifier("v", "d1", "Photos", "/a \"quoted\" \\ name");
        store.identifiers("v", "d1", "Photos",
                          {{"/tab\there", true}, {"/caf\xc3\xa9/line\nbreak", false}});
        store.identifier("", "d2", "Old", "/legacy");
    }
    const auto text = platform::readFile(file());
    std::string expected;
    for (const char c : json::parse(text).dump()) {
        if (c == '/') {
            expected += '\\';
        }
        expected += c;
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(json::parse(text).size(), 4u);
}

TEST_F(FPItemIDStoreTest, ListingsRecordIsDirInOneWrite) {
    FPItemIDStore store(file());
    auto existing = store.identifier("v", "d", "D", "/a");
    fs::remove(file());
    EXPECT_TRUE(store.identifiers("v", "d", "D", {}).empty());
    EXPECT_FALSE(fs::exists(file()));  // nothing changed, nothing written

    auto ids = store.identifiers("v", "d", "D", {{"/a", true}, {"/b.txt", false}});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], existing);
    EXPECT_EQ(onDisk()[ids[0]]["isDir"], true);
    EXPECT_EQ(onDisk()[ids[1]]["isDir"], false);

    store.identifier("v", "d", "D", "/a");  // no isDir given: the recorded one stays
    EXPECT_EQ(onDisk()[ids[0]]["isDir"], true);
    store.identifiers("v", "d", "D", {{"/a", false}});
    EXPECT_EQ(onDisk()[ids[0]]["isDir"], false);
}

TEST_F(FPItemIDStoreTest, DuplicateLocationsKeepTheIdentifierThatSortsFirst) {
    write(R"({"BBBB":{"driveID":"d","driveName":"D","path":"/x"},
              "AAAA":{"driveID":"d","driveName":"D","path":"/x"},
              "CCCC":{"driveID":"d","driveName":"D","path":"/y","isDir":null,"extra":1}})");
    FPItemIDStore store(file());
    EXPECT_EQ(store.identifier("v", "d", "D", "/x"), "AAAA");
    auto disk = onDisk();
    EXPECT_TRUE(disk.contains("AAAA"));
    EXPECT_FALSE(disk.contains("BBBB"));
    EXPECT_TRUE(disk.contains("CCCC"));
    EXPECT_FALSE(disk["CCCC"].contains("isDir"));
}

TEST_F(FPItemIDStoreTest, KnownDirectoriesAndChildren) {
    write(R"({"1":{"deviceID":"v","driveID":"d","driveName":"D","path":"/A","isDir":true},
              "2":{"deviceID":"v","driveID":"d","driveName":"D","path":"/A/b.txt","isDir":false},
              "3":{"deviceID":"v","driveID":"d","driveName":"D","path":"/"},
              "4":{"deviceID":"v","driveID":"d","driveName":"D","path":"/c.txt"},
              "5":{"deviceID":"v","driveID":"e","driveName":"E","path":"/A/z"},
              "6":{"deviceID":"w","driveID":"d","driveName":"D","path":"/W","isDir":true}})");
    FPItemIDStore store(file());
    auto dirs = store.knownDirectories("v");
    auto count = [&](const FPItemLocation& l) { return std::count(dirs.begin(), dirs.end(), l); };
    EXPECT_EQ(count({"d", "D", "/A"}), 1);
    EXPECT_EQ(count({"d", "D", "/"}), 1);
    EXPECT_EQ(count({"e", "E", "/A"}), 1);  // only as the parent of a file record
    EXPECT_EQ(dirs.size(), 3u);

    auto top = store.children("v", "d", "/");
    std::sort(top.begin(), top.end(),
              [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    EXPECT_EQ(top, (std::vector<FPItemIDStore::KnownChild>{{"1", {"d", "D", "/A"}},
                                                           {"4", {"d", "D", "/c.txt"}}}));
    EXPECT_EQ(store.children("v", "d", "/A"),
              (std::vector<FPItemIDStore::KnownChild>{{"2", {"d", "D", "/A/b.txt"}}}));
}

TEST_F(FPItemIDStoreTest, MoveCarriesTheSubtreeOnly) {
    FPItemIDStore store(file());
    auto a = store.identifiers("v", "d", "D", {{"/A", true}, {"/A/x/y", false}, {"/AB", true}});
    auto other = store.identifier("v", "e", "E", "/A");
    store.recordMove("v", "d", "/A", "/B");
    EXPECT_EQ(store.resolve("v", a[0]), (FPItemLocation{"d", "D", "/B"}));
    EXPECT_EQ(store.resolve("v", a[1]), (FPItemLocation{"d", "D", "/B/x/y"}));
    EXPECT_EQ(store.resolve("v", a[2]), (FPItemLocation{"d", "D", "/AB"}));
    EXPECT_EQ(store.resolve("v", other), (FPItemLocation{"e", "E", "/A"}));
    EXPECT_EQ(store.identifier("v", "d", "D", "/B/x/y"), a[1]);
    EXPECT_EQ(onDisk()[a[1]]["isDir"], false);
    EXPECT_NE(store.identifier("v", "d", "D", "/A"), a[0]);  // the old place is free again

    FPItemIDStore reread(file());
    EXPECT_EQ(reread.resolve("v", a[1]), (FPItemLocation{"d", "D", "/B/x/y"}));
}

TEST_F(FPItemIDStoreTest, DeleteForgetsTheSubtreeOnly) {
    FPItemIDStore store(file());
    auto ids = store.identifiers("v", "d", "D", {{"/A", true}, {"/A/x", false}, {"/AB", false}});
    store.recordDelete("v", "d", "/A");
    EXPECT_FALSE(store.resolve("v", ids[0]));
    EXPECT_FALSE(store.resolve("v", ids[1]));
    EXPECT_TRUE(store.resolve("v", ids[2]));
    EXPECT_EQ(onDisk().size(), 1u);

    fs::remove(file());
    store.recordDelete("v", "d", "/nothing");  // matches nothing, nothing written
    store.recordMove("v", "d", "/nothing", "/else");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FPItemIDStoreTest, NoOpMovesAndDeletesTouchNothing) {
    FPItemIDStore store(file());
    store.recordMove("v", "d", "/", "/x");
    store.recordMove("v", "d", "/a", "/a");
    store.recordDelete("v", "d", "/");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FPItemIDStoreTest, SecondReaderSeesTheWritersChanges) {
    FPItemIDStore writer(file());
    FPItemIDStore reader(file());
    EXPECT_FALSE(reader.latestIdentifier("v", "d", "/new"));
    EXPECT_FALSE(fs::exists(file()));  // the reader never writes

    auto id = writer.identifier("v", "d", "D", "/new");
    EXPECT_EQ(reader.latestIdentifier("v", "d", "/new"), id);
    writer.recordMove("v", "d", "/new", "/moved");
    EXPECT_FALSE(reader.latestIdentifier("v", "d", "/new"));
    EXPECT_EQ(reader.latestIdentifier("v", "d", "/moved"), id);
}

TEST_F(FPItemIDStoreTest, CorruptFileIsMovedAsideBeforeTheFirstWrite) {
    const char* corrupt[] = {
        "{not json",
        R"(["a"])",
        R"({"ID":{"driveID":"d","driveName":"D"}})",
        R"({"ID":{"driveID":"d","driveName":"D","path":"/a","isDir":"yes"}})",
    };
    for (const char* text : corrupt) {
        SCOPED_TRACE(text);
        for (const auto& p : corruptCopies()) {
            fs::remove(p);
        }
        write(text);
        FPItemIDStore store(file());
        EXPECT_TRUE(store.knownDirectories("v").empty());
        EXPECT_EQ(platform::readFile(file()), text);  // reading alone changes nothing

        auto id = store.identifier("v", "d", "D", "/fresh");
        EXPECT_EQ(onDisk().size(), 1u);
        EXPECT_TRUE(onDisk().contains(id));
        auto copies = corruptCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(platform::readFile(copies[0]), text);
        store.identifier("v", "d", "D", "/again");
        EXPECT_EQ(corruptCopies().size(), 1u);  // moved aside once
    }
}

TEST_F(FPItemIDStoreTest, UnreadableFileIsNotOverwrittenUntilItCanBeRead) {
    // Reads that fail with something other than "missing": a folder in the file's place, and a
    // link to itself (ELOOP), which an atomic replace would happily overwrite.
    const std::function<void()> makeUnreadable[] = {
        [&] { fs::create_directory(file()); },
        [&] { fs::create_symlink(file().filename(), file()); },
    };
    for (const auto& unreadable : makeUnreadable) {
        fs::remove(file());
        unreadable();
        FPItemIDStore store(file());
        auto minted = store.identifier("v", "d", "D", "/while-unreadable");
        EXPECT_EQ(store.identifier("v", "d", "D", "/while-unreadable"),
                  minted);  // stable meanwhile
        store.recordDelete("v", "d", "/other");
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_TRUE(corruptCopies().empty());

        fs::remove(file());
        write(R"({"KEPT":{"driveID":"d","driveName":"D","path":"/kept","isDir":true}})");
        EXPECT_EQ(store.identifier("v", "d", "D", "/kept"), "KEPT");
        auto disk = onDisk();
        EXPECT_TRUE(disk.contains("KEPT"));
        EXPECT_TRUE(disk.contains(minted));  // what was handed out meanwhile survives
        EXPECT_EQ(store.identifier("v", "d", "D", "/while-unreadable"), minted);
    }
}

TEST_F(FPItemIDStoreTest, ThreadsAskingForOneLocationGetOneIdentifier) {
    FPItemIDStore store(file());
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                store.identifier("v", "d", "D", "/f" + std::to_string(i));
            }
            seen[t] = store.identifier("v", "d", "D", "/shared");
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), static_cast<long>(seen.size()));
    EXPECT_EQ(onDisk().size(), 21u);
}

TEST_F(FPItemIDStoreTest, DevicesNeverShareRecordsAndNoTextMakesTwoLocationsMeet) {
    FPItemIDStore store(file());
    const auto a = store.identifier("devA", "d", "D", "/x");
    const auto b = store.identifier("devB", "d", "D", "/x");
    EXPECT_NE(a, b);
    EXPECT_EQ(store.resolve("devA", a), (FPItemLocation{"d", "D", "/x"}));
    EXPECT_FALSE(store.resolve("devB", a));
    EXPECT_EQ(store.children("devB", "d", "/").size(), 1u);
    store.recordDelete("devA", "d", "/x");
    EXPECT_EQ(store.resolve("devB", b), (FPItemLocation{"d", "D", "/x"}));

    // Texts that a joined key would run together stay apart.
    struct Pair {
        std::string deviceID, driveID, path;
    };
    const std::vector<std::pair<Pair, Pair>> meeting = {
        {{"v", "d|/x", "/y"}, {"v", "d", "/x|/y"}},
        {{"v|d", "e", "/p"}, {"v", "d|e", "/p"}},
        {{"v", std::string("d\0", 2), "/p"}, {"v", "d", std::string("\0/p", 3)}},
    };
    for (const auto& [one, two] : meeting) {
        EXPECT_NE(store.identifier(one.deviceID, one.driveID, "D", one.path),
                  store.identifier(two.deviceID, two.driveID, "D", two.path));
    }
    FPItemIDStore reread(file());
    for (const auto& [one, two] : meeting) {
        EXPECT_NE(reread.latestIdentifier(one.deviceID, one.driveID, one.path),
                  reread.latestIdentifier(two.deviceID, two.driveID, two.path));
    }
}

TEST_F(FPItemIDStoreTest, RecordsOfNoDeviceGoToTheFirstDeviceThatUsesThem) {
    write(R"({"OLD1":{"driveID":"d","driveName":"D","path":"/a","isDir":true},
              "OLD2":{"driveID":"d","driveName":"D","path":"/b"}})");
    FPItemIDStore store(file());
    EXPECT_EQ(store.latestIdentifier("devA", "d", "/a"), "OLD1");  // readers see them as they are
    EXPECT_EQ(store.identifier("devA", "d", "D", "/a"), "OLD1");
    EXPECT_EQ(onDisk()["OLD1"]["deviceID"], "devA");
    EXPECT_NE(store.identifier("devB", "d", "D", "/a"), "OLD1");
    EXPECT_EQ(store.resolve("devB", "OLD2"), (FPItemLocation{"d", "D", "/b"}));
    EXPECT_EQ(onDisk()["OLD2"]["deviceID"], "devB");
    EXPECT_FALSE(store.resolve("devA", "OLD2"));
    EXPECT_EQ(FPItemIDStore(file()).latestIdentifier("devB", "d", "/b"), "OLD2");
}

TEST_F(FPItemIDStoreTest, WritesOnlyWhenSomethingChanged) {
    FPItemIDStore store(file());
    const auto id = store.identifiers("v", "d", "D", {{"/a", true}, {"/b", false}});
    fs::remove(file());
    const std::vector<std::function<void()>> unchanged = {
        [&] { store.identifier("v", "d", "D", "/a"); },
        [&] {
            store.identifiers("v", "d", "D", {{"/a", true}, {"/b", false}});
        },
        [&] { store.resolve("v", id[0]); },
        [&] { store.knownDirectories("v"); },
        [&] { store.children("v", "d", "/"); },
        [&] { store.recordDelete("v", "d", "/c"); },
        [&] { store.recordMove("v", "e", "/a", "/z"); },
    };
    for (const auto& call : unchanged) {
        call();
        EXPECT_FALSE(fs::exists(file()));
    }
    const std::vector<std::function<void()>> changing = {
        [&] { store.identifier("v", "d", "Renamed", "/a"); },
        [&] {
            store.identifiers("v", "d", "Renamed", {{"/b", true}});
        },
        [&] { store.identifier("v", "d", "Renamed", "/new"); },
        [&] { store.recordMove("v", "d", "/new", "/newer"); },
        [&] { store.recordDelete("v", "d", "/newer"); },
    };
    for (const auto& call : changing) {
        call();
        EXPECT_TRUE(fs::exists(file()));
        fs::remove(file());
    }
}

// Gathered writes: a window far longer than the test, so that only the calls that must write
// (a flush, a move of what the file holds, the store's end) do.
TEST_F(FPItemIDStoreTest,
       ABurstOfNewIdentifiersIsOneWriteOffTheCallersThreadAndAListedFolderIsWrittenAtOnce) {
    FileWrites writes(file());
    std::vector<std::string> ids;
    {
        FPItemIDStore store({.file = file(), .gather = 1h});
        for (int i = 0; i < 200; ++i) {
            ids.push_back(store.identifier("v", "d", "D", "/f" + std::to_string(i)));
        }
        store.resolve("v", ids[0]);
        EXPECT_EQ(writes.count(), 0);
        EXPECT_FALSE(fs::exists(file()));

        store.flush();
        EXPECT_EQ(writes.count(), 1);
        EXPECT_EQ(onDisk().size(), ids.size());
        store.flush();  // nothing left: nothing written
        EXPECT_EQ(writes.count(), 1);

        // A listing is in the file when it returns, with what gathered before it.
        ids.push_back(store.identifier("v", "d", "D", "/before-the-listing"));
        const auto listed = store.identifiers("v", "d", "D", {{"/dir", true}, {"/f0", false}});
        EXPECT_EQ(listed[1], ids[0]);
        ids.push_back(listed[0]);
        EXPECT_EQ(writes.count(), 2);
        EXPECT_EQ(onDisk().size(), ids.size());
        store.identifiers("v", "d", "D", {{"/dir", true}});  // nothing new: nothing written
        EXPECT_EQ(writes.count(), 2);
        // New files only: nothing the application signals, so gathered with the rest.
        const auto files = store.identifiers("v", "d", "D", {{"/dir/a", false}, {"/dir/b", false}});
        ids.insert(ids.end(), files.begin(), files.end());
        EXPECT_EQ(writes.count(), 2);

        // Queued when the store ends: written by its end.
        ids.push_back(store.identifier("v", "d", "D", "/last"));
        EXPECT_EQ(writes.count(), 2);
    }
    EXPECT_EQ(writes.count(), 3);
    const auto disk = onDisk();
    EXPECT_EQ(disk.size(), ids.size());
    for (const auto& id : ids) {
        EXPECT_TRUE(disk.contains(id)) << id;
    }
    EXPECT_EQ(FPItemIDStore(file()).latestIdentifier("v", "d", "/last"), ids.back());
}

// An identifier the file holds never points at a place its item left once the move's call
// returned; records the file does not hold yet wait for the next write.
TEST_F(FPItemIDStoreTest, MovesAndDeletesOfWhatTheFileHoldsAreWrittenBeforeTheyReturn) {
    FileWrites writes(file());
    FPItemIDStore store({.file = file(), .gather = 1h});
    const auto kept = store.identifiers("v", "d", "D", {{"/A", true}, {"/A/x", false}});
    store.flush();
    ASSERT_EQ(writes.count(), 1);

    const auto fresh = store.identifier("v", "d", "D", "/fresh.tmp");
    store.recordMove("v", "d", "/fresh.tmp", "/fresh");
    store.recordDelete("v", "d", "/nothing-there");
    EXPECT_EQ(writes.count(), 1);  // the file knows nothing of either yet

    struct Case {
        std::string what;
        std::function<void()> change;
        std::function<void(const json::Json&)> check;
    };
    const std::vector<Case> cases = {
        {"a folder moved", [&] { store.recordMove("v", "d", "/A", "/B"); },
         [&](const json::Json& disk) {
             EXPECT_EQ(disk[kept[0]]["path"], "/B");
             EXPECT_EQ(disk[kept[1]]["path"], "/B/x");
             EXPECT_EQ(disk[fresh]["path"], "/fresh");  // went with the write
         }},
        {"a file deleted", [&] { store.recordDelete("v", "d", "/B/x"); },
         [&](const json::Json& disk) { EXPECT_FALSE(disk.contains(kept[1])); }},
        {"a file moved onto another the file holds",
         [&] { store.recordMove("v", "d", "/fresh", "/B"); },
         [&](const json::Json& disk) {
             EXPECT_FALSE(disk.contains(kept[0]));
             EXPECT_EQ(disk[fresh]["path"], "/B");
         }},
    };
    int expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(writes.count(), ++expected);
        c.check(onDisk());
    }
}

// Each write carries only what changed since the last into the file's image: after every kind
// of change the file holds exactly the records the store holds, none stale and none missing.
TEST_F(FPItemIDStoreTest, EveryKindOfChangeReachesTheFileAndNothingElseDoes) {
    write(R"({"OLD":{"driveID":"d","driveName":"D","path":"/old"}})");
    FPItemIDStore store({.file = file(), .gather = 1h});
    const auto record = [](const std::string& device, const std::string& drive,
                           const std::string& path, std::optional<bool> isDir = std::nullopt) {
        json::Json r = {{"driveID", "d"}, {"driveName", drive}, {"path", path}};
        if (!device.empty()) {
            r["deviceID"] = device;
        }
        if (isDir) {
            r["isDir"] = *isDir;
        }
        return r;
    };
    // What the file is to hold, brought along by each case.
    json::Json expected = {{"OLD", record("", "D", "/old")}};
    std::vector<std::string> listed;
    std::string n;
    struct Case {
        std::string what;
        std::function<void()> change;
        std::function<void()> expect;
    };
    const std::vector<Case> cases = {
        {"a listing",
         [&] {
             listed = store.identifiers("v", "d", "D", {{"/A", true}, {"/A/x", false}});
         },
         [&] {
             expected[listed[0]] = record("v", "D", "/A", true);
             expected[listed[1]] = record("v", "D", "/A/x", false);
         }},
        {"a new identifier", [&] { n = store.identifier("v", "d", "D", "/n"); },
         [&] { expected[n] = record("v", "D", "/n"); }},
        {"a drive renamed and a file found to be a folder",
         [&] {
             store.identifiers("v", "d", "E", {{"/n", true}});
         },
         [&] { expected[n] = record("v", "E", "/n", true); }},
        {"a folder moved", [&] { store.recordMove("v", "d", "/A", "/B"); },
         [&] {
             expected[listed[0]] = record("v", "D", "/B", true);
             expected[listed[1]] = record("v", "D", "/B/x", false);
         }},
        {"a move onto a record", [&] { store.recordMove("v", "d", "/n", "/B"); },
         [&] {
             expected.erase(listed[0]);
             expected[n] = record("v", "E", "/B", true);
         }},
        {"a delete", [&] { store.recordDelete("v", "d", "/B/x"); },
         [&] { expected.erase(listed[1]); }},
        {"a record of no device claimed", [&] { store.resolve("v", "OLD"); },
         [&] { expected["OLD"] = record("v", "D", "/old"); }},
        {"the file read again, then a change",
         [&] {
             store.latestIdentifier("v", "d", "/old");
             store.identifier("v", "d", "D", "/after");
         },
         [&] {
             expected[*store.latestIdentifier("v", "d", "/after")] = record("v", "D", "/after");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        store.flush();
        c.expect();
        EXPECT_EQ(onDisk(), expected);
    }
}

// What must find an identifier after a restart has it written first, and only when the file
// lacks it as it is.
TEST_F(FPItemIDStoreTest, FlushOfAnIdentifierWritesOnlyWhenTheFileLacksIt) {
    FileWrites writes(file());
    FPItemIDStore store({.file = file(), .gather = 1h});
    const auto a = store.identifier("v", "d", "D", "/a");
    const auto b = store.identifier("v", "d", "D", "/b");
    struct Step {
        std::string what;
        std::function<void()> call;
        int writes;
    };
    const std::vector<Step> steps = {
        {"an identifier not written yet", [&] { store.flush(a); }, 1},
        {"the same again", [&] { store.flush(a); }, 1},
        {"one written with it", [&] { store.flush(b); }, 1},
        {"one the store does not know", [&] { store.flush("unknown"); }, 1},
        {"another made since, of which it knows nothing",
         [&] {
             store.identifier("v", "d", "D", "/c");
             store.flush(a);
         },
         1},
        {"one moved since", [&] { store.recordMove("v", "d", "/b", "/moved"); }, 2},
        {"a new one moved before any write",
         [&] {
             const auto d = store.identifier("v", "d", "D", "/d.tmp");
             store.recordMove("v", "d", "/d.tmp", "/d");
             EXPECT_EQ(writes.count(), 2);
             store.flush(d);
         },
         3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.call();
        EXPECT_EQ(writes.count(), step.writes);
    }
    const auto disk = onDisk();
    EXPECT_EQ(disk[b]["path"], "/moved");
    EXPECT_EQ(disk.size(), 4u);
}

// Every write replaces the file whole: a reader in another store, or one reading the bytes,
// finds a file that decodes, whatever the writer is doing.
TEST_F(FPItemIDStoreTest, AReaderNeverSeesAPartOfTheFile) {
    FPItemIDStore writer({.file = file(), .gather = 1ms});
    writer.identifier("v", "d", "D", "/first");
    writer.flush();
    std::atomic<bool> done = false;
    std::thread reader([&] {
        FPItemIDStore other(file());
        while (!done) {
            EXPECT_TRUE(other.latestIdentifier("v", "d", "/first"));
            EXPECT_NO_THROW(json::parse(platform::readFile(file())));
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 400; ++i) {
        ids.push_back(writer.identifier("v", "d", "D", "/f" + std::to_string(i)));
        if (i % 50 == 0) {
            writer.recordMove("v", "d", "/f" + std::to_string(i), "/g" + std::to_string(i));
        }
    }
    writer.flush();
    done = true;
    reader.join();
    EXPECT_EQ(onDisk().size(), ids.size() + 1);
}

// A write that fails is logged and tried again, the changes kept until one succeeds.
TEST_F(FPItemIDStoreTest, AFailedWriteIsLoggedAndTriedAgain) {
    const auto folder = dir_.path() / "not-yet";
    const auto inFolder = folder / "item-ids.json";
    platform::LogCapture log;
    FPItemIDStore store({.file = inFolder, .gather = 1ms, .retryDelay = 1ms});
    const auto id = store.identifier("v", "d", "D", "/a");
    store.flush();
    EXPECT_TRUE(log.contains("identifier file not written"));
    EXPECT_FALSE(fs::exists(inFolder));
    // While it cannot be written, a reader of this store's own answers from memory.
    EXPECT_EQ(store.latestIdentifier("v", "d", "/a"), id);

    fs::create_directory(folder);
    FileWrites writes(inFolder);
    // Watched before it is looked for: a write after the look is reported.
    ASSERT_TRUE(fs::exists(inFolder) || writes.waitFor(1));
    EXPECT_EQ(FPItemIDStore(inFolder).latestIdentifier("v", "d", "/a"), id);
}

TEST_F(FPItemIDStoreTest, MemoryOnlyStore) {
    FPItemIDStore store(std::nullopt);
    auto id = store.identifier("v", "d", "D", "/a");
    EXPECT_EQ(store.identifier("v", "d", "D", "/a"), id);
    EXPECT_EQ(store.resolve("v", id), (FPItemLocation{"d", "D", "/a"}));
    EXPECT_FALSE(store.latestIdentifier("v", "d", "/a"));
}

TEST_F(FPItemIDStoreTest, DefaultFileLivesInTheSharedFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    auto path = FPItemIDStore::defaultFileURL();
    saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(path, dir_.path() / "group.com.korvel.Tarnwick" / "Library" / "Application Support" /
                        "Brastel" / "item-ids.json");
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
}

}  // namespace
}  // namespace tarnwick::kit
