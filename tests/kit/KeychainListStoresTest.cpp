// The saved SFTP servers and SMB shares over an in-memory keychain: the list rules, and that a
// failed read or an undecodable document is never written over.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "platform/Log.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::test {
namespace {

using app::KeychainStoreError;
using app::SFTPConnectionStore;
using app::SMBConnectionStore;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Operation;

class ConnectionStoresTest : public ::testing::Test {
protected:
    std::string sftpDocument() { return *keychain.read("com.korvel.Tarnwick.sftp", "servers"); }
    std::string smbDocument() { return *keychain.read("com.korvel.Tarnwick.smb", "shares"); }
    MemoryKeychain keychain;
    SFTPConnectionStore sftp{keychain};
    SMBConnectionStore smb{keychain};
};

TEST_F(ConnectionStoresTest, EmptyKeychainThenFirstSave) {
    EXPECT_TRUE(sftp.load().empty());
    EXPECT_FALSE(sftp.credentials("x"));
    const auto saved = sftp.upsertServer(std::nullopt, "Build", "10.0.0.5", 2222, "ann", "pw", "");
    EXPECT_EQ(saved.id.size(), 36u);
    EXPECT_EQ(sftp.load(), (std::vector<app::SFTPConnection>{saved}));
    const auto doc = nlohmann::json::parse(sftpDocument());
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["password"], "pw");
    EXPECT_EQ(doc[0]["port"], 2222);
    EXPECT_EQ(keychain.label("com.korvel.Tarnwick.sftp", "servers"), "Tarnwick SFTP servers");

    const auto share =
        smb.upsertShare(std::nullopt, "NAS", "nas.local", 445, "Media", "bob", "secret", "");
    EXPECT_EQ(smb.load(), (std::vector<app::SMBConnection>{share}));
    const auto creds = smb.credentials(share.id);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->domain, "");
    EXPECT_EQ(creds->password, "secret");
    EXPECT_EQ(creds->shareName, "Media");
}

TEST_F(ConnectionStoresTest, BlankPasswordKeepsTheStoredOneAndEditsStayInPlace) {
    const auto a = sftp.upsertServer(std::nullopt, "A", "a", 22, "u", "pa", "");
    const auto b = sftp.upsertServer(std::nullopt, "B", "b", 22, "u", "pb", "/srv");
    sftp.upsertServer(a.id, "A2", "a2", 2200, "v", "", "/data");
    const auto list = sftp.load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "A2");
    EXPECT_EQ(list[0].startPath, "/data");
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(sftp.credentials(a.id)->password, "pa");
    // An id that is not saved with a blank password: appended with a blank password.
    sftp.upsertServer(std::string("new-id"), "N", "n", 22, "u", "", "");
    EXPECT_EQ(sftp.credentials("new-id")->password, "");
    EXPECT_EQ(sftp.load().back().id, "new-id");
}

TEST_F(ConnectionStoresTest, DuplicateIdsFirstWinsRemoveTakesAll) {
    keychain.store("com.korvel.Tarnwick.smb", "shares",
                   R"([{"id":"d","name":"one","host":"h","port":445,"shareName":"s","username":"u",
                        "password":"p1","domain":""},
                       {"id":"e","name":"other","host":"h","port":445,"shareName":"s","username":"u",
                        "password":"p","domain":"WG"},
                       {"id":"d","name":"two","host":"h","port":445,"shareName":"s","username":"u",
                        "password":"p2","domain":"","extra":true}])",
                   "l");
    EXPECT_EQ(smb.credentials("d")->password, "p1");
    smb.upsertShare(std::string("d"), "one+", "h", 445, "s", "u", "", "");
    const auto list = smb.load();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "one+");
    EXPECT_EQ(list[2].name, "two");
    // Keys the record does not define are not written back.
    EXPECT_EQ(smbDocument().find("extra"), std::string::npos);
    smb.remove("d");
    ASSERT_EQ(smb.load().size(), 1u);
    EXPECT_EQ(smb.load()[0].domain, "WG");
}

