// brastel mounting domains over folder extensions, under the tests' private D-Bus session: the
// application's manager adds, lists and removes domains; the shell's tools read the mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "brastel/Bookmarks.h"
#include "brastel/DomainRegistry.h"
#include "brastel/MountPoints.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "platform/fileprovider/FileProviderError.h"
#include "tests/brastel/MountHarness.h"
#include "tests/support/FolderExtension.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using fileprovider::FileProviderException;
using test::bytesOf;
using test::eventually;
using test::Host;
using test::Ran;
using test::run;
using test::settled;
using test::writeFile;

// A program run through the shell with a fixed script; the paths come in as arguments.
Ran shell(const std::string& script, std::vector<std::string> args = {}) {
    // The word after the script becomes $0, so the first entry of args is $1. Paths stay out of
    // the script text, and quoting "$1" there keeps a path such as "My NAS/Drive A" one word.
    std::vector<std::string> argv = {"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    // With no environment passed, run hands the child the test's own, so HOME here is not the
    // fixture's home().
    return run(argv);
}

// Gives each test a device tree in a temporary folder, a running host serving that tree, and a
// manager that talks to the host. Tests change the device from behind by writing below remote(),
// use it as a user would below mounts(), and compare the two. A test may stop host_ and start it
// again, as long as it passes the same home() and hostArguments(), so that the new process finds
// the state of the old one.
class MountTest : public ::testing::Test {
protected:
    // Everything the host reads must be in place before it starts, so the start comes last. A
    // failed start is a fatal failure, on which GoogleTest skips the test body but still runs
    // TearDown.
    void SetUp() override {
        // The registry and the bookmarks do not lie in dir_, so they outlive a test. Were they
        // left, the host would start with an earlier test's domains and the exact comparisons of
        // getDomains() and bookmarks() would fail. Removing a file that does not exist is no
        // error.
        std::filesystem::remove(domainRegistryPath());
        std::filesystem::remove(bookmarksFile());
        // Writes an earlier test left unsent belong to that test's device.
        std::filesystem::remove_all(platform::stateHome() / "Tarnwick" / "journal");
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(7);
        // 3 MiB and 17 bytes, 3145745 in all: many reads are needed, and the last one is short
        // because the size is no multiple of a page.
        big_.resize(3 * 1024 * 1024 + 17);
        for (auto& b : big_) {
            // Keeps the low eight bits, so the data holds zero bytes and newlines as well and has
            // to be compared as whole strings.
            b = static_cast<char>(random());
        }
        // The first level below remote() is the domain identifier, the second the drives, and
        // files and folders follow below those.
        writeFile(remote() / "dev-1" / "Drive A" / "docs" / "readme.txt", readme_);
        writeFile(remote() / "dev-1" / "Drive A" / "big.bin", big_);
        // Opening this file through the mount runs into the request time-out. It still shows in
        // listings of Drive A, so the expected ls outputs name it.
        writeFile(remote() / "dev-1" / "Drive A" / "hang-forever.bin", "never read");
        std::filesystem::create_directories(remote() / "dev-1" / "Drive B" / "empty");
        writeFile(remote() / "dev-2" / "Shared" / "other.txt", "another device\n");
        std::filesystem::create_directories(home());
        // Returns once the host has printed its ready line, so a test can call the manager
        // straight away.
        host_.start(home(), hostArguments());
    }
    // Clears the mounts even when a test failed half way.
    void TearDown() override {
        // The host goes first, since clearing mounts that a live daemon still serves would work
        // against it. After a test that stopped the host itself this does nothing, because stop()
        // has reset the process id.
        host_.stop();
        // Must come before dir_ is destroyed, as the mounts lie inside it.
        clearStaleMounts(home() / "Tarnwick");
    }

    // HOME of the host, not of the test process. It lies beside remote() in the same temporary
    // folder, so mounts and device files never overlap.
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path remote() const { return dir_.path() / "remote"; }
    // Each domain is mounted in a folder here that is named after its display name, not its
    // identifier.
    std::filesystem::path mounts() const { return home() / "Tarnwick"; }
    // The bookmarks file as it is now; "" when there is none.
    static std::string bookmarks() {
        // The check comes first so that a missing file compares equal to an empty one, as a test
        // expects after the host has ended.
        return std::filesystem::exists(bookmarksFile()) ? platform::readFile(bookmarksFile())
                                                        : std::string();
    }
    // Used for first starts and restarts alike. The first entry is the program's path, since
    // Host::start takes argv[0] as the file to run. The time-out of 1500 ms keeps tests that wait
    // for an EIO short.
    std::vector<std::string> hostArguments() const {
        // No reserve of free space: the cache takes files whatever this machine's disk has free.
        return {BRASTEL_TEST_HOST, "--folder", remote().string(), "--request-timeout-ms", "1500",
                "--cache-reserve", "0"};
    }

    // A small tree of files below `tree` (and an empty folder, sub/empty): each file's path
    // and bytes.
    std::vector<std::pair<std::string, std::string>> writeTree(const std::filesystem::path& tree) {
        // The names are relative, so a caller can join them to the source, the mount or the device
        // folder. The last file's 70000 bytes are more than 64 KiB (65536), so its content does
        // not fit in one block of that size.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a.txt", "alpha\n"},
            {"sub/b.txt", "beta\n"},
            {"sub/deeper/c.bin", big_.substr(0, 70000)}};
        for (const auto& [name, bytes] : files) {
            writeFile(tree / name, bytes);
        }
        // Not in the returned list, which holds files alone, so callers check this folder by its
        // path.
        std::filesystem::create_directories(tree / "sub" / "empty");
        return files;
    }

    // Declared before host_ and so destroyed after it: the host has ended by the time the folder
    // goes.
    test::TempDir dir_{"mount"};
    Host host_;
    // Built before SetUp starts the host, and kept while a test kills and restarts it. It must
    // therefore reach whichever host runs at the time of a call.
    fileprovider::DBusFileProviderManager manager_;
    const std::string readme_ = "Read me first.\n";
    // Filled in SetUp; tests treat it as constant and compare it with EXPECT_TRUE, so that a
    // mismatch does not print megabytes.
    std::string big_;
};

