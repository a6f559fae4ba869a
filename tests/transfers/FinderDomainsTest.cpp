// The file-manager domain functions over a manager held in memory: the domain each call builds,
// the failures passed on or dropped, and the containers a change signal names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>

#include "app/transfers/FinderDomains.h"
#include "platform/Log.h"
#include "platform/fileprovider/FileProviderError.h"
#include "tests/support/MemoryFileProviderManager.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::app {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using Signal = test::MemoryFileProviderManager::Signal;

// Removes fail for the domains named, once each or always.
class FlakyRemovals : public test::MemoryFileProviderManager {
public:
    // An attempt is counted first and may then be refused. The base manager is reached only when
    // no failure is due, so a refused removal leaves the domain in the list.
    void removeDomain(const Domain& domain) override {
        ++removals_[domain.identifier];
        // An entry that has been used up stays in the map at 0 and counts the same as no entry.
        if (auto it = failures_.find(domain.identifier); it != failures_.end() && it->second != 0) {
            // Only a positive count is used up: 1 fails once and then lets removals through, while
            // -1 never changes and so keeps failing.
            if (it->second > 0) {
                --it->second;
            }
            throw fileprovider::FileProviderException(FileProviderError::serverUnreachable());
        }
        MemoryFileProviderManager::removeDomain(domain);
    }
    std::map<std::string, int> failures_;  // below 0: always
    // Attempts per domain, refused ones included. A domain nobody tried to remove has no entry, so
    // comparing the whole map also proves which ones were left alone.
    std::map<std::string, int> removals_;
};

// The order of the members matters: the store needs the directory's path, and the domains hold a
// plain pointer to the store. Destruction runs in reverse, so the domains go before the store and
// the directory goes last.
struct Rig {
    test::TempDir dir{"finder-domains"};
    kit::FPItemIDStore ids{dir.path() / "item-ids.json"};
    std::shared_ptr<FlakyRemovals> manager = std::make_shared<FlakyRemovals>();
    MountServiceFinderDomains domains{{.manager = manager, .itemIDs = &ids}};
};

TEST(FinderDomains, MountAddsTheDeviceAsSavedAndRemoveAddressesItByID) {
    Rig rig;
    rig.domains.mount({"DEV-1", "", "https://nas", "alice", false});
    rig.domains.mount({"DEV-2", "Office", "https://office", "bob", false});
    EXPECT_EQ(rig.manager->getDomains(), (std::vector<Domain>{{"DEV-1", ""}, {"DEV-2", "Office"}}));
    EXPECT_TRUE(rig.domains.isMounted("DEV-2"));
    // Identifiers are matched with their case.
    EXPECT_FALSE(rig.domains.isMounted("dev-2"));
    EXPECT_EQ(rig.domains.mountedServerIDs(), (std::set<std::string>{"DEV-1", "DEV-2"}));

    rig.domains.remove("DEV-2");
    EXPECT_EQ(rig.domains.mountedServerIDs(), std::set<std::string>{"DEV-1"});
}

TEST(FinderDomains, TheServicesFailuresArePassedOnOrDropped) {
    struct Case {
        FileProviderError error;
        std::string description;
    };
    const std::vector<Case> cases{
        {FileProviderError::serverUnreachable(), "The mount service is not available."},
        {FileProviderError::noSuchItem(), "The mount service has no domain for this device."},
        {FileProviderError::posix(EACCES), std::strerror(EACCES)},
    };
    // A new rig for each case, so the failure set in one cannot reach the next.
    for (const auto& c : cases) {
        Rig rig;
        rig.manager->failWith(c.error);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] {
                     rig.domains.mount({"DEV-1", "NAS", "https://nas", "alice", false});
                 },
                 [&] { rig.domains.remove("DEV-1"); }}) {
            try {
                call();
                // Reached only when nothing was thrown. It records the failure without leaving the
                // test, so the other call and the remaining cases still run.
                ADD_FAILURE() << "a failing call succeeded: " << c.error.describe();
            } catch (const DomainError& e) {
                EXPECT_EQ(e.domain(), c.error.domain);
                EXPECT_EQ(e.code(), c.error.code);
                EXPECT_EQ(e.what(), c.description);
            }
        }
        // A list that cannot be read: nothing is mounted, nothing is removed, nothing thrown.
        EXPECT_FALSE(rig.domains.isMounted("DEV-1"));
        EXPECT_TRUE(rig.domains.mountedServerIDs().empty());
        // The remove call above may have counted an attempt, which would hide whether reconcile
        // made one.
        rig.manager->removals_.clear();
        rig.domains.reconcile({});
        EXPECT_TRUE(rig.manager->removals_.empty());
    }
}

