// The brastel executable mounting saved devices served by the Drive emulator, under the tests'
// private D-Bus session: the shell's tools read the mounts, and the bytes are compared with the
// emulator's folders.
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "app/transfers/FinderDomains.h"
#include "brastel/DomainRegistry.h"
#include "brastel/MountPoints.h"
#include "kit/ConnectionStore.h"
#include "kit/FPItemIDStore.h"
#include "kit/JsonStrict.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "platform/fileprovider/FileProviderError.h"
#include "tests/brastel/MountHarness.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileWrites.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using test::DriveEmulator;
using test::DriveEmulatorOptions;
using test::RequestKind;
using test::run;
using test::writeFile;

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below the folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> treeOf(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto relative = std::filesystem::relative(entry.path(), folder).string();
        tree[relative] = entry.is_directory() ? std::string("<folder>") : fileBytes(entry.path());
    }
    return tree;
}

class DeviceMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(domainRegistryPath());
        // Writes an earlier test left unsent belong to that test's device.
        std::filesystem::remove_all(platform::stateHome() / "Tarnwick" / "journal");
        std::mt19937 random(11);
        big_.resize(5 * 1024 * 1024 + 3);
        for (auto& b : big_) {
            b = static_cast<char>(random());
        }
        writeFile(em_.drivePath("Media") / "docs" / "readme.txt", readme_);
        writeFile(em_.drivePath("Media") / "docs" / "deep" / "er" / "note.md", "# note\n");
        writeFile(em_.drivePath("Media") / "big.bin", big_);
        writeFile(em_.drivePath("Media") / "empty.txt", "");
        std::filesystem::create_directories(em_.drivePath("Media") / "nothing here");
        writeFile(em_.drivePath("Docs") / "letter.txt", "Dear device,\n");
        std::filesystem::create_directories(home());
        device_ = save("Home NAS", em_);
        host_.start(home(), arguments());
    }
    void TearDown() override {
        host_.stop();
        clearStaleMounts(mounts());
        for (const auto& id : saved_) {
            kit::ConnectionStore::shared().removeServer(id);
        }
    }

    kit::ServerConnection save(const std::string& name, const DriveEmulator& em) {
        auto saved = kit::ConnectionStore::shared().upsertServer(
            std::nullopt, name, em.baseURL(), em.username(), em.password(), false);
        saved_.push_back(saved.id);
        return saved;
    }
    Domain domainOf(const kit::ServerConnection& device) const { return {device.id, device.name}; }
    // No reserve of free space: the cache takes files whatever this machine's disk has free.
    static std::vector<std::string> arguments() {
        return {BRASTEL_EXECUTABLE, "--request-timeout-ms", "2000", "--cache-reserve", "0"};
    }
    // New item identifiers wait for brastel's end to be written.
    static std::vector<std::string> gatheringForever() {
        auto args = arguments();
        args.insert(args.end(), {"--identifier-gather-ms", "600000"});
        return args;
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path mounts() const { return home() / "Tarnwick"; }

    DriveEmulator em_{DriveEmulatorOptions{
        .drives = {{"Media", ""}, {"Docs", ""}},
    }};
    test::TempDir dir_{"device-mount"};
    test::Host host_;
    fileprovider::DBusFileProviderManager manager_;
    kit::ServerConnection device_;
    std::vector<std::string> saved_;
    const std::string readme_ = "Read me first.\n";
    std::string big_;
};