// Goes from listing to attributes to contents, so the attributes are checked before any file's
// contents have been read through the mount.
TEST_F(MountTest, ServesTheDevicesFoldersAndFilesToTheShell) {
    manager_.addDomain({"dev-1", "My NAS"});
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-1", "My NAS"}}));
    const auto mount = mounts() / "My NAS";
    // There is no polling here: the mount has to be up when addDomain returns.
    EXPECT_EQ(brastelMountsBelow(mounts()), std::vector<std::filesystem::path>{mount});

    // The long format makes ls ask for the attributes of each entry, so one that fails shows in
    // the exit status as well.
    const auto listing = run({"ls", "-lR", mount.string()});
    EXPECT_EQ(listing.status, 0);
    // ls -R prints the path of a folder with a colon before its entries. "Drive B/empty:" thus
    // shows that the empty folder was entered, while "docs" needs no more than the entry itself.
    for (const auto* name : {"Drive A:", "Drive B:", "docs", "readme.txt", "big.bin",
                             "Drive A/docs:", "Drive B/empty:"}) {
        EXPECT_NE(listing.out.find(name), std::string::npos) << name << " in\n" << listing.out;
    }

    struct stat st {};
    ASSERT_EQ(::stat((mount / "Drive A" / "docs" / "readme.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The size must be right before the first read, because tools such as cp and rsync rely on it.
    EXPECT_EQ(st.st_size, static_cast<off_t>(readme_.size()));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((mount / "Drive B" / "empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A call that succeeds leaves errno as it was, so it is cleared to make sure that ENOENT comes
    // from this stat.
    errno = 0;
    EXPECT_NE(::stat((mount / "Drive A" / "missing").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Read twice: fetched the first time, from the content cache the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run({"cat", (mount / "Drive A" / "docs" / "readme.txt").string()}).out, readme_);
        const auto big = run({"cat", (mount / "Drive A" / "big.bin").string()});
        EXPECT_EQ(big.status, 0);
        EXPECT_TRUE(big.out == big_) << "big.bin differs, " << big.out.size() << " bytes read";
    }
}

// The failure is expected from open itself, not from a later read: the content is fetched at open,
// and the request time-out turns a fetch that never ends into EIO.
TEST_F(MountTest, AHungFetchGivesEIOAndTheMountGoesOnServing) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto drive = mounts() / "My NAS" / "Drive A";
    errno = 0;
    const int fd = ::open((drive / "hang-forever.bin").c_str(), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    // One fetch that hung must not block the requests that come after it.
    EXPECT_EQ(run({"cat", (drive / "docs" / "readme.txt").string()}).out, readme_);
}

TEST_F(MountTest, RemoveDomainUnmountsAndForgetsTheDomain) {
    manager_.addDomain({"dev-1", "My NAS"});
    // The same display name under another identifier: the second mount folder gets the suffix "
    // 2".
    manager_.addDomain({"dev-2", "My NAS"});
    EXPECT_EQ(brastelMountsBelow(mounts()),
              (std::vector<std::filesystem::path>{mounts() / "My NAS", mounts() / "My NAS 2"}));
    EXPECT_EQ(run({"cat", (mounts() / "My NAS 2" / "Shared" / "other.txt").string()}).out,
              "another device\n");

    // The file holds one URI a line, in the order the domains were added.
    EXPECT_EQ(bookmarks(),
              bookmarkURI(mounts() / "My NAS") + "\n" + bookmarkURI(mounts() / "My NAS 2") + "\n");

    // Both domains are called "My NAS", so it is the identifier that decides which one goes. The
    // other keeps its folder "My NAS 2", although the plain name is free again.
    manager_.removeDomain({"dev-1", "My NAS"});
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS 2"});
    EXPECT_EQ(bookmarks(), bookmarkURI(mounts() / "My NAS 2") + "\n");
    // The mount folder is removed too, not just unmounted.
    EXPECT_FALSE(std::filesystem::exists(mounts() / "My NAS"));
    // The suffix belongs to the folder alone; the domain itself keeps the display name it was
    // added with.
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-2", "My NAS"}}));

    try {
        manager_.removeDomain({"dev-1", "My NAS"});
        // Without this line a call that throws nothing would pass unnoticed. An exception of
        // another type is not caught here and fails the test by itself.
        ADD_FAILURE() << "removing an unknown domain succeeded";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::noSuchItem());
    }
    try {
        manager_.addDomain({"../escape", "Bad"});
        ADD_FAILURE() << "a domain identifier that is not one file name was added";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::noSuchItem());
    }

    // A daemon that ends unmounts, and takes its bookmarks with it.
    host_.stop();
    // stop() has waited for the process to end, so the unmounting must be complete by now and no
    // polling is needed.
    EXPECT_TRUE(brastelMountsBelow(mounts()).empty());
    EXPECT_EQ(bookmarks(), "");
}

// The open file keeps the first mount in use while its domain is removed. The second domain shows
// that the rest of the daemon is not held up by that.
TEST_F(MountTest, RemovingADomainWithAFileOpenAnswersAndTheFileReadsAnError) {
    manager_.addDomain({"dev-1", "My NAS"});
    manager_.addDomain({"dev-2", "Other NAS"});
    // Closes the descriptor on each way out of the test, including the early return of a failed
    // ASSERT, so that it does not hold on to the mount during TearDown.
    struct OpenFile {
        int fd;
        ~OpenFile() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } file{::open((mounts() / "My NAS" / "Drive A" / "docs" / "readme.txt").c_str(), O_RDONLY)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);

    manager_.removeDomain({"dev-1", "My NAS"});
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-2", "Other NAS"}}));
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "Other NAS"});

    char byte = 0;
    errno = 0;
    // The descriptor outlives the mount, and a read from it must end with an error, not wait.
    // Either errno is accepted.
    EXPECT_EQ(::read(file.fd, &byte, 1), -1);
    EXPECT_TRUE(errno == ENOTCONN || errno == EIO) << std::strerror(errno);

    EXPECT_EQ(run({"cat", (mounts() / "Other NAS" / "Shared" / "other.txt").string()}).out,
              "another device\n");
    // The old file is still open at this point, as it closes at the end of the test. The domain
    // must nevertheless get its former folder name back, without a suffix.
    manager_.addDomain({"dev-1", "My NAS"});
    EXPECT_EQ(run({"cat", (mounts() / "My NAS" / "Drive A" / "docs" / "readme.txt").string()}).out,
              readme_);
}

TEST_F(MountTest, AfterACrashTheStaleMountIsClearedAndTheDomainsComeBack) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto file = mounts() / "My NAS" / "Drive A" / "docs" / "readme.txt";
    EXPECT_EQ(run({"cat", file.string()}).out, readme_);

    // SIGKILL cannot be handled, so nothing is unmounted or tidied up. stop() still reaps the
    // process and clears its id, which lets the same Host start again.
    host_.stop(SIGKILL);
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat(file.c_str(), &st), 0);
    // What the kernel answers for a FUSE mount whose process has gone: the mount is still in the
    // table, but nobody serves it.
    EXPECT_EQ(errno, ENOTCONN);

    // The bookmark a crashed run left is never doubled; one left for a domain gone is dropped.
    writeFile(bookmarksFile(),
              bookmarks() + "file:///home/u/Music\n" + bookmarkURI(mounts() / "Gone NAS") + "\n");
    // The checks below follow at once, so the stale mount must be cleared and the domains mounted
    // again before the host says it is ready.
    host_.start(home(), hostArguments());
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS"});
    // The file held My NAS, Music and Gone NAS. Both lines that point below the mounts folder were
    // dropped and the live domain's was added at the end, which leaves Music, then My NAS. The
    // user's own bookmark stays.
    EXPECT_EQ(bookmarks(), "file:///home/u/Music\n" + bookmarkURI(mounts() / "My NAS") + "\n");
    EXPECT_EQ(run({"cat", file.string()}).out, readme_);
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-1", "My NAS"}}));
}

