// A saved SMB share as JSON: keys equal to the field names, each one required, and the keychain
// document (which also holds the password) kept as it was.
#include <gtest/gtest.h>

#include "app/smb/engine/SMBConnectionStore.h"
#include "kit/JsonStrict.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::test {
namespace {

using app::SMBConnection;
using kit::json::Json;

// Pins the JSON form of a saved share at two levels: the connection's own toJson and fromJson, and
// the document that SMBConnectionStore writes to the keychain. Both are compared as parsed JSON,
// so spacing does not matter.
TEST(SFTPConnectionJson, KeysAreTheFieldNamesAndEachIsRequired) {
    const SMBConnection c{"id-1", "NAS", "127.0.0.1", 4445, "media", "ann", "WORKGROUP"};
    const Json j = c.toJson();
    EXPECT_EQ(j, Json::parse(R"({"id":"id-1","name":"NAS","host":"127.0.0.1","port":4445,
                                 "shareName":"media","username":"ann","domain":"WORKGROUP"})"));
    EXPECT_EQ(SMBConnection::fromJson(j), c);
    for (const char* key : {"id", "name", "host", "port", "shareName", "username", "domain"}) {
        SCOPED_TRACE(key);
        // A fresh copy for each key leaves exactly one fault in the document.
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(SMBConnection::fromJson(missing), kit::DecodingError);
        Json wrongType = j;
        // The port is the only number, so it becomes text, even text made of digits, and the other
        // fields become a number.
        wrongType[key] = key == std::string("port") ? Json("4445") : Json(7);
        EXPECT_THROW(SMBConnection::fromJson(wrongType), kit::DecodingError);
    }
}

TEST(SFTPConnectionJson, TheKeychainDocumentKeepsItsFormat) {
    platform::MemoryKeychain keychain;
    app::SMBConnectionStore store(keychain);
    const SMBConnection saved =
        store.upsertShare(std::string("id-1"), "NAS", "h", 445, "media", "ann", "secret", "");
    // Reading the keychain directly, not through the store, catches a format change that the store
    // would write and read back consistently. The empty domain is kept as an empty string.
    EXPECT_EQ(Json::parse(*keychain.read("com.korvel.Tarnwick.smb", "shares")),
              Json::parse(R"([{"id":"id-1","name":"NAS","host":"h","port":445,"shareName":"media",
                               "username":"ann","password":"secret","domain":""}])"));
    EXPECT_EQ(SMBConnection::fromJson(saved.toJson()), saved);
}

}  // namespace
}  // namespace tarnwick::test
