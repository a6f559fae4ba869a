// The defaults store: typed values, the file it writes, changes by others, and bad files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/support/HeldWrites.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Which getters answer for a key: each one's answer as text, "-" for absent.
struct Answers {
    std::string boolean, integer, real, text, data;
    bool operator==(const Answers&) const = default;
};

std::string show(const auto& v) {
    if (!v) {
        return "-";
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
        return *v;
    } else {
        return nlohmann::json(*v).dump();
    }
}

Answers answers(const Defaults& d, const std::string& key) {
    return {show(d.getBool(key)), show(d.getInteger(key)), show(d.getDouble(key)),
            show(d.getString(key)), show(d.getData(key))};
}

std::vector<fs::path> corruptCopies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().find("defaults.json.corrupt-") == 0) {
            found.push_back(e.path());
        }
    }
    return found;
}

TEST(Defaults, EachTypeReadsBackAndOnlyAsItself) {
    test::TempDir dir;
    Defaults d(dir.path() / "defaults.json");
    d.setBool("flag", true);
    d.setInteger("count", -42);
    d.setInteger("big", std::numeric_limits<std::int64_t>::max());
    d.setDouble("ratio", 2.0);
    d.setString("name",
                "Gr\xc3\xbc\xc3\x9f"
                "e");
    d.setString("digits", "12");
    d.setData("blob", std::string("\0\xff"
                                  "ab",
                                  4));

    struct Case {
        std::string key;
        Answers want;
    };
    const std::vector<Case> cases = {
        {"flag", {"true", "-", "-", "-", "-"}},
        {"count", {"-", "-42", "-", "-", "-"}},
        {"big", {"-", "9223372036854775807", "-", "-", "-"}},
        {"ratio", {"-", "-", "2.0", "-", "-"}},
        {"name",
         {"-", "-", "-",
          "Gr\xc3\xbc\xc3\x9f"
          "e",
          "-"}},
        {"digits", {"-", "-", "-", "12", "-"}},
        {"blob",
         {"-", "-", "-", "-",
          std::string("\0\xff"
                      "ab",
                      4)}},
        {"missing", {"-", "-", "-", "-", "-"}},
    };
    // Once from the object that wrote, once from a fresh object that reads the file.
    Defaults fresh(dir.path() / "defaults.json");
    for (const Defaults* reader : {&d, &fresh}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            EXPECT_EQ(answers(*reader, c.key), c.want);
            EXPECT_EQ(reader->contains(c.key), c.key != "missing");
        }
    }
}

TEST(Defaults, FileIsAJsonObjectWithBytesAsBase64) {
    test::TempDir dir;
    const fs::path file = dir.path() / "sub" / "defaults.json";
    Defaults d(file);
    d.setData("blob", "hello");
    d.setBool("mount.A", false);
    json j = json::parse(readFile(file));
    EXPECT_EQ(j, json::parse(R"({"blob": {"data": "aGVsbG8="}, "mount.A": false})"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Defaults, ValuesOfUnknownShapeReadAsAbsentAndSurviveWrites) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    atomicReplace(file, R"({"list": [1, 2], "none": null, "huge": 18446744073709551615,
                            "badData": {"data": "***"}, "obj": {"a": 1}})");
    Defaults d(file);
    for (const char* key : {"list", "none", "huge", "badData", "obj"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(answers(d, key), (Answers{"-", "-", "-", "-", "-"}));
        EXPECT_TRUE(d.contains(key));
    }
    d.setBool("new", true);
    json j = json::parse(readFile(file));
    EXPECT_EQ(j["list"], json::parse("[1, 2]"));
    EXPECT_EQ(j["obj"], json::parse(R"({"a": 1})"));
    EXPECT_EQ(j["huge"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Defaults, RemoveAndOverwrite) {
    test::TempDir dir;
    Defaults d(dir.path() / "defaults.json");
    d.remove("nothing");
    EXPECT_FALSE(fs::exists(dir.path() / "defaults.json")) << "a remove of nothing writes nothing";
    d.setInteger("k", 1);
    d.setString("k", "now text");
    EXPECT_EQ(d.getInteger("k"), std::nullopt);
    EXPECT_EQ(d.getString("k"), "now text");
    d.remove("k");
    EXPECT_FALSE(d.contains("k"));
    EXPECT_FALSE(Defaults(dir.path() / "defaults.json").contains("k"));
}

TEST(Defaults, ValuesTheFileCannotHoldAreRefusedAndNothingChanges) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    Defaults d(file);
    d.setString("keep", "me");
    const std::string before = readFile(file);

    struct Case {
        std::string name;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"NaN", [&] { d.setDouble("x", std::nan("")); }},
        {"infinity", [&] { d.setDouble("x", std::numeric_limits<double>::infinity()); }},
        {"text not UTF-8", [&] { d.setString("x", "caf\xe9"); }},
        {"key not UTF-8", [&] { d.setBool("caf\xe9", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.write(), std::invalid_argument);
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(d.contains("x"));
        EXPECT_EQ(d.getString("keep"), "me");
    }
}

TEST(Defaults, MissingFileIsEmpty) {
    test::TempDir dir;
    Defaults d(dir.path() / "no" / "such" / "defaults.json");
    EXPECT_FALSE(d.contains("a"));
    EXPECT_EQ(d.getBool("a"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "no")) << "reading creates nothing";
    d.setBool("a", true);
    EXPECT_EQ(d.getBool("a"), true);
}

TEST(Defaults, CorruptFileReadsEmptyAndIsMovedAsideBeforeTheFirstWrite) {
    const std::vector<std::string> corrupt = {"{\"a\": tru", "[1, 2]", "\"text\"", "\xff\xfe"};
    for (const auto& bytes : corrupt) {
        SCOPED_TRACE(bytes);
        test::TempDir dir;
        const fs::path file = dir.path() / "defaults.json";
        atomicReplace(file, bytes);
        LogCapture log;
        Defaults d(file);
        EXPECT_FALSE(d.contains("a"));
        EXPECT_EQ(readFile(file), bytes) << "a read leaves the file alone";
        EXPECT_TRUE(corruptCopies(dir.path()).empty());

        d.setBool("b", true);
        auto copies = corruptCopies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), bytes);
        EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"b": true})"));
        EXPECT_TRUE(log.contains(copies[0].string())) << "the move is logged";

        d.setBool("c", true);
        EXPECT_EQ(corruptCopies(dir.path()).size(), 1u) << "a good file is not moved";
    }
}