TEST_F(MountTest, ASecondDaemonOfTheUserOnAnotherSessionBusEndsAndChangesNothing) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto driveB = mounts() / "My NAS" / "Drive B";
    // A file is being written while the second daemon starts.
    const int fd = ::open((driveB / "writing.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The descriptor stays open across the second daemon's start. Had that daemon cleared the
    // mount as stale, the write after it would fail.
    EXPECT_EQ(::write(fd, "first half, ", 12), 12);

    // Another login of the same user: a session bus of its own, so the bus name is free there.
    // The time limit only bounds a daemon that would go on running.
    std::vector<std::string> second = {"timeout", "20", "dbus-run-session", "--"};
    for (auto& arg : hostArguments()) {
        second.push_back(arg);
    }
    // The same HOME as the running host, so both want the same mount folder; the session bus alone
    // differs.
    const auto ran = run(second, test::environmentWithHome(home()));
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 1) << ran.status;
    // Nothing on standard output also means that it never printed its ready line.
    EXPECT_EQ(ran.out, "");

    EXPECT_EQ(::write(fd, "second half\n", 12), 12) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    // Closing the file does not wait for the upload, so the device's copy is compared after an
    // fsync.
    EXPECT_EQ(settled(driveB / "writing.txt"), 0);
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive B" / "writing.txt"), "first half, second half\n");
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS"});
    EXPECT_EQ(bookmarks(), bookmarkURI(mounts() / "My NAS") + "\n");
}

