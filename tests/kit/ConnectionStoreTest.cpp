// The connection store over an in-memory keychain and over the real Secret Service of the test
// session, with the user defaults in a scratch file.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "kit/ConnectionStore.h"
#include "kit/UnifiDriveError.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/SecretServiceKeychain.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::kit {
namespace {

using platform::MemoryKeychain;

// The item names come from the store's own constants, so the tests plant and read exactly the
// items the store uses. The servers item holds a JSON array of devices; the legacy item holds one
// JSON object, which the store's constructor converts.
const std::string kService(ConnectionStore::service);
const std::string kServers(ConnectionStore::serversAccount);
const std::string kLegacy(ConnectionStore::legacyAccount);

enum class Backend { memory, secretService };

// Each test here runs once per keychain. Stores from makeStore() share the fixture's keychain and
// defaults, so making a second one stands for another process or a later start.
class ConnectionStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::secretService) {
            // Without the session's bus there is no keyring: fail, never skip.
            test::requireEnv("DBUS_SESSION_BUS_ADDRESS");
            keychain_ = std::make_unique<platform::SecretServiceKeychain>();
        } else {
            keychain_ = std::make_unique<MemoryKeychain>();
        }
        // Items in the real keyring can outlive a test run that was cut short. They must go before
        // a store is made, because its constructor already looks at them.
        clearItems();
        defaults_ = std::make_unique<platform::Defaults>(dir_.path() / "defaults.json");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed, and then the keychain may not have
        // been created.
        if (keychain_) {
            clearItems();
        }
    }

    void clearItems() {
        keychain_->remove(kService, kServers);
        keychain_->remove(kService, kLegacy);
    }
    std::unique_ptr<ConnectionStore> makeStore() {
        return std::make_unique<ConnectionStore>(*keychain_, *defaults_);
    }
    // Writes the item's text directly, past the store's own encoding, so that tests can plant
    // duplicate ids and text the store cannot decode.
    void putRaw(const std::string& account, const std::string& data) {
        keychain_->store(kService, account, data, "test");
    }
    std::optional<std::string> raw(const std::string& account) {
        return keychain_->read(kService, account);
    }
    // Call this only when the servers item exists, since the optional is dereferenced unchecked.
    // It decodes the item itself, so it shows the saved passwords and any duplicates.
    std::vector<ConnectionStore::StoredServer> stored() {
        return json::decodeText<std::vector<ConnectionStore::StoredServer>>(*raw(kServers));
    }
    // The saved password of the first device with the id, read from the keychain item itself:
    // the store hands passwords to no caller.
    std::optional<std::string> password(const std::string& id) {
        for (const auto& s : stored()) {
            if (s.id == id) {
                return s.password;
            }
        }
        return std::nullopt;
    }

    // The directory is declared before the defaults whose file lies in it, so it is destroyed
    // after them.
    test::TempDir dir_{"connstore"};
    std::unique_ptr<platform::Keychain> keychain_;
    std::unique_ptr<platform::Defaults> defaults_;
};

// Turns the outcome of a call into text, so that one comparison tells the expected BadResponse
// from another UnifiDriveError case and from no error at all. Exceptions of other types pass
// through and fail the test.
std::string badResponseText(const std::function<void()>& f) {
    try {
        f();
    } catch (const UnifiDriveError& e) {
        if (auto* b = e.as<UnifiDriveError::BadResponse>()) {
            return b->text;
        }
        return "other case: " + e.describe();
    }
    return "no error";
}