TEST_F(DeviceMountTest, ListsStatsReadsAndCopiesOutTheDevicesFiles) {
    manager_.addDomain(domainOf(device_));
    const auto mount = mounts() / "Home NAS";
    ASSERT_EQ(brastelMountsBelow(mounts()), std::vector<std::filesystem::path>{mount});

    const auto listing = run({"ls", "-lR", mount.string()});
    EXPECT_EQ(listing.status, 0) << listing.out;
    for (const auto* name : {"Media:", "Docs:", "readme.txt", "big.bin", "letter.txt",
                             "Media/docs/deep/er:", "Media/nothing here:"}) {
        EXPECT_NE(listing.out.find(name), std::string::npos) << name << " in\n" << listing.out;
    }

    struct Stat {
        std::string path;
        bool folder;
        off_t size;
    };
    const std::vector<Stat> stats{
        {"Media/docs/readme.txt", false, static_cast<off_t>(readme_.size())},
        {"Media/big.bin", false, static_cast<off_t>(big_.size())},
        {"Media/empty.txt", false, 0},
        {"Media/nothing here", true, -1},
        {"Docs", true, -1},
    };
    for (const auto& s : stats) {
        struct stat st {};
        ASSERT_EQ(::stat((mount / s.path).c_str(), &st), 0) << s.path;
        EXPECT_EQ(S_ISDIR(st.st_mode), s.folder) << s.path;
        if (!s.folder) {
            EXPECT_EQ(st.st_size, s.size) << s.path;
        }
    }
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat((mount / "Media" / "missing.txt").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Read twice: fetched from the device the first time, from the content cache the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run({"cat", (mount / "Media" / "docs" / "readme.txt").string()}).out, readme_);
        const auto big = run({"cat", (mount / "Media" / "big.bin").string()});
        EXPECT_EQ(big.status, 0);
        EXPECT_TRUE(big.out == big_) << "big.bin differs, " << big.out.size() << " bytes read";
    }
    EXPECT_EQ(em_.requests(RequestKind::download).size(), 2u)
        << "the second reads came from the device again";

    // A copy of each drive holds what the emulator's folder holds, byte for byte.
    const auto out = dir_.path() / "out";
    std::filesystem::create_directories(out);
    for (const auto* drive : {"Media", "Docs"}) {
        const auto copied = run({"cp", "-r", (mount / drive).string(), out.string()});
        EXPECT_EQ(copied.status, 0) << drive;
        EXPECT_EQ(treeOf(out / drive), treeOf(em_.drivePath(drive))) << drive;
    }
}

TEST_F(DeviceMountTest, FoldersTheDeviceGivesNoDateShowWhenTheMountStarted) {
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    manager_.addDomain(domainOf(device_));
    const auto mount = mounts() / "Home NAS";
    for (const auto& folder : {mount, mount / "Media", mount / "Docs"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // The device names no date for the drives: never 1 January 1970.
        EXPECT_GE(st.st_mtime, before - 1) << folder;
        EXPECT_GE(st.st_ctime, before - 1) << folder;
    }
}

TEST_F(DeviceMountTest, AFileOfAnotherSizeThanListedIsReadWhole) {
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;  // what the device holds once the folder is listed
    };
    const std::vector<Case> cases = {
        {"longer", "docs/readme.txt", readme_ + std::string(9000, 'x') + "\nthe end\n"},
        {"much longer", "empty.txt", big_.substr(0, 3 * 1024 * 1024 + 11)},
        {"shorter", "docs/deep/er/note.md", "#\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat listed {};
        ASSERT_EQ(::stat((media / c.name).c_str(), &listed), 0);
        // Changed on the device after the listing, and never signalled.
        writeFile(em_.drivePath("Media") / c.name, c.bytes);
        const auto read = run({"cat", (media / c.name).string()});
        EXPECT_EQ(read.status, 0);
        EXPECT_TRUE(read.out == c.bytes) << read.out.size() << " bytes read of " << c.bytes.size();
        struct stat now {};
        ASSERT_EQ(::stat((media / c.name).c_str(), &now), 0);
        EXPECT_EQ(now.st_size, static_cast<off_t>(c.bytes.size()));
    }
}

TEST_F(DeviceMountTest, TwoDevicesMountSideBySideAndRemovingOneLeavesTheOther) {
    DriveEmulator other{DriveEmulatorOptions{.drives = {{"Backup", ""}}}};
    writeFile(other.drivePath("Backup") / "old.txt", "from the other device\n");
    const auto second = save("Office NAS", other);

    manager_.addDomain(domainOf(device_));
    manager_.addDomain(domainOf(second));
    EXPECT_EQ(brastelMountsBelow(mounts()),
              (std::vector<std::filesystem::path>{mounts() / "Home NAS", mounts() / "Office NAS"}));
    EXPECT_EQ(run({"cat", (mounts() / "Home NAS" / "Media" / "docs" / "readme.txt").string()}).out,
              readme_);
    EXPECT_EQ(run({"cat", (mounts() / "Office NAS" / "Backup" / "old.txt").string()}).out,
              "from the other device\n");

    manager_.removeDomain(domainOf(device_));
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "Office NAS"});
    EXPECT_FALSE(std::filesystem::exists(mounts() / "Home NAS"));
    EXPECT_EQ(manager_.getDomains(), std::vector<Domain>{domainOf(second)});
    EXPECT_EQ(run({"cat", (mounts() / "Office NAS" / "Backup" / "old.txt").string()}).out,
              "from the other device\n");
}