TEST_F(MountTest, DfShowsRoomForACopyWhenTheDeviceTellsNoSpace) {
    manager_.addDomain({"dev-1", "My NAS"});
    // The root of the mount and a folder deep inside it are asked separately, since a tool may
    // query either.
    for (const auto& path : {mounts() / "My NAS", mounts() / "My NAS" / "Drive A" / "docs"}) {
        SCOPED_TRACE(path);
        struct statvfs st {};
        ASSERT_EQ(::statvfs(path.c_str(), &st), 0) << std::strerror(errno);
        // Free bytes are blocks times block size; the product is taken as a double so that a very
        // large figure cannot overflow. At least 1e12 bytes must be shown, or a file manager might
        // refuse a large copy.
        EXPECT_GE(static_cast<double>(st.f_bavail) * st.f_frsize, 1e12);
        // df works out the used space from the total and the free blocks, so the total must not be
        // the smaller one.
        EXPECT_GE(st.f_blocks, st.f_bavail);
        EXPECT_GT(st.f_favail, 1'000'000u);
        // Agrees with the name limit tested further down: 255 bytes are taken, 256 give
        // ENAMETOOLONG.
        EXPECT_EQ(st.f_namemax, 255u);
    }
    const auto df = run({"df", "-P", (mounts() / "My NAS").string()});
    EXPECT_EQ(df.status, 0) << df.out;
}

TEST_F(MountTest, ASignalledFolderIsListedAgain) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto drive = mounts() / "My NAS" / "Drive B";
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\n");
    writeFile(remote() / "dev-1" / "Drive B" / "new.txt", "new\n");
    // The new file was written on the device, behind the mount, so the listing already held is
    // still the answer.
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\n");
    // The identifier is "item:" followed by the path below the device's folder. A nested folder
    // takes the whole path, as in "item:Drive B/tree".
    manager_.signalEnumerator({"dev-1", "My NAS"}, "item:Drive B");
    // Asked once, without polling: after signalEnumerator returns, the next listing must be the
    // new one.
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\nnew.txt\n");
    EXPECT_EQ(run({"cat", (drive / "new.txt").string()}).out, "new\n");
}

// The steps build on each other: copied.bin, empty.txt and the edited readme.txt are used again
// further down, and the last listing accounts for all of them. Steps that later ones need
// therefore use ASSERT.
TEST_F(MountTest, TheShellsToolsWriteBackToTheDevice) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto mount = mounts() / "My NAS";
    const auto driveA = mount / "Drive A";
    const auto remoteA = remote() / "dev-1" / "Drive A";
    // Where the device puts files that are replaced or deleted; the checks below look for the old
    // contents there.
    const auto bin = test::FolderExtension::recycleBin(remote() / "dev-1");
    const auto local = dir_.path() / "local";
    writeFile(local / "copied.bin", big_);

    // cp in: the bytes reach the device and read back through the mount.
    ASSERT_EQ(run({"cp", (local / "copied.bin").string(), driveA.string()}).status, 0);
    EXPECT_EQ(settled(driveA / "copied.bin"), 0);
    EXPECT_TRUE(bytesOf(remoteA / "copied.bin") == big_);
    EXPECT_TRUE(run({"cat", (driveA / "copied.bin").string()}).out == big_);

    // touch makes an empty file, and takes an existing one.
    ASSERT_EQ(run({"touch", (driveA / "empty.txt").string()}).status, 0);
    EXPECT_EQ(settled(driveA / "empty.txt"), 0);
    // An empty file gives "" while a missing one gives no value, so this also proves that the file
    // exists.
    EXPECT_EQ(bytesOf(remoteA / "empty.txt"), "");
    // This sets the times and must leave the contents alone, both here and on the device.
    EXPECT_EQ(run({"touch", (driveA / "docs" / "readme.txt").string()}).status, 0);
    EXPECT_EQ(bytesOf(remoteA / "docs" / "readme.txt"), readme_);

    // Appending keeps what was there.
    ASSERT_EQ(
        shell("printf 'and more.\n' >> \"$1\"", {(driveA / "docs" / "readme.txt").string()}).status,
        0);
    EXPECT_EQ(settled(driveA / "docs" / "readme.txt"), 0);
    EXPECT_EQ(bytesOf(remoteA / "docs" / "readme.txt"), readme_ + "and more.\n");
    EXPECT_EQ(run({"cat", (driveA / "docs" / "readme.txt").string()}).out, readme_ + "and more.\n");

    // An editor's save: a temporary file written, then renamed over the original, which goes
    // to the Recycle Bin.
    {
        // The name starts with a dot, so the ls further down needs -A to show it if it were left
        // over.
        const auto temporary = driveA / "docs" / ".readme.txt.swp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string edited = "Edited.\n";
        EXPECT_EQ(::write(fd, edited.data(), edited.size()), static_cast<ssize_t>(edited.size()));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(::rename(temporary.c_str(), (driveA / "docs" / "readme.txt").c_str()), 0)
            << std::strerror(errno);
        // The rename is answered before the device has it; an fsync waits for it.
        EXPECT_EQ(settled(driveA / "docs" / "readme.txt"), 0);
        EXPECT_EQ(bytesOf(remoteA / "docs" / "readme.txt"), edited);
        EXPECT_FALSE(std::filesystem::exists(remoteA / "docs" / ".readme.txt.swp"));
        // The bin holds the file as it was before the save, with the appended line, and under its
        // own name, not that of the temporary file.
        EXPECT_EQ(bytesOf(bin / "readme.txt"), readme_ + "and more.\n");
        EXPECT_EQ(run({"cat", (driveA / "docs" / "readme.txt").string()}).out, edited);
        EXPECT_EQ(run({"ls", "-A", (driveA / "docs").string()}).out, "readme.txt\n");
    }

    // mv within a drive is a move on the device.
    ASSERT_EQ(run({"mv", (driveA / "empty.txt").string(), (driveA / "docs" / "moved.txt").string()})
                  .status,
              0);
    EXPECT_EQ(settled(driveA / "docs" / "moved.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(remoteA / "empty.txt"));
    EXPECT_EQ(bytesOf(remoteA / "docs" / "moved.txt"), "");

    // mv across drives gets EXDEV and copies.
    errno = 0;
    // Called directly because mv hides this error: on EXDEV it falls back to copying the file and
    // deleting the source.
    EXPECT_EQ(::rename((driveA / "copied.bin").c_str(), (mount / "Drive B" / "copied.bin").c_str()),
              -1);
    EXPECT_EQ(errno, EXDEV);
    ASSERT_EQ(run({"mv", (driveA / "copied.bin").string(), (mount / "Drive B").string()}).status,
              0);
    EXPECT_EQ(settled(mount / "Drive B" / "copied.bin"), 0);
    EXPECT_TRUE(bytesOf(remote() / "dev-1" / "Drive B" / "copied.bin") == big_);
    // mv's removal of the source may be journalled behind the copy: the device has it soon.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(remoteA / "copied.bin"); }));

    // mkdir, rm, rm -r.
    ASSERT_EQ(::mkdir((driveA / "made").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_directory(remoteA / "made"); }));
    writeFile(local / "note.txt", "note\n");
    ASSERT_EQ(run({"cp", (local / "note.txt").string(), (driveA / "made").string()}).status, 0);
    EXPECT_EQ(settled(driveA / "made" / "note.txt"), 0);
    EXPECT_EQ(bytesOf(remoteA / "made" / "note.txt"), "note\n");
    ASSERT_EQ(run({"rm", (driveA / "big.bin").string()}).status, 0);
    // Compared with the full contents, so a half-written file in the bin does not count. Once it
    // is there, the original must be gone, and the next check needs no wait.
    EXPECT_TRUE(eventually([&] { return bytesOf(bin / "big.bin") == big_; }));
    EXPECT_FALSE(std::filesystem::exists(remoteA / "big.bin"));
    ASSERT_EQ(run({"rm", "-r", (driveA / "made").string()}).status, 0);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(remoteA / "made"); }));
    // What is left of Drive A: copied.bin went to Drive B, empty.txt into docs, big.bin to the
    // bin, and made was deleted.
    EXPECT_EQ(run({"ls", driveA.string()}).out, "docs\nhang-forever.bin\n");
}