TEST_P(ConnectionStoreTest, AddToEmptyKeychain) {
    auto store = makeStore();
    EXPECT_TRUE(store->servers().empty());
    // An empty list here means that no device is saved. That differs from nullopt, which means the
    // list could not be read; a caller that reconciles must be able to tell them apart.
    EXPECT_EQ(store->serversForReconcile(), std::vector<ServerConnection>{});

    auto added = store->upsertServer(std::nullopt, "Office", "https://10.0.0.2", "ana", "pw", true);
    // A device added without an id gets a random-looking one in upper-case UUID form: 8-4-4-4-12
    // hex digits, 36 characters with the hyphens.
    EXPECT_TRUE(std::regex_match(added.id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << added.id;
    // The id is not known beforehand, so the expected value borrows it. ServerConnection carries
    // no password, which is why that is checked separately below.
    EXPECT_EQ(added, (ServerConnection{added.id, "Office", "https://10.0.0.2", "ana", true}));
    EXPECT_EQ(store->servers(), std::vector<ServerConnection>{added});
    EXPECT_EQ(store->server(added.id), added);
    EXPECT_EQ(store->serversForReconcile(), std::vector<ServerConnection>{added});
    EXPECT_EQ(password(added.id), "pw");
    EXPECT_FALSE(store->server("nope"));

    // A second store (another process) sees it: nothing is cached.
    EXPECT_EQ(makeStore()->servers(), std::vector<ServerConnection>{added});
}

TEST_P(ConnectionStoreTest, UpdateKeepsPlaceAndEmptyPasswordKeepsStoredOne) {
    auto store = makeStore();
    auto a = store->upsertServer(std::nullopt, "A", "https://a", "ua", "pa", false);
    auto b = store->upsertServer(std::nullopt, "B", "https://b", "ub", "pb", false);

    // An empty password means "keep the saved one", even when the host and user name change in the
    // same call. The entry is replaced where it stands, so A2 stays ahead of B.
    auto a2 = store->upsertServer(a.id, "A2", "https://a2", "ua2", "", true);
    EXPECT_EQ(a2, (ServerConnection{a.id, "A2", "https://a2", "ua2", true}));
    EXPECT_EQ(store->servers(), (std::vector<ServerConnection>{a2, b}));
    EXPECT_EQ(password(a.id), "pa");

    store->upsertServer(b.id, "B", "https://b", "ub", "new", false);
    EXPECT_EQ(password(b.id), "new");

    // An id that is not in the list is no error: the device is added under that id. There is no
    // earlier password to keep, so the empty one is what gets saved.
    auto c = store->upsertServer(std::string("FIXED-ID"), "C", "https://c", "uc", "", false);
    EXPECT_EQ(c.id, "FIXED-ID");
    EXPECT_EQ(password("FIXED-ID"), "");
    EXPECT_EQ(store->servers().size(), 3u);
}

TEST_P(ConnectionStoreTest, RemoveAndMountFlags) {
    auto store = makeStore();
    auto a = store->upsertServer(std::nullopt, "A", "https://a", "u", "p", false);
    EXPECT_FALSE(store->mountEnabled(a.id));
    store->setMountEnabled(a.id, true);
    // Mount flags live in the defaults under "mount." plus the id, apart from the device list, so
    // a flag can be set for an id that is not saved.
    store->setMountEnabled("unsaved", true);
    EXPECT_TRUE(store->mountEnabled(a.id));

    // An id that is not saved: the same list is written back and its flag still goes.
    store->removeServer("unsaved");
    EXPECT_EQ(store->servers(), std::vector<ServerConnection>{a});
    EXPECT_FALSE(defaults_->contains("mount.unsaved"));

    store->removeServer(a.id);
    // Removing the last device writes an empty array and does not delete the item.
    EXPECT_EQ(raw(kServers), "[]");
    EXPECT_EQ(store->serversForReconcile(), std::vector<ServerConnection>{});  // not none
    EXPECT_FALSE(defaults_->contains("mount." + a.id));
    EXPECT_FALSE(store->mountEnabled(a.id));
}

TEST_P(ConnectionStoreTest, DuplicateIdsFirstWinsAndRemoveDropsAll) {
    // The list is planted directly because upsertServer updates an existing id and so would not
    // create the second D.
    putRaw(kServers, R"([
        {"id":"D","name":"first","host":"https://1","username":"u","password":"p1","allowInsecureTLS":false},
        {"id":"E","name":"other","host":"https://2","username":"u","password":"p2","allowInsecureTLS":false},
        {"id":"D","name":"second","host":"https://3","username":"u","password":"p3","allowInsecureTLS":false}])");
    auto store = makeStore();
    EXPECT_EQ(store->server("D")->name, "first");
    EXPECT_EQ(password("D"), "p1");

    // The update touches only the first D: it takes the new name and keeps p1, because the
    // password given is empty. The second D stays as it was, so the list still has three entries.
    store->upsertServer(std::string("D"), "renamed", "https://1", "u", "", false);
    auto list = stored();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "renamed");
    EXPECT_EQ(list[0].password, "p1");
    EXPECT_EQ(list[2].name, "second");

    // Unlike lookup and update, removal takes out both entries with the id. Otherwise the second D
    // would surface as a device the user had just removed.
    store->removeServer("D");
    ASSERT_EQ(store->servers().size(), 1u);
    EXPECT_EQ(store->servers()[0].id, "E");
}