// A saved port is handed out as it was stored, so that connecting refuses a wrong one instead of
// narrowing 2^32 + 22 to 22 and reaching another service.
TEST_F(ConnectionStoresTest, PortsAreHandedOutAsSavedNeverNarrowed) {
    const std::int64_t wide = 4294967318;
    const auto server = sftp.upsertServer(std::nullopt, "W", "h", wide, "u", "p", "");
    EXPECT_EQ(server.port, wide);
    EXPECT_EQ(sftp.load()[0].port, wide);
    EXPECT_EQ(sftp.credentials(server.id)->port, wide);
    const auto share = smb.upsertShare(std::nullopt, "W", "h", wide, "s", "u", "p", "");
    EXPECT_EQ(share.port, wide);
    EXPECT_EQ(smb.load()[0].port, wide);
    EXPECT_EQ(smb.credentials(share.id)->port, wide);
    EXPECT_EQ(nlohmann::json::parse(sftpDocument())[0]["port"], wide);
}

TEST_F(ConnectionStoresTest, RemoveOfAnUnknownIdWithNoItemWritesAnEmptyList) {
    sftp.remove("nothing");
    EXPECT_EQ(sftpDocument(), "[]");
}

// Each way the saved list can be unreadable, for both stores: readers see an empty list, an
// upsert raises "keychain: …" and writes nothing over the document. A failed read leaves
// everything as it was (a remove too); a document that does not decode is found whole under the
// account it was set aside to.
TEST_F(ConnectionStoresTest, AnUnreadableListIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::string sftpDoc, smbDoc;  // what the items hold ("" = keep the good list)
        bool readFails;
        const char* expectedText;
    };
    const Case cases[] = {
        {"keychain read fails", "", "", true, "keychain: the keyring is locked"},
        {"port as text", R"([{"id":"x","name":"n","host":"h","port":"22","username":"u",
            "password":"p","startPath":""}])",
         R"([{"id":"x","name":"n","host":"h","port":"445","shareName":"s","username":"u",
            "password":"p","domain":""}])",
         false, "keychain: the saved list cannot be read ([0].port"},
        {"missing key", R"([{"id":"x","name":"n","host":"h","port":22,"username":"u",
            "password":"p"}])",
         R"([{"id":"x","name":"n","host":"h","port":445,"username":"u","password":"p",
            "domain":""}])",
         false, "keychain: the saved list cannot be read ([0]."},
        {"not JSON", "{{{", "{{{", false, "keychain: the saved list cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.clearFaults();
        keychain.store("com.korvel.Tarnwick.sftp", "servers",
                       R"([{"id":"keep","name":"n","host":"h","port":22,"username":"u",
                            "password":"p","startPath":""}])",
                       "l");
        keychain.store("com.korvel.Tarnwick.smb", "shares",
                       R"([{"id":"keep","name":"n","host":"h","port":445,"shareName":"s",
                            "username":"u","password":"p","domain":""}])",
                       "l");
        if (!c.sftpDoc.empty()) {
            keychain.store("com.korvel.Tarnwick.sftp", "servers", c.sftpDoc, "l");
            keychain.store("com.korvel.Tarnwick.smb", "shares", c.smbDoc, "l");
        }
        const std::string sftpBefore = sftpDocument();
        const std::string smbBefore = smbDocument();
        const auto stores = keychain.storeCount();
        if (c.readFails) {
            keychain.failAlways(Op::read, 7, "the keyring is locked");
        }
        EXPECT_TRUE(sftp.load().empty());
        EXPECT_TRUE(smb.load().empty());
        EXPECT_FALSE(sftp.credentials("keep"));
        std::optional<std::string> sftpAside, smbAside;
        try {
            sftp.upsertServer(std::nullopt, "N", "h", 22, "u", "p", "");
            ADD_FAILURE() << "the SFTP list was written over";
        } catch (const KeychainStoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expectedText, 0), 0u) << e.what();
            EXPECT_EQ(e.domain(), "SFTPConnectionStore");
            sftpAside = e.setAsideAs();
        }
        try {
            smb.upsertShare(std::nullopt, "N", "h", 445, "s", "u", "p", "");
            ADD_FAILURE() << "the SMB list was written over";
        } catch (const KeychainStoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expectedText, 0), 0u) << e.what();
            EXPECT_EQ(e.domain(), "SMBConnectionStore");
            smbAside = e.setAsideAs();
        }
        if (c.readFails) {
            EXPECT_FALSE(sftpAside || smbAside);
            sftp.remove("keep");
            smb.remove("keep");
            EXPECT_EQ(keychain.storeCount(), stores);
            keychain.clearFaults();
            EXPECT_EQ(sftpDocument(), sftpBefore);
            EXPECT_EQ(smbDocument(), smbBefore);
        } else {
            ASSERT_TRUE(sftpAside && smbAside);
            EXPECT_EQ(keychain.read("com.korvel.Tarnwick.sftp", *sftpAside), sftpBefore);
            EXPECT_EQ(keychain.read("com.korvel.Tarnwick.smb", *smbAside), smbBefore);
        }
    }
}