TEST_F(MountTest, AnswersTheErrorsOfNamesAndFolders) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto mount = mounts() / "My NAS";
    const auto driveA = mount / "Drive A";
    // An empty folder that several cases below try to rename or unlink. Each of those must fail,
    // or the cases after it would find no "other".
    ASSERT_EQ(::mkdir((driveA / "other").c_str(), 0755), 0) << std::strerror(errno);
    const std::string tooLong(256, 'n');
    // open(O_CREAT)'s answer as the other calls give theirs: -1 with errno, else 0.
    const auto created = [](const std::filesystem::path& path) {
        // O_EXCL makes an existing file an error, so a success means that this call made the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            return -1;
        }
        return ::close(fd);
    };
    // The call is stored, not made, so that the loop can clear errno right before it. The lambdas
    // capture local paths by reference and must not outlive the test body.
    struct Case {
        const char* what;
        std::function<int()> call;
        int errnoValue;
    };
    // What is moved decides the error for a rename onto a folder: a folder onto one with files
    // gives ENOTEMPTY, a file onto a folder EISDIR, even when that folder is empty.
    const std::vector<Case> cases = {
        {"rmdir of a folder with files", [&] { return ::rmdir((driveA / "docs").c_str()); },
         ENOTEMPTY},
        {"rename onto a folder with files",
         [&] { return ::rename((driveA / "other").c_str(), (driveA / "docs").c_str()); },
         ENOTEMPTY},
        {"rename onto a folder from a file",
         [&] { return ::rename((driveA / "big.bin").c_str(), (driveA / "other").c_str()); },
         EISDIR},
        {"rename across drives",
         [&] { return ::rename((driveA / "other").c_str(), (mount / "Drive B" / "x").c_str()); },
         EXDEV},
        {"rmdir of a file", [&] { return ::rmdir((driveA / "big.bin").c_str()); }, ENOTDIR},
        {"unlink of a folder", [&] { return ::unlink((driveA / "other").c_str()); }, EISDIR},
        {"unlink of nothing", [&] { return ::unlink((driveA / "missing").c_str()); }, ENOENT},
        {"mkdir of a name in use", [&] { return ::mkdir((driveA / "docs").c_str(), 0755); },
         EEXIST},
        {"mkdir beside the drives", [&] { return ::mkdir((mount / "new").c_str(), 0755); }, EACCES},
        // Names the device cannot hold: bytes that are not UTF-8, more than 255 bytes.
        {"create of a name that is not UTF-8", [&] { return created(driveA / "report\xff.txt"); },
         EILSEQ},
        {"mkdir of a name that is not UTF-8",
         [&] { return ::mkdir((driveA / "bad\xc3").c_str(), 0755); }, EILSEQ},
        {"rename to a name that is not UTF-8",
         [&] { return ::rename((driveA / "other").c_str(), (driveA / "\xe9t\xe9").c_str()); },
         EILSEQ},
        {"create of a name of 256 bytes", [&] { return created(driveA / tooLong); }, ENAMETOOLONG},
        {"mkdir of a name of 256 bytes", [&] { return ::mkdir((driveA / tooLong).c_str(), 0755); },
         ENAMETOOLONG},
        {"rename to a name of 256 bytes",
         [&] { return ::rename((driveA / "other").c_str(), (driveA / tooLong).c_str()); },
         ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        // Must follow the call directly: another system call in between could change errno.
        EXPECT_EQ(errno, c.errnoValue) << c.what << ": " << std::strerror(errno);
    }
    // Nothing of it changed the device, and the mount goes on serving.
    EXPECT_EQ(run({"ls", "-A", driveA.string()}).out, "big.bin\ndocs\nhang-forever.bin\nother\n");
    // Read from the device's folder, not through the mount, so a change that the mount merely
    // fails to show would be found too.
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive A" / "docs" / "readme.txt"), readme_);
    EXPECT_TRUE(std::filesystem::is_directory(remote() / "dev-1" / "Drive A" / "other"));
    EXPECT_TRUE(std::filesystem::exists(remote() / "dev-1" / "Drive A" / "big.bin"));
    // The longest name a file may have is taken.
    const std::string longest(255, 'n');
    // One byte less than the name refused above, which pins the limit from both sides.
    ASSERT_EQ(created(driveA / longest), 0) << std::strerror(errno);
    EXPECT_EQ(settled(driveA / longest), 0);
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive A" / longest), "");
    // An empty folder is removed.
    EXPECT_EQ(::rmdir((driveA / "other").c_str()), 0) << std::strerror(errno);
    // Not polled: the folder must be gone from the device when rmdir returns.
    EXPECT_FALSE(std::filesystem::exists(remote() / "dev-1" / "Drive A" / "other"));
}

