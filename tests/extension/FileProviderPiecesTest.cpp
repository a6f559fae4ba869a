// The shared file-provider pieces: the progress's counts and cancellation, the containers'
// identifiers, and each domain's private temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Paths.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Progress.h"
#include "tests/support/MemoryFileProviderManager.h"

namespace tarnwick::fileprovider {
namespace {

namespace fs = std::filesystem;

TEST(Progress, CancellationRunsTheHandlerOnceAndLateHandlersAtOnce) {
    auto progress = Progress::withTotalUnitCount(100);
    int runs = 0;
    progress->setCancellationHandler([&] { ++runs; });
    progress->cancel();
    // The second cancel must not run the handler again, so runs stays at 1.
    progress->cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(progress->isCancelled());
    // The handler is set after the cancellation and runs inside the setter: 1 + 10 = 11. Without
    // that, a cancel that comes before the work has set its handler would be lost.
    progress->setCancellationHandler([&] { runs += 10; });
    EXPECT_EQ(runs, 11);

    // The counts still work on a cancelled progress: 5 of 10 is not finished, 10 of 10 is.
    progress->setTotalUnitCount(10);
    progress->setCompletedUnitCount(5);
    EXPECT_FALSE(progress->isFinished());
    progress->setCompletedUnitCount(10);
    EXPECT_TRUE(progress->isFinished());
}

TEST(Domain, ContainerIdentifiersAreNoUUIDs) {
    for (auto id :
         {rootContainerItemIdentifier, workingSetItemIdentifier, trashContainerItemIdentifier}) {
        EXPECT_TRUE(isContainerIdentifier(id));
        // A UUID has no angle bracket, so a container's identifier cannot equal one minted for a
        // file.
        EXPECT_NE(id.find('<'), std::string_view::npos);
    }
    EXPECT_FALSE(isContainerIdentifier("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
    // The versions of items join their parts with a bar, so a component without one cannot equal a
    // real version.
    EXPECT_EQ(beforeFirstSyncComponent.find('|'), std::string_view::npos);
}

TEST(DomainTemporaryDirectory, PrivatePerDomainAndRefusesNamesThatAreNoFileName) {
    const auto a = domainTemporaryDirectory({"A-1", "Home"});
    const auto b = domainTemporaryDirectory({"B-2", "Office"});
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path().parent_path(), platform::privateTempDir());
    struct stat info {};
    // lstat does not follow a link, so a link put in the folder's place would be seen as itself.
    // The assertion stops the test before unfilled data is read.
    ASSERT_EQ(::lstat(a.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(domainTemporaryDirectory({"A-1", "Home"}), a);

    // The string with the zero byte is built with its length 3; from the literal alone it would
    // end at "a" and be a valid name.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        // Caught by hand because the error inside the exception is compared too, which
        // EXPECT_THROW cannot do.
        try {
            domainTemporaryDirectory({bad, "x"});
            ADD_FAILURE() << "accepted";
        } catch (const FileProviderException& e) {
            EXPECT_EQ(e.error(), FileProviderError::noSuchItem());
        }
    }

    // A folder of another mode in its place is refused, never used.
    fs::permissions(a, fs::perms::group_read | fs::perms::owner_all);
    // The folder still has the right owner; mode 0740 in place of 0700, one read bit for the
    // group, is enough for the refusal.
    EXPECT_THROW(domainTemporaryDirectory({"A-1", "Home"}), platform::UnsafeFolderError);
}

TEST(MemoryFileProviderManager, DomainsSignalsAndFailures) {
    test::MemoryFileProviderManager manager;
    manager.addDomain({"A", "Home"});
    manager.addDomain({"B", "Office"});
    manager.addDomain({"A", "Home 2"});
    // Domains are matched by identifier: adding A again drops the first entry and appends the new
    // one, so B now stands before A.
    EXPECT_EQ(manager.getDomains(), (std::vector<Domain>{{"B", "Office"}, {"A", "Home 2"}}));
    manager.removeDomain({"B", "B"});
    manager.signalEnumerator({"A", "A"}, std::string(workingSetItemIdentifier));
    EXPECT_EQ(manager.signals().size(), 1u);
    manager.failWith(FileProviderError::serverUnreachable());
    EXPECT_THROW(manager.getDomains(), FileProviderException);
    manager.failTemporaryDirectory(true);
    EXPECT_THROW(manager.temporaryDirectory({"A", "A"}), FileProviderException);
}

}  // namespace
}  // namespace tarnwick::fileprovider