TEST_F(DeviceMountTest, TheApplicationsSwitchMountsListsAndUnmountsTheDevice) {
    app::MountServiceFinderDomains domains(
        {.manager = std::make_shared<fileprovider::DBusFileProviderManager>()});
    EXPECT_FALSE(domains.isMounted(device_.id));

    domains.mount(device_);
    EXPECT_TRUE(domains.isMounted(device_.id));
    EXPECT_EQ(domains.mountedServerIDs(), std::set<std::string>{device_.id});
    EXPECT_EQ(run({"cat", (mounts() / "Home NAS" / "Docs" / "letter.txt").string()}).out,
              "Dear device,\n");

    domains.remove(device_.id);
    EXPECT_FALSE(domains.isMounted(device_.id));
    EXPECT_TRUE(brastelMountsBelow(mounts()).empty());
    try {
        domains.remove(device_.id);
        ADD_FAILURE() << "removing a domain twice succeeded";
    } catch (const app::DomainError& e) {
        EXPECT_EQ(e.code(), FileProviderError::noSuchItem().code);
    }
}

TEST_F(DeviceMountTest, AChangeOnTheDeviceShowsInTheMountOnceSignalled) {
    app::MountServiceFinderDomains domains(
        {.manager = std::make_shared<fileprovider::DBusFileProviderManager>()});
    domains.mount(device_);
    const auto docs = mounts() / "Home NAS" / "Media" / "docs";
    EXPECT_EQ(run({"ls", docs.string()}).out, "deep\nreadme.txt\n");
    EXPECT_EQ(run({"cat", (docs / "readme.txt").string()}).out, readme_);
    struct stat before {};
    ASSERT_EQ(::stat((docs / "readme.txt").c_str(), &before), 0);
    ASSERT_EQ(::stat((docs / "deep").c_str(), &before), 0);

    // Seen by the mount only once the folder is signalled, as the application does after it
    // changed the folder itself.
    const auto onDevice = em_.drivePath("Media") / "docs";
    writeFile(onDevice / "added.txt", "added\n");
    writeFile(onDevice / "readme.txt", "Read me again, it changed.\n");
    std::filesystem::remove_all(onDevice / "deep");
    EXPECT_EQ(run({"ls", docs.string()}).out, "deep\nreadme.txt\n");

    domains.signalChange(device_.id, em_.driveID("Media"), "docs/");
    domains.waitForSignals();
    EXPECT_EQ(run({"ls", docs.string()}).out, "added.txt\nreadme.txt\n");
    EXPECT_EQ(run({"cat", (docs / "added.txt").string()}).out, "added\n");
    EXPECT_EQ(run({"cat", (docs / "readme.txt").string()}).out, "Read me again, it changed.\n");
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat((docs / "deep").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    // The kernel keeps names and attributes for long: it was told of the change, not left to
    // find it when they expire.
    ASSERT_EQ(::stat((docs / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::string("Read me again, it changed.\n").size()));
}

TEST_F(DeviceMountTest, TheWorkingSetPassReportsWhatTheDeviceDeletedAndChanged) {
    app::MountServiceFinderDomains domains(
        {.manager = std::make_shared<fileprovider::DBusFileProviderManager>()});
    domains.mount(device_);
    const auto docs = mounts() / "Home NAS" / "Media" / "docs";
    EXPECT_EQ(run({"ls", (docs / "deep").string()}).out, "er\n");
    EXPECT_EQ(run({"ls", docs.string()}).out, "deep\nreadme.txt\n");

    // Only the root and the working set are signalled: the folder learns of the deletion
    // from the working set's pass alone.
    std::filesystem::remove_all(em_.drivePath("Media") / "docs" / "deep");
    writeFile(em_.drivePath("Media") / "docs" / "readme.txt", "Longer than it was before.\n");
    domains.signalChange(device_.id, std::nullopt, std::nullopt);
    domains.waitForSignals();
    // The pass runs on brastel's own thread: wait until the listing shows it, or fail.
    EXPECT_TRUE(test::eventually([&] {
        return run({"ls", docs.string()}).out == "readme.txt\n";
    })) << run({"ls", docs.string()}).out;
    struct stat st {};
    ASSERT_EQ(::stat((docs / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::string("Longer than it was before.\n").size()));
    EXPECT_EQ(run({"cat", (docs / "readme.txt").string()}).out, "Longer than it was before.\n");
}

TEST_F(DeviceMountTest, ADeviceThatStopsAnsweringGivesEIOAndTheMountGoesOnServing) {
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    ASSERT_EQ(run({"ls", media.string()}).status, 0);

    // The device holds each answer far beyond the daemon's time-out of 2 s.
    struct Case {
        const char* what;
        RequestKind kind;
        std::function<int()> call;
    };
    const std::vector<Case> cases{
        {"reading a file", RequestKind::download,
         [&] { return ::open((media / "docs" / "readme.txt").c_str(), O_RDONLY); }},
        {"listing a folder", RequestKind::list,
         [&] {
             struct stat st {};
             return ::stat((media / "docs" / "deep" / "er").c_str(), &st);
         }},
    };
    for (const auto& c : cases) {
        em_.delay(c.kind, 60'000, -1);
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EIO) << c.what;
        em_.clearFaults();
    }
    EXPECT_EQ(run({"cat", (media / "docs" / "readme.txt").string()}).out, readme_);
    EXPECT_EQ(run({"cat", (media / "docs" / "deep" / "er" / "note.md").string()}).out, "# note\n");
}

// Reads `size` bytes at `offset` of the open file: the bytes, or none with errno set.
std::optional<std::string> readAt(int fd, std::size_t size, off_t offset) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

constexpr off_t mib = 1024 * 1024;

// big.bin of the mounted device opened while the device sends its first 2 MiB, then holds its
// answer until the test releases the hold: what is read of it before is read while the download
// has not ended. Its first bytes are read at once.
struct HeldDownload {
    std::filesystem::path path;
    int fd = -1;
    int hold = 0;
};

class HeldDownloadTest : public DeviceMountTest {
protected:
    HeldDownload openHeld() {
        manager_.addDomain(domainOf(device_));
        HeldDownload held{.path = mounts() / "Home NAS" / "Media" / "big.bin"};
        EXPECT_EQ(run({"ls", held.path.parent_path().string()}).status, 0);
        em_.clearRequests();
        held.hold = em_.holdResponseAfter(RequestKind::download, 2 * mib);
        held.fd = ::open(held.path.c_str(), O_RDONLY);
        EXPECT_GE(held.fd, 0) << std::strerror(errno);
        EXPECT_EQ(readAt(held.fd, 64 * 1024, 0), big_.substr(0, 64 * 1024));
        return held;
    }
};

TEST_F(HeldDownloadTest, AFileIsReadWhileItsDownloadRunsAndItsReadersShareIt) {
    const auto held = openHeld();
    const auto& big = held.path;
    const int first = held.fd;
    ASSERT_GE(first, 0);
    // A second reader joins the same download.
    const int second = ::open(big.c_str(), O_RDONLY);
    ASSERT_GE(second, 0) << std::strerror(errno);
    EXPECT_EQ(readAt(second, 64 * 1024, mib), big_.substr(mib, 64 * 1024));

    // Past the bytes sent, a read waits for them: the device goes on once it is released.
    auto waiting = std::async(std::launch::async, [&] { return readAt(first, 4096, 4 * mib); });
    em_.releaseHold(held.hold, DriveEmulator::HoldEnd::resume);
    EXPECT_EQ(waiting.get(), big_.substr(4 * mib, 4096));
    const auto whole = readAt(second, big_.size() + 10, 0);
    EXPECT_TRUE(whole == big_) << "big.bin differs, " << (whole ? whole->size() : 0) << " bytes";
    EXPECT_EQ(::close(first), 0);
    EXPECT_EQ(::close(second), 0);
    EXPECT_EQ(em_.requests(RequestKind::download).size(), 1u);

    // Fetched whole, the file is read from the content cache.
    EXPECT_TRUE(run({"cat", big.string()}).out == big_);
    EXPECT_EQ(em_.requests(RequestKind::download).size(), 1u);
}

TEST_F(HeldDownloadTest, ADownloadThatFailsGivesEIOToItsReadersAndIsNeverKept) {
    const auto held = openHeld();
    const auto& big = held.path;
    const int fd = held.fd;
    ASSERT_GE(fd, 0);

    // The connection breaks halfway: the reader waiting past the bytes sent gets EIO, as does
    // every later read of bytes the download never brought.
    auto waiting = std::async(std::launch::async, [&] {
        const auto bytes = readAt(fd, 4096, 4 * mib);
        return bytes ? 0 : errno;
    });
    em_.releaseHold(held.hold, DriveEmulator::HoldEnd::drop);
    EXPECT_EQ(waiting.get(), EIO);
    errno = 0;
    EXPECT_EQ(readAt(fd, 4096, 3 * mib), std::nullopt);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::close(fd), 0);

    // Nothing of the broken download was kept: the next read fetches the file again, whole.
    const auto again = run({"cat", big.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.out == big_) << "big.bin differs, " << again.out.size() << " bytes read";
    EXPECT_EQ(em_.requests(RequestKind::download).size(), 2u);
}

// An editor's save in place: the file opened for writing without truncation, the same number of
// bytes written, fsync'ed and closed. Several rounds, so that most fall within one second of the
// device's dates, where the file's content version stays the same.
TEST_F(DeviceMountTest, ASameSizeRewriteInPlaceIsWhatTheMountReadsAfterwards) {
    manager_.addDomain(domainOf(device_));
    const auto file = mounts() / "Home NAS" / "Media" / "saved.txt";
    const auto onDevice = em_.drivePath("Media") / "saved.txt";
    ASSERT_EQ(run({"sh", "-c", "printf 'AAAA\\n' > \"$1\"", "sh", file.string()}).status, 0);
    EXPECT_EQ(test::settled(file), 0);
    EXPECT_EQ(run({"cat", file.string()}).out, "AAAA\n");
    for (const std::string bytes : {"BBBB\n", "CCCC\n", "DDDD\n", "EEEE\n"}) {
        SCOPED_TRACE(bytes);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(fileBytes(onDevice), bytes);
        EXPECT_EQ(run({"cat", file.string()}).out, bytes);
        // What an editor that opens the file again reads, and would write back.
        const int again = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(again, 0) << std::strerror(errno);
        EXPECT_EQ(readAt(again, 64, 0), bytes);
        EXPECT_EQ(::close(again), 0);
    }
}

TEST_F(DeviceMountTest, TheShellsToolsWriteBackToTheDevice) {
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    const auto onDevice = em_.drivePath("Media");
    const auto local = dir_.path() / "local";
    writeFile(local / "copied.bin", big_.substr(0, 1024 * 1024 + 5));

    ASSERT_EQ(run({"cp", (local / "copied.bin").string(), media.string()}).status, 0);
    EXPECT_EQ(test::settled(media / "copied.bin"), 0);
    EXPECT_TRUE(fileBytes(onDevice / "copied.bin") == big_.substr(0, 1024 * 1024 + 5));

    ASSERT_EQ(run({"sh", "-c", "printf 'and more.\\n' >> \"$1\"", "sh",
                   (media / "docs" / "readme.txt").string()})
                  .status,
              0);
    EXPECT_EQ(test::settled(media / "docs" / "readme.txt"), 0);
    EXPECT_EQ(fileBytes(onDevice / "docs" / "readme.txt"), readme_ + "and more.\n");

    // An editor's save: the original goes to the Recycle Bin, the temporary file takes its name.
    {
        const auto temporary = media / "docs" / ".readme.txt.new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "Edited.\n", 8), 8);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(::rename(temporary.c_str(), (media / "docs" / "readme.txt").c_str()), 0)
            << std::strerror(errno);
        // The rename is answered before the device has it; an fsync waits for it.
        EXPECT_EQ(test::settled(media / "docs" / "readme.txt"), 0);
        EXPECT_EQ(fileBytes(onDevice / "docs" / "readme.txt"), "Edited.\n");
        EXPECT_FALSE(std::filesystem::exists(onDevice / "docs" / ".readme.txt.new"));
        EXPECT_EQ(run({"cat", (media / "docs" / "readme.txt").string()}).out, "Edited.\n");
    }

    ASSERT_EQ(::mkdir((media / "made").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::is_directory(onDevice / "made"); }));
    ASSERT_EQ(
        run({"mv", (media / "empty.txt").string(), (media / "made" / "was-empty.txt").string()})
            .status,
        0);
    EXPECT_EQ(test::settled(media / "made" / "was-empty.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(onDevice / "empty.txt"));
    EXPECT_TRUE(std::filesystem::exists(onDevice / "made" / "was-empty.txt"));
    ASSERT_EQ(
        run({"mv", (media / "copied.bin").string(), (mounts() / "Home NAS" / "Docs").string()})
            .status,
        0);
    EXPECT_EQ(test::settled(mounts() / "Home NAS" / "Docs" / "copied.bin"), 0);
    EXPECT_TRUE(fileBytes(em_.drivePath("Docs") / "copied.bin") == big_.substr(0, 1024 * 1024 + 5));
    // mv's removal of the source may be journalled behind the copy: the device has it soon.
    EXPECT_TRUE(
        test::eventually([&] { return !std::filesystem::exists(onDevice / "copied.bin"); }));

    errno = 0;
    EXPECT_EQ(::rmdir((media / "docs").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(run({"rm", "-r", (media / "docs").string()}).status, 0);
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(onDevice / "docs"); }));
    EXPECT_FALSE(std::filesystem::is_empty(em_.recycleBinPath("Media")));
}

// A long name of two-byte characters: the item's version, cut to its length limit, must still be
// text, or the write's journal record could not be written. One of the two names puts a
// character across the cut whatever the length of the date before it.
TEST_F(DeviceMountTest, AWriteToAFileOfALongAccentedNameReachesTheDevice) {
    std::string accented;
    for (int i = 0; i < 101; ++i) {
        accented += "\xc3\xa9";  // é
    }
    const std::vector<std::string> names = {accented, "x" + accented};
    for (const auto& name : names) {
        writeFile(em_.drivePath("Media") / name, "before\n");
    }
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_EQ(
            run({"sh", "-c", "printf 'after\n' >> \"$1\"", "sh", (media / name).string()}).status,
            0);
        EXPECT_EQ(test::settled(media / name), 0);
        EXPECT_EQ(fileBytes(em_.drivePath("Media") / name), "before\nafter\n");
    }
    EXPECT_EQ(run({"cat", (media / "docs" / "readme.txt").string()}).out, readme_);
}

// df and a file manager's check before a copy see the drives' quotas and what they use, as the
// device tells them.
TEST_F(DeviceMountTest, DfShowsTheSpaceTheDevicesDrivesTell) {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    for (const auto* drive : {"Media", "Docs"}) {
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(em_.drivePath(drive).c_str(), &vfs), 0);
        total += static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(em_.drivePath(drive))) {
            if (entry.is_regular_file()) {
                used += entry.file_size();
            }
        }
    }
    manager_.addDomain(domainOf(device_));
    const auto mount = mounts() / "Home NAS";
    struct statvfs st {};
    // The first answer does not wait for the device; the device's figure follows.
    EXPECT_TRUE(test::eventually([&] {
        return ::statvfs(mount.c_str(), &st) == 0 && st.f_blocks == total / st.f_frsize;
    })) << st.f_blocks
        << " blocks of " << st.f_frsize;
    EXPECT_EQ(st.f_bavail, (total - used) / st.f_frsize);
    EXPECT_EQ(st.f_bfree, st.f_bavail);
}