// The kernel leaves clearing set-user-ID and set-group-ID bits on a chown or a write to the
// mount: a mode set through it never keeps them, and a chown or write leaves the rest as set.
TEST_F(MountTest, AModeSetThroughTheMountKeepsNoSetIDBits) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto file = mounts() / "My NAS" / "Drive A" / "tool.sh";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // 06755 is set-user-ID (04000) and set-group-ID (02000) on top of 0755. The call has to
    // succeed with the two bits dropped, not fail.
    ASSERT_EQ(::fchmod(fd, 06755), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The mask 07777 takes in the set-ID and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Changing the owner to oneself needs no privilege, yet it is a chown, one of the two
    // operations after which the mode must be unchanged.
    ASSERT_EQ(::fchown(fd, ::geteuid(), ::getegid()), 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    EXPECT_EQ(::close(fd), 0);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(settled(file), 0);
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive A" / "tool.sh"), "#!/bin/sh\n");
}

TEST_F(MountTest, RsyncCopiesATreeIntoTheMount) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto tree = dir_.path() / "tree";
    const auto files = writeTree(tree);
    const auto target = mounts() / "My NAS" / "Drive B";
    // The source has no trailing slash, so rsync creates the folder "tree" in the target and does
    // not spill its contents there.
    const auto ran = run({"rsync", "-a", tree.string(), target.string()});
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (const auto& [name, bytes] : files) {
        // rsync renames each file into place, and the fsync under the final name waits until the
        // device has it.
        EXPECT_EQ(settled(target / "tree" / name), 0) << name;
        EXPECT_TRUE(bytesOf(remote() / "dev-1" / "Drive B" / "tree" / name) == bytes) << name;
    }
    EXPECT_TRUE(
        std::filesystem::is_directory(remote() / "dev-1" / "Drive B" / "tree" / "sub" / "empty"));
    // No temporary file of rsync's is left behind.
    EXPECT_EQ(run({"ls", "-A", (remote() / "dev-1" / "Drive B" / "tree" / "sub").string()}).out,
              "b.txt\ndeeper\nempty\n");
}

