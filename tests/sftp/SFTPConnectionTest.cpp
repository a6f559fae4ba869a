// A saved SFTP server as JSON: keys equal to the field names, each one required, and the keychain
// document (which also holds the password) kept as it was.
#include <gtest/gtest.h>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "kit/JsonStrict.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::test {
namespace {

using app::SFTPConnection;
using kit::json::Json;

// Checks how a saved server turns into JSON and back, and what the store writes to the keychain.
// The first test starts from a complete object and then removes or retypes one key at a time,
// expecting a DecodingError for each. The second saves a server through the store and compares the
// raw keychain entry, password included.
TEST(SFTPConnectionJson, KeysAreTheFieldNamesAndEachIsRequired) {
    const SFTPConnection c{"id-1", "Build", "127.0.0.1", 2222, "ann", "/srv/data"};
    const Json j = c.toJson();
    EXPECT_EQ(j, Json::parse(R"({"id":"id-1","name":"Build","host":"127.0.0.1","port":2222,
                                 "username":"ann","startPath":"/srv/data"})"));
    EXPECT_EQ(SFTPConnection::fromJson(j), c);
    for (const char* key : {"id", "name", "host", "port", "username", "startPath"}) {
        SCOPED_TRACE(key);
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(SFTPConnection::fromJson(missing), kit::DecodingError);
        Json wrongType = j;
        // port is the only number, so it gets a string and the text keys get a number. Wrapping
        // "port" in std::string makes the comparison one of characters, not of pointers.
        wrongType[key] = key == std::string("port") ? Json("2222") : Json(7);
        EXPECT_THROW(SFTPConnection::fromJson(wrongType), kit::DecodingError);
    }
}

TEST(SFTPConnectionJson, TheKeychainDocumentKeepsItsFormat) {
    platform::MemoryKeychain keychain;
    app::SFTPConnectionStore store(keychain);
    const SFTPConnection saved =
        store.upsertServer(std::string("id-1"), "Build", "h", 22, "ann", "secret", "");
    // Both sides are parsed so that white space in the stored text does not matter.
    EXPECT_EQ(Json::parse(*keychain.read("com.korvel.Tarnwick.sftp", "servers")),
              Json::parse(R"([{"id":"id-1","name":"Build","host":"h","port":22,"username":"ann",
                               "password":"secret","startPath":""}])"));
    EXPECT_EQ(SFTPConnection::fromJson(saved.toJson()), saved);
}

}  // namespace
}  // namespace tarnwick::test