TEST_F(DeviceMountTest, WritesLeftByACrashAreSentThoughTheItemIdentifiersAreLost) {
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    const auto onDevice = em_.drivePath("Media");
    ASSERT_EQ(run({"cat", (media / "docs" / "readme.txt").string()}).out, readme_);
    // The device answers no send before brastel is killed: both writes stay in the journal.
    em_.delay(RequestKind::stat, 600'000, -1);
    const auto write = [](const std::filesystem::path& path, const char* bytes) {
        return run({"sh", "-c", "printf '%s' \"$2\" > \"$1\"", "sh", path.string(), bytes}).status;
    };
    ASSERT_EQ(write(media / "docs" / "readme.txt", "Changed.\n"), 0);
    ASSERT_EQ(write(media / "docs" / "new.txt", "Made.\n"), 0);
    host_.stop(SIGKILL);
    em_.clearFaults();
    // The identifiers' file does not decode at the next start.
    platform::atomicReplace(kit::FPItemIDStore::defaultFileURL(), "not json");
    host_.start(home(), arguments());
    EXPECT_TRUE(test::eventually([&] {
        return fileBytes(onDevice / "docs" / "readme.txt") == "Changed.\n" &&
               fileBytes(onDevice / "docs" / "new.txt") == "Made.\n";
    })) << fileBytes(onDevice / "docs" / "readme.txt");
}

// A save committed while the device has not yet answered the send of the one before: brastel
// is killed once that answer came, before the later save is sent. Read back after the restart,
// the later save replaces the file the first one made: no conflict with our own bytes.
TEST_F(DeviceMountTest, ASaveMadeBeforeTheDeviceAnsweredTheLastIsNoConflictAfterACrash) {
    struct Case {
        const char* what;
        std::string name;
    };
    const std::vector<Case> cases{
        {"a file of the device", "doc.txt"},
        {"a file made through the mount", "made.txt"},
    };
    const auto onDevice = em_.drivePath("Media");
    writeFile(onDevice / "doc.txt", "as the device had it\n");
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = media / c.name;
        if (std::filesystem::exists(onDevice / c.name)) {
            // Its version is known before the first save.
            ASSERT_EQ(run({"cat", file.string()}).out, fileBytes(onDevice / c.name));
        }
        // The device stores the first save's bytes and holds its answer.
        const auto patches = em_.requests(RequestKind::tusPatch).size();
        const int firstAnswer = em_.holdResponseAfter(RequestKind::tusPatch, 0);
        // Each save one open, write and close: one commit.
        writeFile(file, "the first save, the longer one\n");
        ASSERT_TRUE(
            test::eventually([&] { return em_.requests(RequestKind::tusPatch).size() > patches; }));
        // Saved again meanwhile. Its send is held at its start, before it changes anything: the
        // first stat that follows is the first send's look at what it made, the second this
        // send's look for a conflict.
        const auto stats = em_.requests(RequestKind::stat).size();
        const int secondSend =
            em_.addFault({.kind = RequestKind::stat, .action = "hold-response", .skip = 1});
        writeFile(file, "second\n");
        em_.releaseHold(firstAnswer, DriveEmulator::HoldEnd::resume);
        // The second save's send has begun: the answer to the first has been taken.
        ASSERT_TRUE(
            test::eventually([&] { return em_.requests(RequestKind::stat).size() >= stats + 2; }));
        host_.stop(SIGKILL);
        em_.releaseHold(secondSend, DriveEmulator::HoldEnd::drop);
        host_.start(home(), arguments());
        EXPECT_TRUE(test::eventually([&] { return fileBytes(onDevice / c.name) == "second\n"; }))
            << fileBytes(onDevice / c.name);
        for (const auto& entry : std::filesystem::directory_iterator(onDevice)) {
            EXPECT_EQ(entry.path().filename().string().find("conflicted copy"), std::string::npos)
                << entry.path();
        }
    }
}