TEST_P(ConnectionStoreTest, UndecodableItemIsNeverOverwritten) {
    // In order: text that is not JSON, an object where an array is expected, an entry without a
    // password, and an entry whose TLS flag is a string. A single bad entry makes the whole list
    // unreadable; it is not skipped.
    const char* items[] = {
        "not json",
        R"({"id":"A"})",
        R"([{"id":"A","name":"a","host":"h","username":"u","allowInsecureTLS":false}])",
        R"([{"id":"A","name":"a","host":"h","username":"u","password":"p","allowInsecureTLS":"no"}])",
    };
    for (const char* item : items) {
        SCOPED_TRACE(item);
        putRaw(kServers, item);
        // This legacy item is complete and could be converted, so only the unreadable servers item
        // holds the migration back.
        putRaw(
            kLegacy,
            R"({"host":"https://10.0.0.9","username":"u","password":"p","allowInsecureTLS":false})");
        auto store = makeStore();  // the migration must not write either
        // The plain lookups report an unreadable list as no devices, while serversForReconcile()
        // returns nullopt and the writing calls throw.
        EXPECT_TRUE(store->servers().empty());
        EXPECT_FALSE(store->server("A"));
        EXPECT_EQ(store->serversForReconcile(), std::nullopt);
        // An add has to read the list before writing it back. If it took the unreadable item for
        // an empty list, the write would replace every saved device with the new one.
        EXPECT_EQ(
            badResponseText([&] { store->upsertServer(std::nullopt, "n", "h", "u", "p", false); }),
            "stored devices could not be read");
        store->setMountEnabled("A", true);
        EXPECT_EQ(badResponseText([&] { store->removeServer("A"); }),
                  "stored devices could not be read");
        EXPECT_TRUE(store->mountEnabled("A"));  // nothing removed while the list stays
        EXPECT_EQ(raw(kServers), item);
        EXPECT_TRUE(raw(kLegacy));
    }
}

TEST_P(ConnectionStoreTest, TextThatIsNotUtf8IsRefusedByTheEncoder) {
    auto store = makeStore();
    // The byte 0xff cannot occur in UTF-8, so the JSON encoder throws. Its exception arrives as it
    // is, not as a UnifiDriveError, and encoding precedes the keychain write, so no item is
    // created.
    EXPECT_THROW(store->upsertServer(std::nullopt, "bad\xff", "h", "u", "p", false),
                 nlohmann::json::exception);
    EXPECT_EQ(raw(kServers), std::nullopt);
}

// One legacy setup and its expected result. An empty mountEnabled means the old flag is absent,
// newFlag is the mount flag expected under the new device's id, and legacyFlagKept tells whether
// the old key is still in the defaults afterwards.
struct MigrationCase {
    const char* what;
    const char* host;
    std::optional<bool> mountEnabled;
    const char* name;
    bool newFlag;
    bool legacyFlagKept;
};

TEST_P(ConnectionStoreTest, MigrationOfTheSingleDeviceItem) {
    const MigrationCase cases[] = {
        {"IP and port, mounted", "https://10.0.0.2:443", true, "10.0.0.2", true, false},
        {"host name, not mounted", "https://nas.local", false, "nas.local", false, true},
        {"no mount flag at all", "https://nas.local/", std::nullopt, "nas.local", false, false},
        {"no scheme", "10.0.0.2", true, "UNAS", true, false},
        {"IPv6 literal", "https://[fd00::2]:8443", std::nullopt, "fd00::2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rounds share one keychain and one defaults file. A list left by the previous round
        // would stop the migration, and an old flag that was kept would leak into the case that
        // has none.
        clearItems();
        defaults_->remove("mountEnabled");
        if (c.mountEnabled) {
            defaults_->setBool("mountEnabled", *c.mountEnabled);
        }
        putRaw(kLegacy, std::string(R"({"host":")") + c.host +
                            R"(","username":"ana","password":"secret","allowInsecureTLS":true})");
        // The conversion runs in the constructor, so the legacy item and the old flag must be in
        // place before this call.
        auto store = makeStore();

        auto list = stored();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, c.name);
        EXPECT_EQ(list[0].host, c.host);
        EXPECT_EQ(list[0].username, "ana");
        EXPECT_EQ(list[0].password, "secret");
        EXPECT_TRUE(list[0].allowInsecureTLS);
        EXPECT_EQ(list[0].id.size(), 36u);
        EXPECT_EQ(raw(kLegacy), std::nullopt);
        EXPECT_EQ(store->mountEnabled(list[0].id), c.newFlag);
        EXPECT_EQ(defaults_->contains("mountEnabled"), c.legacyFlagKept);

        // Once converted, a later start leaves everything alone.
        makeStore();
        EXPECT_EQ(stored(), list);
    }
}