// rsync skips a file whose size and modification time match the source. The mount must therefore
// go on showing the times rsync set, even though the device dates its copies itself.
TEST_F(MountTest, RsyncRunAgainWithNothingChangedTransfersNothing) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto tree = dir_.path() / "tree";
    for (int i = 0; i < 20; ++i) {
        // Even numbers go to the top folder and odd ones to sub, so f0.txt lies at the top and
        // f19.txt in sub. Both places are checked by name below.
        writeFile(tree / (i % 2 ? "sub" : "") / ("f" + std::to_string(i) + ".txt"),
                  "file " + std::to_string(i) + "\n");
    }
    // Dated long before the device dates its copies.
    ASSERT_EQ(run({"find", tree.string(), "-exec", "touch", "-d", "2020-01-02 03:04:05", "{}", "+"})
                  .status,
              0);
    const auto target = mounts() / "My NAS" / "Drive B";
    // With -i each change is a line: a file sent reads like ">f+++++++++ tree/f0.txt", a folder
    // made like "cd+++++++++ tree/".
    const auto first = run({"rsync", "-a", "-i", tree.string(), target.string()});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find(">f"), std::string::npos) << first.out;
    // The files are on the device, with the device's own dates.
    EXPECT_EQ(settled(target / "tree" / "sub" / "f19.txt"), 0);
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive B" / "tree" / "sub" / "f19.txt"), "file 19\n");

    // The modes rsync set show, though the device keeps none.
    struct stat source {
    }, shown{};
    ASSERT_EQ(::stat((tree / "f0.txt").c_str(), &source), 0);
    ASSERT_EQ(::stat((target / "tree" / "f0.txt").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_mode & 0777, source.st_mode & 0777);

    // Itemized, a file sent again shows as ">f...", one whose time or mode is set again as
    // ".f...": none is.
    const auto again = run({"rsync", "-a", "-i", tree.string(), target.string()});
    EXPECT_EQ(again.status, 0) << again.out;
    std::istringstream itemized(again.out);
    bool fileItemized = false;
    for (std::string line; std::getline(itemized, line);) {
        // The second character is the kind of entry. Lines for folders, with a "d" there, are
        // allowed; a single "f" fails the test.
        fileItemized = fileItemized || (line.size() > 1 && line[1] == 'f');
    }
    EXPECT_FALSE(fileItemized)
        << again.out << "\n"
        << run({"ls", "-l", "--time-style=full-iso", (target / "tree").string()}).out;
    // A file sent again would have replaced the device's copy and put the old one into the bin.
    // The bin may be missing altogether, and is_empty throws for a missing path, so exists is
    // asked first.
    EXPECT_FALSE(std::filesystem::exists(test::FolderExtension::recycleBin(remote() / "dev-1")) &&
                 !std::filesystem::is_empty(test::FolderExtension::recycleBin(remote() / "dev-1")));

    // A file changed on the device shows the device's date again, and is sent again.
    writeFile(remote() / "dev-1" / "Drive B" / "tree" / "f0.txt", "changed\n");
    // Without the signal the mount would go on showing the old listing, and rsync would see
    // nothing to do.
    manager_.signalEnumerator({"dev-1", "My NAS"}, "item:Drive B/tree");
    // The sizes differ as well: "changed\n" has 8 bytes and the source's "file 0\n" has 7.
    const auto changed = run({"rsync", "-a", "-i", tree.string(), target.string()});
    EXPECT_EQ(changed.status, 0) << changed.out;
    EXPECT_NE(changed.out.find(">f"), std::string::npos) << changed.out;
    EXPECT_EQ(settled(target / "tree" / "f0.txt"), 0);
    EXPECT_EQ(bytesOf(remote() / "dev-1" / "Drive B" / "tree" / "f0.txt"), "file 0\n");
}

// git is a demanding user of a file system: it writes lock files, renames them into place and
// reads its objects back, so a lost or torn write shows up in fsck.
TEST_F(MountTest, GitCommitsIntoTheMountAndItsRepositoryChecksWhole) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto repository = mounts() / "My NAS" / "Drive B" / "repo";
    ASSERT_EQ(::mkdir(repository.c_str(), 0755), 0) << std::strerror(errno);
    // Identity and branch name are given on the command line, so the commits do not depend on the
    // machine having a git configuration.
    const std::vector<std::string> git = {"git",
                                          "-C",
                                          repository.string(),
                                          "-c",
                                          "user.name=Tester",
                                          "-c",
                                          "user.email=tester@localhost",
                                          "-c",
                                          "init.defaultBranch=main"};
    const auto gitRun = [&](std::vector<std::string> args) {
        auto argv = git;
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    ASSERT_EQ(gitRun({"init", "-q"}).status, 0);
    // The same ten files are rewritten with the round's number in them, so each commit has
    // changes; with none, git commit would exit with an error.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 10; ++i) {
            writeFile(repository / ("f" + std::to_string(i) + ".txt"),
                      "round " + std::to_string(round) + " file " + std::to_string(i) + "\n");
        }
        EXPECT_EQ(gitRun({"add", "-A"}).status, 0);
        EXPECT_EQ(gitRun({"commit", "-q", "-m", "round " + std::to_string(round)}).status, 0);
        // Run after each round, so a damaged object is found in the round that wrote it.
        const auto fsck = gitRun({"fsck", "--full"});
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
    EXPECT_EQ(gitRun({"rev-list", "--count", "HEAD"}).out, "3\n");
}

TEST_F(MountTest, AWriteNotYetSentWhenTheDaemonDiesIsSentAfterTheRestart) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto device = remote() / "dev-1";
    const auto driveB = mounts() / "My NAS" / "Drive B";
    // While this file exists the device holds uploads back. It is made after the domain is added
    // and before the copy.
    writeFile(test::FolderExtension::holdFile(device), "");
    writeFile(dir_.path() / "local" / "kept.txt", "kept across a crash\n");

    // cp must succeed although the upload is stuck: closing the file does not wait for the device.
    ASSERT_EQ(run({"cp", (dir_.path() / "local" / "kept.txt").string(), driveB.string()}).status,
              0);
    // Waits until the device names the file as held, so the kill below surely falls in the middle
    // of the upload. Until the record exists, value_or gives "" and the wait goes on.
    ASSERT_TRUE(eventually([&] {
        return bytesOf(test::FolderExtension::heldFile(device)).value_or("") == "kept.txt\n";
    }));
    // Held on its way: an fsync gives up at the time-out, and the mount goes on serving.
    EXPECT_EQ(settled(driveB / "kept.txt"), EIO);
    // The device does not have the file yet, so these bytes come from what the daemon keeps
    // locally.
    EXPECT_EQ(run({"cat", (driveB / "kept.txt").string()}).out, "kept across a crash\n");
    EXPECT_FALSE(std::filesystem::exists(device / "Drive B" / "kept.txt"));

    host_.stop(SIGKILL);
    // Lifted while no daemon runs; otherwise the upload tried after the restart would be held
    // again.
    std::filesystem::remove(test::FolderExtension::holdFile(device));
    host_.start(home(), hostArguments());
    // The host may say it is ready before the leftover upload is done, so the device is polled.
    EXPECT_TRUE(eventually([&] {
        return bytesOf(device / "Drive B" / "kept.txt") == std::string("kept across a crash\n");
    }));
    manager_.signalEnumerator({"dev-1", "My NAS"}, "item:Drive B");
    EXPECT_EQ(run({"cat", (driveB / "kept.txt").string()}).out, "kept across a crash\n");
}