// The device refuses a file's upload with 400: a refusal, never tried again, and its bytes are
// kept: as a conflicted copy of the whole path on the drive's root, or, when the device refuses
// that too, in the local recovery folder.
TEST_F(DeviceMountTest, ASaveTheDeviceRefusesWith400IsKeptAndNotTriedAgain) {
    struct Case {
        const char* what;
        std::string path;  // below Media
        int refusals;      // below 0: every upload
        std::filesystem::path kept;
    };
    const auto onDevice = em_.drivePath("Media");
    const std::vector<Case> cases{
        {"refused once: on the drive's root", "docs/readme.txt", 1,
         onDevice / "docs - readme (conflicted copy).txt"},
        {"refused every time: in the local recovery folder", "docs/deep/er/note.md", -1,
         platform::stateHome() / "Tarnwick" / "recovered" / device_.id / "Media" / "docs" / "deep" /
             "er" / "note.md"},
    };
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run({"cat", (media / c.path).string()}).out, fileBytes(onDevice / c.path));
        const auto uploads = em_.requests(RequestKind::tusCreate).size();
        em_.failNext(RequestKind::tusCreate, 400, c.refusals);
        writeFile(media / c.path, "refused bytes\n");
        EXPECT_TRUE(test::eventually([&] {
            return test::bytesOf(c.kept) == std::optional<std::string>("refused bytes\n");
        }));
        // The file's upload once, and its copy's on the drive's root: none again.
        EXPECT_EQ(em_.requests(RequestKind::tusCreate).size(), uploads + 2);
        em_.clearFaults();
    }
}