TEST_P(ConnectionStoreTest, MigrationLeavesLegacyAloneWhenNotNeededOrUnreadable) {
    const char* legacy =
        R"({"host":"https://10.0.0.2","username":"u","password":"p","allowInsecureTLS":false})";
    putRaw(kLegacy, legacy);
    putRaw(
        kServers,
        R"([{"id":"K","name":"k","host":"h","username":"u","password":"p","allowInsecureTLS":false}])");
    // A servers list already exists, so the legacy item is neither merged into it nor deleted.
    makeStore();
    EXPECT_EQ(raw(kLegacy), legacy);
    EXPECT_EQ(stored().size(), 1u);

    clearItems();
    // This legacy item lacks the password and the TLS flag, so it cannot be decoded. The
    // constructor does not throw; it writes no list and leaves the item and the old mount flag in
    // place.
    putRaw(kLegacy, R"({"host":"https://10.0.0.2","username":"u"})");
    defaults_->setBool("mountEnabled", true);
    makeStore();
    EXPECT_EQ(raw(kServers), std::nullopt);
    EXPECT_TRUE(raw(kLegacy));
    EXPECT_TRUE(defaults_->getBool("mountEnabled").value_or(false));
}

INSTANTIATE_TEST_SUITE_P(Keychains, ConnectionStoreTest,
                         ::testing::Values(Backend::memory, Backend::secretService),
                         [](const auto& info) {
                             return info.param == Backend::memory ? "Memory" : "SecretService";
                         });

// Keychain failures can only be staged with the in-memory keychain.
class ConnectionStoreFaultTest : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionStore> makeStore() {
        return std::make_unique<ConnectionStore>(keychain_, defaults_);
    }
    test::TempDir dir_{"connfault"};
    // Held by its concrete type, because the fault switches and the store counter are not reached
    // through the Keychain interface in these tests.
    MemoryKeychain keychain_;
    platform::Defaults defaults_{dir_.path() / "defaults.json"};
};

TEST_F(ConnectionStoreFaultTest, ReadFailureRefusesEveryWrite) {
    auto store = makeStore();
    auto a = store->upsertServer(std::nullopt, "A", "https://a", "u", "p", false);
    store->setMountEnabled(a.id, true);
    auto before = keychain_.read(kService, kServers);
    // The counter also catches a write that puts back identical text, which comparing the item
    // before and after would miss.
    auto writes = keychain_.storeCount();

    // The fault has to last, because the store reads the keychain afresh for each of the calls
    // below.
    keychain_.failAlways(MemoryKeychain::Operation::read, 2, "The collection is locked");
    EXPECT_TRUE(store->servers().empty());
    EXPECT_FALSE(store->server(a.id));
    EXPECT_FALSE(store->makeClient(a.id));
    EXPECT_EQ(store->serversForReconcile(), std::nullopt);
    EXPECT_EQ(
        badResponseText([&] { store->upsertServer(std::nullopt, "B", "h", "u", "p", false); }),
        "keychain: The collection is locked");
    EXPECT_EQ(badResponseText([&] { store->removeServer(a.id); }),
              "keychain: The collection is locked");
    // The call above has shown that this one throws; here what() is compared, which puts "bad
    // response: " in front of the text.
    try {
        store->removeServer(a.id);
    } catch (const UnifiDriveError& e) {
        EXPECT_STREQ(e.what(), "bad response: keychain: The collection is locked");
    }
    EXPECT_TRUE(store->mountEnabled(a.id));

    // When the keychain gives no message, the error text falls back to the numeric code.
    keychain_.failAlways(MemoryKeychain::Operation::read, 7);  // no message from the service
    EXPECT_EQ(badResponseText([&] { store->removeServer(a.id); }), "keychain: error 7");

    // The faults must be cleared first, as the test's own read below goes through the same
    // keychain.
    keychain_.clearFaults();
    EXPECT_EQ(keychain_.storeCount(), writes);
    EXPECT_EQ(keychain_.read(kService, kServers), before);
}