TEST(FinderDomains, ReconcileRemovesTheUnsavedTryingAFailedRemovalOnceMore) {
    Rig rig;
    for (const auto* id : {"A", "B", "C", "D"}) {
        rig.manager->addDomain({id, std::string("name of ") + id});
    }
    rig.manager->failures_ = {{"B", 1}, {"C", -1}};
    // A goes at the first try. B is refused once and goes at the second. C is refused twice and
    // stays, with no third try. D is saved, so it is never tried and has no entry in the counts.
    rig.domains.reconcile({"D"});
    EXPECT_EQ(rig.manager->removals_, (std::map<std::string, int>{{"A", 1}, {"B", 2}, {"C", 2}}));
    EXPECT_EQ(rig.manager->getDomains(),
              (std::vector<Domain>{{"C", "name of C"}, {"D", "name of D"}}));

    // With nothing saved, D is now removed as well. C's count is still -1, so C outlasts this pass
    // too.
    rig.domains.reconcile({});
    EXPECT_TRUE(rig.domains.mountedServerIDs().contains("C"));
    EXPECT_FALSE(rig.domains.mountedServerIDs().contains("D"));
}

TEST(FinderDomains, SignalPathIsNormalised) {
    // A missing leading slash is added and a single trailing one is dropped, so "/a//" keeps one
    // of its two. The root stays "/" and is also what an empty path becomes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "/"},
        {"/", "/"},
        {"/Photos/", "/Photos"},
        {"Photos", "/Photos"},
        {"Photos/", "/Photos"},
        {"/a/b", "/a/b"},
        {"//", "/"},
        {"/a//", "/a/"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(MountServiceFinderDomains::signalPath(in), out) << in;
    }
}

TEST(FinderDomains, ASignalNamesTheFoldersIdentifierThenTheWorkingSet) {
    Rig rig;
    rig.domains.mount({"DEV-1", "NAS", "https://nas", "alice", false});
    // Only these two folders of d1 get a record. The cases below that name another folder, another
    // drive or no drive fall back to the root container.
    const auto photos = rig.ids.identifier("DEV-1", "d1", "Media", "/Photos");
    const auto root = rig.ids.identifier("DEV-1", "d1", "Media", "/");
    const std::string rootContainer(fileprovider::rootContainerItemIdentifier);
    const std::string workingSet(fileprovider::workingSetItemIdentifier);
    struct Case {
        std::optional<std::string> driveID;
        std::optional<std::string> path;
        std::string container;
        std::string logged;
    };
    // An empty path is the drive's root and has its own identifier, while an absent path means the
    // root container and is logged as "-". The log shows the path as the caller gave it: "Photos/"
    // finds the record of "/Photos" but is logged unchanged.
    const std::vector<Case> cases{
        {"d1", "Photos/", photos, "signalled " + photos + " (path: Photos/)"},
        {"d1", "", root, "signalled " + root + " (path: )"},
        {"d1", "/Unknown", rootContainer, "signalled " + rootContainer + " (path: /Unknown)"},
        {"d2", "/Photos", rootContainer, "signalled " + rootContainer + " (path: /Photos)"},
        {std::nullopt, "/Photos", rootContainer, "signalled " + rootContainer + " (path: /Photos)"},
        {"d1", std::nullopt, rootContainer, "signalled " + rootContainer + " (path: -)"},
    };
    for (const auto& c : cases) {
        // A capture for each case, so a line logged by an earlier one cannot satisfy the check.
        platform::LogCapture log;
        // The rig is shared by all cases and its signals pile up, so each case looks only at the
        // two added after this count.
        const auto before = rig.manager->signals().size();
        rig.domains.signalChange("DEV-1", c.driveID, c.path);
        rig.domains.waitForSignals();
        const auto sent = rig.manager->signals();
        // An assertion that ends the test, since the lines below index into the list.
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_EQ(sent[before], (Signal{"DEV-1", c.container}));
        EXPECT_EQ(sent[before + 1], (Signal{"DEV-1", workingSet}));
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
}

TEST(FinderDomains, AFailedSignalIsLoggedAndTheWorkingSetIsStillSignalled) {
    Rig rig;
    rig.domains.mount({"DEV-1", "NAS", "https://nas", "alice", false});
    platform::LogCapture log;
    // Set only after the mount, which would otherwise throw.
    rig.manager->failWith(FileProviderError::serverUnreachable());
    rig.domains.signalChange("DEV-1", std::nullopt, std::nullopt);
    rig.domains.waitForSignals();
    EXPECT_TRUE(
        log.contains("signal <root-container> (path: -) failed: The mount service is not "
                     "available."));
    rig.manager->failWith(std::nullopt);
    rig.domains.signalChange("DEV-1", std::nullopt, std::nullopt);
    rig.domains.waitForSignals();
    // The total over both calls: the pair sent by the second one, so the failed call left no
    // signal recorded.
    EXPECT_EQ(rig.manager->signals().size(), 2u);
}

// Signals hold the thread that sends them until the test lets them through.
class HeldSignals : public test::MemoryFileProviderManager {
public:
    void signalEnumerator(const Domain& domain,
                          const fileprovider::ItemIdentifier& container) override {
        {
            // The lock covers only the gate and is released before the base manager is called.
            std::unique_lock lock(mutex_);
            ++entered_;
            // The test waiting for entered_ and the sender waiting for open_ share one condition
            // variable, so everyone is woken and checks their own condition.
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        MemoryFileProviderManager::signalEnumerator(domain, container);
    }
    // The count never goes down, so this returns at once if a signal has already arrived. There is
    // no time limit: call it only after a change that will be signalled.
    void waitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ > 0; });
    }
    // The gate never closes again, so later signals pass without waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The caller only queues a change: the folder's identifier is read when the signal is sent, so a
