// The XDG folders and the checks on the private temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/Paths.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, XdgFoldersFollowTheEnvironmentOrTheirDefaults) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    ScopedEnv h("HOME", home.string());
    struct Case {
        const char* variable;
        fs::path (*folder)();
        const char* fallback;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", configHome, ".config"},
        {"XDG_DATA_HOME", dataHome, ".local/share"},
        {"XDG_STATE_HOME", stateHome, ".local/state"},
        {"XDG_CACHE_HOME", cacheHome, ".cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedEnv v(c.variable, "/somewhere/else");
            EXPECT_EQ(c.folder(), fs::path("/somewhere/else"));
        }
        // Unset, empty and relative values all mean the default.
        for (std::optional<std::string> value :
             {std::optional<std::string>{}, std::optional<std::string>{""},
              std::optional<std::string>{"relative/dir"}}) {
            ScopedEnv v(c.variable, value);
            EXPECT_EQ(c.folder(), home / c.fallback);
        }
    }
}

TEST(Paths, PlacesBuiltOnTheXdgFolders) {
    ScopedEnv data("XDG_DATA_HOME", "/d");
    ScopedEnv state("XDG_STATE_HOME", "/s");
    EXPECT_EQ(appGroupContainer(), fs::path("/d/group.com.korvel.Tarnwick"));
    EXPECT_EQ(logsDir(), fs::path("/s"));
}

// On disk under the cache home, whatever the runtime folder: that one is a small RAM-backed
// tmpfs, too small for staged copies.
TEST(Paths, PrivateTempDirIsCreatedPrivateUnderTheCacheHome) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string> runtime;
    };
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    const fs::path want = dir.path() / "cache" / "Tarnwick" / "tmp";
    const std::vector<Case> cases = {
        {"runtime folder", runtime.string()},
        {"no runtime folder", std::nullopt},
        {"runtime folder missing", (dir.path() / "gone").string()},
    };
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv r("XDG_RUNTIME_DIR", c.runtime);
        fs::path got = privateTempDir();
        EXPECT_EQ(got, want);
        struct stat st {};
        ASSERT_EQ(::lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(privateTempDir(), got) << "a second call accepts the folder it made";
        EXPECT_FALSE(fs::exists(runtime / "Tarnwick"));
    }
}

TEST(Paths, PrivateTempDirRefusesAnUnsafeFolder) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& place, const fs::path& scratch)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const fs::path& place, const fs::path& scratch) {
             fs::create_directory(scratch / "elsewhere");
             ::chmod((scratch / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(scratch / "elsewhere", place);
         },
         "is a symbolic link"},
        {"group bits",
         [](const fs::path& place, const fs::path&) {
             fs::create_directory(place);
             ::chmod(place.c_str(), 0750);
         },
         "mode must be 0700"},
        {"other bits",
         [](const fs::path& place, const fs::path&) {
             fs::create_directory(place);
             ::chmod(place.c_str(), 0701);
         },
         "mode must be 0700"},
        {"a file",
         [](const fs::path& place, const fs::path&) { fclose(fopen(place.c_str(), "w")); },
         "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path cache = dir.path() / "cache";
        fs::create_directories(cache / "Tarnwick");
        ::chmod((cache / "Tarnwick").c_str(), 0700);
        c.make(cache / "Tarnwick" / "tmp", dir.path());
        ScopedEnv r("XDG_CACHE_HOME", cache.string());
        try {
            privateTempDir();
            ADD_FAILURE() << "accepted";
        } catch (const UnsafeFolderError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Paths, PrivateFolderOfAnotherOwnerIsRefused) {
    test::TempDir dir;
    fs::path foreign = "/";  // root's, when the test does not run as root
    if (::geteuid() == 0) {
        // Only root can give a folder away.
        foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    try {
        requirePrivateFolder(foreign);
        ADD_FAILURE() << "accepted";
    } catch (const UnsafeFolderError& e) {
        EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace tarnwick::platform