TEST_F(ConnectionStoreFaultTest, ALockedKeyringIsLoggedWithWhatToDoWhenAClientIsWanted) {
    auto store = makeStore();
    auto a = store->upsertServer(std::nullopt, "A", "https://a", "u", "p", false);
    const auto toldLocked = [](const platform::LogCapture& log) {
        return log.contains("the keyring is locked");
    };
    {
        // Each block has its own capture, so the message logged in the first cannot show up in the
        // check of the second.
        platform::LogCapture log;
        keychain_.failAlways(MemoryKeychain::Operation::read, platform::KeychainError::lockedCode,
                             "the keyring is locked");
        EXPECT_FALSE(store->makeClient(a.id));
        EXPECT_TRUE(toldLocked(log));
    }
    // Another failure of the keychain, and a device that is not saved, are no keyring to unlock.
    {
        platform::LogCapture log;
        keychain_.failAlways(MemoryKeychain::Operation::read, 5, "something else");
        EXPECT_FALSE(store->makeClient(a.id));
        keychain_.clearFaults();
        EXPECT_FALSE(store->makeClient("not-saved"));
        EXPECT_FALSE(toldLocked(log));
    }
    // With the faults cleared the same id yields a client, so the empty results above came from
    // the keychain and not from the device.
    EXPECT_TRUE(store->makeClient(a.id));
}

// Adding a device reads the whole list, extends it and writes it back. If two threads did that at
// once, both could start from the same list and the later write would drop the other's device.
// Eight threads adding five each must leave 40.
TEST_F(ConnectionStoreFaultTest, ConcurrentAddsLoseNoDevice) {
    auto store = makeStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                store->upsertServer(std::nullopt, std::to_string(t) + "-" + std::to_string(i),
                                    "https://h", "u", "p", false);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(store->servers().size(), 40u);
}

TEST_F(ConnectionStoreFaultTest, WriteFailureKeepsTheSavedList) {
    auto store = makeStore();
    auto a = store->upsertServer(std::nullopt, "A", "https://a", "u", "p", false);
    store->setMountEnabled(a.id, true);

    // Only the next store operation fails, so the add can still read the list and breaks at the
    // write. The fault is then used up, and the checks that follow see a working keychain.
    keychain_.failNext(MemoryKeychain::Operation::store, 3, "No such secret collection");
    EXPECT_EQ(
        badResponseText([&] { store->upsertServer(std::nullopt, "B", "h", "u", "p", false); }),
        "keychain: No such secret collection");
    EXPECT_EQ(store->servers(), std::vector<ServerConnection>{a});

    keychain_.failNext(MemoryKeychain::Operation::store, 3);
    // The list is written before the mount flag is removed. In the other order, a failed write
    // would leave a saved device that had lost its flag.
    EXPECT_EQ(badResponseText([&] { store->removeServer(a.id); }), "keychain: error 3");
    EXPECT_EQ(store->servers(), std::vector<ServerConnection>{a});
    EXPECT_TRUE(store->mountEnabled(a.id));  // the device is still saved, so is its flag
}

TEST_F(ConnectionStoreFaultTest, FailedMigrationKeepsLegacyForTheNextStart) {
    keychain_.store(
        kService, kLegacy,
        R"({"host":"https://10.0.0.2","username":"u","password":"p","allowInsecureTLS":false})",
        "legacy");
    defaults_.setBool("mountEnabled", true);

    // The new list must be written before the legacy item is deleted, or a refused write would
    // lose the only copy of the password. The failure does not leave the constructor, so the store
    // can still be made.
    keychain_.failNext(MemoryKeychain::Operation::store, 9, "write refused");
    makeStore();
    EXPECT_EQ(keychain_.read(kService, kServers), std::nullopt);
    EXPECT_TRUE(keychain_.read(kService, kLegacy));
    EXPECT_TRUE(defaults_.getBool("mountEnabled").value_or(false));

    // On the second start the read fails. That must not be taken for a missing list, so again
    // nothing is written or deleted.
    keychain_.failNext(MemoryKeychain::Operation::read, 9, "locked");
    makeStore();
    EXPECT_EQ(keychain_.read(kService, kServers), std::nullopt);
    EXPECT_TRUE(keychain_.read(kService, kLegacy));

    auto store = makeStore();  // the next start converts it
    ASSERT_EQ(store->servers().size(), 1u);
    EXPECT_EQ(store->servers()[0].name, "10.0.0.2");
    // The old flag survived both failed starts, so it can still be carried over to the new
    // device's id before its key is removed.
    EXPECT_TRUE(store->mountEnabled(store->servers()[0].id));
    EXPECT_FALSE(keychain_.read(kService, kLegacy));
    EXPECT_FALSE(defaults_.contains("mountEnabled"));
}

}  // namespace
}  // namespace tarnwick::kit