// A document that does not decode is moved aside once, with a log line naming where it went:
// the save that found it still fails, the next one starts a new list, and the old data stays
// for recovery, each such document under its own name.
TEST_F(ConnectionStoresTest, AnUndecodableListIsSetAsideAndTheNextSaveStartsANewList) {
    const std::string service = "com.korvel.Tarnwick.sftp";
    const std::regex asideName(R"(servers\.unreadable\.\d{8}T\d{6}Z(-\d+)?)");
    std::vector<std::string> asides;
    for (const std::string document : {"{{{", R"([{"id":"x"}])"}) {
        SCOPED_TRACE(document);
        keychain.store(service, "servers", document, "Tarnwick SFTP servers");
        platform::LogCapture log;
        try {
            sftp.upsertServer(std::nullopt, "N", "h", 22, "u", "p", "");
            ADD_FAILURE() << "a save over an undecodable list succeeded";
        } catch (const KeychainStoreError& e) {
            ASSERT_TRUE(e.setAsideAs());
            asides.push_back(*e.setAsideAs());
            EXPECT_TRUE(std::regex_match(asides.back(), asideName)) << asides.back();
            EXPECT_NE(std::string(e.what()).find(asides.back()), std::string::npos) << e.what();
            EXPECT_TRUE(log.contains("set aside as " + asides.back()));
        }
        EXPECT_EQ(keychain.read(service, "servers"), std::nullopt);
        EXPECT_EQ(keychain.label(service, asides.back()), "Tarnwick SFTP servers (unreadable)");
        const auto saved = sftp.upsertServer(std::nullopt, "N", "h", 22, "u", "p", "");
        EXPECT_EQ(sftp.load(), (std::vector<app::SFTPConnection>{saved}));
    }
    ASSERT_EQ(asides.size(), 2u);
    EXPECT_NE(asides[0], asides[1]);
    EXPECT_EQ(keychain.read(service, asides[0]), "{{{");
    EXPECT_EQ(keychain.read(service, asides[1]), R"([{"id":"x"}])");

    // A remove over such a list sets it aside the same way, reporting nothing.
    keychain.store(service, "servers", "{{{", "l");
    sftp.remove("x");
    EXPECT_EQ(keychain.read(service, "servers"), std::nullopt);
    sftp.remove("x");
    EXPECT_EQ(sftpDocument(), "[]");
}

TEST_F(ConnectionStoresTest, AFailedWriteRaisesTheKeychainTextAndItsCode) {
    const auto kept = sftp.upsertServer(std::nullopt, "A", "a", 22, "u", "p", "");
    struct Case {
        const char* message;
        int code;
        std::string expected;
    };
    const Case cases[] = {{"no space", 28, "keychain: no space"},
                          {"", -25299, "keychain: OSStatus -25299"}};
    for (const Case& c : cases) {
        keychain.failNext(Op::store, c.code, c.message);
        try {
            sftp.upsertServer(std::nullopt, "B", "b", 22, "u", "p", "");
            ADD_FAILURE() << "no error";
        } catch (const KeychainStoreError& e) {
            EXPECT_EQ(e.what(), c.expected);
            EXPECT_EQ(e.code(), c.code);
        }
        // The earlier list is still whole: the write replaces in one step or not at all.
        EXPECT_EQ(sftp.load(), (std::vector<app::SFTPConnection>{kept}));
    }
}

}  // namespace
}  // namespace tarnwick::test