// The paths the identifiers' file holds records of, at and below the folder ("/burst").
std::set<std::string> identifiedPaths(const std::string& folder) {
    std::set<std::string> paths;
    const auto file = kit::FPItemIDStore::defaultFileURL();
    if (!std::filesystem::exists(file)) {
        return paths;
    }
    const auto records = kit::json::parse(platform::readFile(file));
    for (const auto& [id, record] : records.items()) {
        const auto path = record.at("path").get<std::string>();
        if (path == folder || path.starts_with(folder + "/")) {
            paths.insert(path);
        }
    }
    return paths;
}

// New files through the mount (a tar unpacked into it) each get an identifier when the device
// answers for them; the identifiers' file takes them in a few writes however many files there
// are, and the ones still gathering at SIGTERM are written before brastel ends.
TEST_F(DeviceMountTest, NewFilesReachTheIdentifiersFileInFewWritesAndAllAtTheEnd) {
    host_.stop();
    host_.start(home(), gatheringForever());
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    ASSERT_EQ(run({"ls", media.string()}).status, 0);
    constexpr int files = 60;
    const auto tree = dir_.path() / "tree";
    std::set<std::string> wanted{"/burst"};
    std::vector<std::string> names;
    for (int i = 1; i <= files; ++i) {
        writeFile(tree / "burst" / ("f" + std::to_string(i)), std::to_string(i));
        wanted.insert("/burst/f" + std::to_string(i));
        names.push_back((media / "burst" / ("f" + std::to_string(i))).string());
    }
    const auto tar = dir_.path() / "burst.tar";
    ASSERT_EQ(run({"tar", "-cf", tar.string(), "-C", tree.string(), "burst"}).status, 0);
    test::FileWrites writes(kit::FPItemIDStore::defaultFileURL());
    const auto unpacked = run({"tar", "-xf", tar.string(), "-C", media.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    // An fsync of each waits until the device has answered for it: its identifier is minted.
    std::vector<std::string> sync{"sync"};
    sync.insert(sync.end(), names.begin(), names.end());
    ASSERT_EQ(run(sync).status, 0);
    // One write: the folder's identifier, before the first record that names it.
    EXPECT_EQ(writes.count(), 1);
    host_.stop(SIGTERM);
    EXPECT_EQ(writes.count(), 2);  // and one at the end
    for (int i = 1; i <= files; ++i) {
        EXPECT_EQ(fileBytes(em_.drivePath("Media") / "burst" / ("f" + std::to_string(i))),
                  std::to_string(i));
    }
    EXPECT_EQ(identifiedPaths("/burst"), wanted);
}

// The identifiers the journal's records name, by the records' paths: a change's file, a
// creation's folder.
std::map<std::string, std::string> namedByTheJournal() {
    std::map<std::string, std::string> named;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             platform::stateHome() / "Tarnwick" / "journal")) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        const auto record = kit::json::parse(platform::readFile(entry.path()));
        named[record.at("path").get<std::string>()] =
            record.at("kind") == "create" ? record.at("parent").get<std::string>()
                                          : record.at("identifier").get<std::string>();
    }
    return named;
}