// rsync writes each file under a temporary name and renames it: with the device holding every
// upload, rsync still ends at once, and the files reach the device under their own names after
// the daemon is killed and started again.
TEST_F(MountTest, RsyncEndsWhileTheDeviceHoldsItsFilesAndTheyArriveAfterACrash) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto device = remote() / "dev-1";
    // In place before rsync starts, so the renames from temporary to final names happen while
    // uploads are held.
    writeFile(test::FolderExtension::holdFile(device), "");
    const auto tree = dir_.path() / "tree";
    const auto files = writeTree(tree);
    const auto target = mounts() / "My NAS" / "Drive B";
    const auto ran = run({"rsync", "-a", tree.string(), target.string()});
    EXPECT_EQ(ran.status, 0) << ran.out;
    // The mount already shows the final names, though the uploads are still held.
    EXPECT_EQ(run({"ls", "-A", (target / "tree" / "sub").string()}).out, "b.txt\ndeeper\nempty\n");
    // Proves that an upload really was caught. An fsync is no use here, as it would end in the
    // time-out.
    EXPECT_TRUE(bytesOf(test::FolderExtension::heldFile(device)).has_value());

    host_.stop(SIGKILL);
    std::filesystem::remove(test::FolderExtension::holdFile(device));
    host_.start(home(), hostArguments());
    const auto onDevice = device / "Drive B" / "tree";
    for (const auto& file : files) {
        EXPECT_TRUE(eventually([&] { return bytesOf(onDevice / file.first) == file.second; }))
            << file.first;
    }
    // Checked once, after the files have arrived.
    EXPECT_TRUE(std::filesystem::is_directory(onDevice / "sub" / "empty"));
    // No temporary file of rsync's reached the device.
    EXPECT_TRUE(eventually([&] {
        return run({"ls", "-A", onDevice.string()}).out == "a.txt\nsub\n" &&
               run({"ls", "-A", (onDevice / "sub").string()}).out == "b.txt\ndeeper\nempty\n" &&
               run({"ls", "-A", (onDevice / "sub" / "deeper").string()}).out == "c.bin\n";
    }));
}

TEST_F(MountTest, StoppingTheDaemonCommitsTheFilesStillOpenForWriting) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto docs = mounts() / "My NAS" / "Drive A" / "docs";
    const auto onDevice = remote() / "dev-1" / "Drive A" / "docs";
    // A file made and one of the device's replaced, both still open when the daemon stops.
    const int made = ::open((docs / "made.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(made, 0) << std::strerror(errno);
    // Opening with O_TRUNC empties the file in the mount first; the device's old readme.txt must
    // end up replaced by the new bytes.
    const int replaced = ::open((docs / "readme.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(replaced, 0) << std::strerror(errno);
    EXPECT_EQ(::write(made, "made, never closed\n", 19), 19);
    EXPECT_EQ(::write(replaced, "replaced\n", 9), 9);
    // No close has reached the daemon, so it has to finish both files itself on SIGTERM. SIGKILL
    // would leave it no chance to do that.
    host_.stop(SIGTERM);
    ::close(made);
    ::close(replaced);
    // The second run sends whatever the first one had kept but not yet uploaded, hence the polling
    // below.
    host_.start(home(), hostArguments());
    EXPECT_TRUE(eventually([&] {
        return bytesOf(onDevice / "made.txt") == std::string("made, never closed\n") &&
               bytesOf(onDevice / "readme.txt") == std::string("replaced\n");
    })) << bytesOf(onDevice / "readme.txt").value_or("(none)");
}

TEST_F(MountTest, AnExpiredWorkingSetListsEveryKnownFolderAgain) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto docs = mounts() / "My NAS" / "Drive A" / "docs";
    // Listing the folder once is what makes it known, and it fills the listing that must later be
    // replaced.
    EXPECT_EQ(run({"ls", docs.string()}).out, "readme.txt\n");
    writeFile(remote() / "dev-1" / "Drive A" / "docs" / "later.txt", "later\n");
    // The folder extension answers every change request with an expired anchor.
    manager_.signalEnumerator({"dev-1", "My NAS"},
                              std::string(fileprovider::workingSetItemIdentifier));
    // Polled, unlike after a signal for a single folder: here the known folders are listed again
    // in the course of the wait. ls sorts by name, so later.txt comes first.
    EXPECT_TRUE(eventually([&] {
        return run({"ls", docs.string()}).out == "later.txt\nreadme.txt\n";
    })) << run({"ls", docs.string()}).out;
}

// A plain TEST, because the fixture would start a host.
TEST(MountWithoutHost, TheManagerAnswersServerUnreachable) {
    // No host owns the name while this runs: the fixture's hosts are stopped by now, and no
    // other test starts one.
    fileprovider::DBusFileProviderManager manager;
    // The manager is built outside the try block: constructing it without a host must not throw,
    // and the error comes with the first request.
    try {
        manager.getDomains();
        ADD_FAILURE() << "listing domains without a host succeeded";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::serverUnreachable());
    }
}

}  // namespace
}  // namespace tarnwick::brastel