TEST(Defaults, EmptyFileIsEmptyAndNotMovedAside) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    atomicReplace(file, "");
    Defaults d(file);
    EXPECT_FALSE(d.contains("a"));
    d.setBool("a", true);
    EXPECT_TRUE(corruptCopies(dir.path()).empty());
}

TEST(Defaults, UnreadableFileIsNeverReplaced) {
    test::TempDir dir;
    // A folder at the file's place cannot be read as a file, whoever runs the test.
    const fs::path file = dir.path() / "defaults.json";
    fs::create_directory(file);
    atomicReplace(file / "inside", "x");
    Defaults d(file);
    EXPECT_FALSE(d.contains("a"));
    EXPECT_THROW(d.setBool("a", true), std::system_error);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(readFile(file / "inside"), "x");
}

TEST(Defaults, TwoStoresOnOneFileSeeEachOthersWrites) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    Defaults a(file);
    Defaults b(file);
    EXPECT_FALSE(b.contains("x"));  // b has read the (missing) file before a writes
    a.setInteger("x", 1);
    EXPECT_EQ(b.getInteger("x"), 1);
    b.setInteger("y", 2);
    EXPECT_EQ(a.getInteger("y"), 2);
    a.setInteger("x", 3);
    b.remove("y");
    EXPECT_EQ(a.getInteger("y"), std::nullopt);
    EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"x": 3})"));
}

TEST(Defaults, ChangeByAnotherProcessIsSeen) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    Defaults d(file);
    d.setString("who", "me");
    // Another writer replaces the file the same way the store does.
    atomicReplace(file, R"({"who": "them", "extra": true})");
    EXPECT_EQ(d.getString("who"), "them");
    d.setBool("mine", true);
    EXPECT_EQ(json::parse(readFile(file)),
              json::parse(R"({"who": "them", "extra": true, "mine": true})"));
}

TEST(Defaults, ConcurrentWritersOnOneFileLoseNoKey) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    constexpr int writers = 4;
    constexpr int keysEach = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&file, w] {
            Defaults own(file);  // its own object: only the file lock keeps them apart
            for (int i = 0; i < keysEach; ++i) {
                own.setInteger("w" + std::to_string(w) + "." + std::to_string(i), i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Defaults check(file);
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < keysEach; ++i) {
            EXPECT_EQ(check.getInteger("w" + std::to_string(w) + "." + std::to_string(i)), i);
        }
    }
}

TEST(Defaults, AnotherProcessWritingAtTheSameTimeLosesNoKey) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    constexpr int keysEach = 40;
    auto writeKeys = [&file](const std::string& prefix) {
        Defaults own(file);
        for (int i = 0; i < keysEach; ++i) {
            own.setInteger(prefix + std::to_string(i), i);
        }
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            writeKeys("child.");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    writeKeys("parent.");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Defaults check(file);
    for (const char* prefix : {"child.", "parent."}) {
        for (int i = 0; i < keysEach; ++i) {
            EXPECT_EQ(check.getInteger(prefix + std::to_string(i)), i) << prefix << i;
        }
    }
}

// A later write returns at once and reads back at once; the writer takes the queued changes to
// the file in the order of the calls, a waiting setter after them, and the end writes what is
// still queued.
TEST(Defaults, LaterWritesReturnAtOnceAndReachTheFileInOrder) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    {
        Defaults d(file);
        d.setString("gone", "x");
        const std::string before = readFile(file);
        {
            test::HeldWrites held(file);
            d.setStringLater("a", "1");
            d.setIntegerLater("n", 1);
            d.setStringLater("a", "2");
            d.setBoolLater("b", true);
            d.removeLater("gone");
            d.setIntegerLater("n", 2);
            EXPECT_THROW(d.setStringLater("bad", "\xFF"), std::invalid_argument);
            EXPECT_FALSE(held.releasedByFailsafe());
            EXPECT_EQ(d.getString("a"), "2");
            EXPECT_EQ(d.getInteger("n"), 2);
            EXPECT_EQ(d.getBool("b"), true);
            EXPECT_FALSE(d.contains("gone"));
            EXPECT_EQ(readFile(file), before);
        }
        d.flush();
        EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"a": "2", "n": 2, "b": true})"));
        d.setStringLater("k", "queued first");
        d.setString("k", "set after it");
        EXPECT_EQ(Defaults(file).getString("k"), "set after it");
        d.setStringLater("last", "written at the end");
    }
    EXPECT_EQ(Defaults(file).getString("last"), "written at the end");
}

TEST(Defaults, StandardLivesInTheConfigHome) {
    const std::string config = test::requireEnv("XDG_CONFIG_HOME");
    EXPECT_EQ(Defaults::standard().path(), fs::path(config) / "Tarnwick" / "defaults.json");
    EXPECT_EQ(&Defaults::standard(), &Defaults::standard());
}

}  // namespace
}  // namespace tarnwick::platform