// record brastel wrote after the call is the one named.
TEST(FinderDomains, TheFoldersIdentifierIsLookedUpWhenTheSignalIsSent) {
    test::TempDir dir{"finder-domains"};
    kit::FPItemIDStore ids{dir.path() / "item-ids.json"};
    auto manager = std::make_shared<HeldSignals>();
    MountServiceFinderDomains domains{{.manager = manager, .itemIDs = &ids}};
    domains.mount({"DEV-1", "NAS", "https://nas", "alice", false});
    // This change serves only to occupy the sending thread.
    domains.signalChange("DEV-1", std::nullopt, std::nullopt);
    // Without this wait the sender might not be held yet when the next change is queued.
    manager->waitEntered();
    // No record for /Photos exists yet, so an identifier looked up now would be the root
    // container's.
    domains.signalChange("DEV-1", "d1", "/Photos");
    // A second store on the same file, so the record can reach the first one only through that
    // file.
    kit::FPItemIDStore brastel{dir.path() / "item-ids.json"};
    const auto photos = brastel.identifier("DEV-1", "d1", "Media", "/Photos");
    // Must come before waitForSignals, which would otherwise wait for a sender that is still held.
    manager->open();
    domains.waitForSignals();
    const auto sent = manager->signals();
    ASSERT_EQ(sent.size(), 4u);
    // Entries 0 and 1 are the first change's pair, so 2 is the folder of the second change and 3
    // its working set.
    EXPECT_EQ(sent[2], (Signal{"DEV-1", photos}));
}

// A device whose mount is not there gets no signal.
TEST(FinderDomains, ADeviceNotMountedIsNotSignalled) {
    Rig rig;
    // The folder has a record, so a missing one cannot be why DEV-2 gets no signal.
    rig.ids.identifier("DEV-2", "d1", "Media", "/Photos");
    rig.domains.mount({"DEV-1", "NAS", "https://nas", "alice", false});
    platform::LogCapture log;
    rig.domains.signalChange("DEV-2", "d1", "/Photos");
    // A change for a mounted device, queued behind the skipped one, shows that the queue carries
    // on.
    rig.domains.signalChange("DEV-1", std::nullopt, std::nullopt);
    rig.domains.waitForSignals();
    const auto sent = rig.manager->signals();
    // One pair, for DEV-1. Had DEV-2 been signalled too, there would be four.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].domainIdentifier, "DEV-1");
    EXPECT_TRUE(log.contains("not signalled: DEV-2 is not mounted"));
}

}  // namespace
}  // namespace tarnwick::app