// A write left in the journal by a kill -9 names identifiers handed out in the same run, while
// new identifiers were gathering for a write much later: each one a record names was written to
// the identifiers' file before the record, so the next start sends the writes where they belong,
// a change onto a file listed in that run and a new file into a folder made in it.
TEST_F(DeviceMountTest, AWriteLeftByAKillFindsTheNewIdentifiersItNamesAfterTheRestart) {
    host_.stop();
    const auto onDevice = em_.drivePath("Media");
    writeFile(onDevice / "listed" / "a.txt", "First.");
    host_.start(home(), gatheringForever());
    manager_.addDomain(domainOf(device_));
    const auto media = mounts() / "Home NAS" / "Media";
    ASSERT_EQ(run({"cat", (media / "listed" / "a.txt").string()}).out, "First.");
    ASSERT_EQ(run({"mkdir", (media / "fresh").string()}).status, 0);
    // The folder is the device's before the kill (its creation is journalled as writes are),
    // and its record is gone: the sender may still be asking after the folder it made when the
    // device's answers stop below.
    ASSERT_TRUE(
        test::eventually([&] { return std::filesystem::is_directory(onDevice / "fresh"); }));
    ASSERT_TRUE(test::eventually([&] { return namedByTheJournal().empty(); }));
    // The device answers no send before the kill: both writes stay in the journal.
    em_.delay(RequestKind::stat, 600'000, -1);
    const auto write = [](const std::filesystem::path& path, const char* bytes) {
        return run({"sh", "-c", "printf '%s' \"$2\" > \"$1\"", "sh", path.string(), bytes}).status;
    };
    ASSERT_EQ(write(media / "listed" / "a.txt", "Second."), 0);
    ASSERT_EQ(write(media / "fresh" / "b.txt", "Made."), 0);
    host_.stop(SIGKILL);
    em_.clearFaults();
    const auto named = namedByTheJournal();
    ASSERT_EQ(named.size(), 2u);
    const auto records = kit::json::parse(platform::readFile(kit::FPItemIDStore::defaultFileURL()));
    const std::map<std::string, std::string> wanted{{"/listed/a.txt", "/listed/a.txt"},
                                                    {"/fresh/b.txt", "/fresh"}};
    for (const auto& [path, identifier] : named) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(records.contains(identifier)) << identifier;
        EXPECT_EQ(records.at(identifier).at("path"), wanted.at(path));
    }
    host_.start(home(), arguments());
    EXPECT_TRUE(test::eventually([&] {
        return fileBytes(onDevice / "listed" / "a.txt") == "Second." &&
               fileBytes(onDevice / "fresh" / "b.txt") == "Made.";
    })) << fileBytes(onDevice / "listed" / "a.txt");
    EXPECT_EQ(treeOf(onDevice / "listed").size(), 1u);  // no conflicted copy beside it
    EXPECT_EQ(treeOf(onDevice / "fresh").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::brastel
