// Decoding of the saved-device record and the Drive service's records.
#include <gtest/gtest.h>

#include "kit/DriveEnvelopes.h"
#include "kit/ServerConnection.h"

namespace tarnwick::kit {
namespace {

using json::Json;

const ServerConnection kServer{"8A1F3C2E-0B9D-4E57-A6C1-2F3E4D5A6B7C", "Office", "https://10.0.0.2",
                               "ana", true};

TEST(ServerConnection, EqualityCoversEveryField) {
    ServerConnection same = kServer;
    EXPECT_EQ(same, kServer);
    ServerConnection other = kServer;
    other.allowInsecureTLS = false;
    EXPECT_NE(other, kServer);
    other = kServer;
    other.username = "bob";
    EXPECT_NE(other, kServer);
}

TEST(ServerConnection, RoundTrip) {
    Json j = kServer.toJson();
    EXPECT_EQ(j.size(), 5u);
    EXPECT_FALSE(j.contains("password"));
    EXPECT_TRUE(j["allowInsecureTLS"].is_boolean());
    EXPECT_EQ(json::decodeText<ServerConnection>(j.dump()), kServer);
}

TEST(ServerConnection, Decoding) {
    struct Case {
        const char* what;
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"complete", R"({"id":"1","name":"n","host":"h","username":"u","allowInsecureTLS":false})",
         true},
        {"extra password member ignored",
         R"({"id":"1","name":"n","host":"h","username":"u","allowInsecureTLS":false,"password":"p"})",
         true},
        {"flag missing", R"({"id":"1","name":"n","host":"h","username":"u"})", false},
        {"flag null", R"({"id":"1","name":"n","host":"h","username":"u","allowInsecureTLS":null})",
         false},
        {"flag as number",
         R"({"id":"1","name":"n","host":"h","username":"u","allowInsecureTLS":0})", false},
        {"id missing", R"({"name":"n","host":"h","username":"u","allowInsecureTLS":true})", false},
        {"host as number",
         R"({"id":"1","name":"n","host":5,"username":"u","allowInsecureTLS":true})", false},
        {"not an object", R"(["1","n","h","u",true])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ok) {
            EXPECT_NO_THROW(json::decodeText<ServerConnection>(c.text));
        } else {
            EXPECT_THROW(json::decodeText<ServerConnection>(c.text), DecodingError);
        }
    }
}

TEST(Drive, Decoding) {
    auto d = json::decodeText<Drive>(
        R"({"id":"d1","name":"Photos","type":"shared","usage":1024,"quota":null,"extra":{"x":1}})");
    EXPECT_EQ(d.id, "d1");
    EXPECT_EQ(d.name, "Photos");
    EXPECT_EQ(d.type, "shared");
    EXPECT_EQ(d.usage, 1024);
    EXPECT_FALSE(d.quota);
    EXPECT_FALSE(d.status);
    EXPECT_FALSE(d.role);

    const char* bad[] = {
        R"({"id":7,"name":"Photos","type":"shared"})",
        R"({"name":"Photos","type":"shared"})",
        R"({"id":"d1","name":"Photos"})",
        R"({"id":"d1","name":"Photos","type":"shared","usage":"1024"})",
        R"({"id":"d1","name":"Photos","type":"shared","quota":1.5})",
        R"({"id":"d1","name":"Photos","type":"shared","role":false})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(json::decodeText<Drive>(text), DecodingError) << text;
    }
}

struct NodeCase {
    const char* what;
    const char* text;
    bool ok;
    std::int64_t size;
};

TEST(DriveNode, Decoding) {
    const NodeCase cases[] = {
        {"size given", R"({"name":"a","isDir":false,"size":12})", true, 12},
        {"size missing", R"({"name":"a","isDir":false})", true, 0},
        {"size null", R"({"name":"a","isDir":false,"size":null})", true, 0},
        {"size negative", R"({"name":"a","isDir":false,"size":-5})", true, 0},
        {"size as text", R"({"name":"a","isDir":false,"size":"12"})", false, 0},
        {"size fractional", R"({"name":"a","isDir":false,"size":1.5})", false, 0},
        {"isDir missing", R"({"name":"a","size":1})", false, 0},
        {"isDir null", R"({"name":"a","isDir":null})", false, 0},
        {"isDir as number", R"({"name":"a","isDir":1})", false, 0},
        {"name missing", R"({"isDir":true})", false, 0},
        {"optional of wrong type", R"({"name":"a","isDir":true,"numFiles":"3"})", false, 0},
        {"owner of wrong type", R"({"name":"a","isDir":true,"owner":"ana"})", false, 0},
        {"owner member of wrong type", R"({"name":"a","isDir":true,"owner":{"id":4}})", false, 0},
        {"unknown members at every level",
         R"({"name":"a","isDir":true,"zzz":[1],"owner":{"id":"u","zzz":null}})", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ok) {
            EXPECT_EQ(json::decodeText<DriveNode>(c.text).size, c.size);
        } else {
            EXPECT_THROW(json::decodeText<DriveNode>(c.text), DecodingError);
        }
    }
}

TEST(DriveNode, EveryMember) {
    auto n = json::decodeText<DriveNode>(R"({
        "name":"img.jpg","extension":"jpg","fileExtension":"png","isDir":false,"isSymlink":true,
        "size":3,"type":"file","modifyTime":"2024-05-01T10:00:00Z",
        "birthTime":"2024-04-01T10:00:00Z","syncId":"abc",
        "owner":{"id":"u1","fullName":"Ana Lima","firstName":"Ana","lastName":null},
        "numFiles":2,"numDirs":1,"deleteTime":"2024-06-01T00:00:00Z"})");
    EXPECT_EQ(n.name, "img.jpg");
    EXPECT_EQ(n.fileExtension, "jpg");  // "fileExtension" is not the member name
    EXPECT_EQ(n.isSymlink, true);
    EXPECT_EQ(n.modifyTime, "2024-05-01T10:00:00Z");
    EXPECT_EQ(n.birthTime, "2024-04-01T10:00:00Z");
    ASSERT_TRUE(n.owner);
    EXPECT_EQ(n.owner->fullName, "Ana Lima");
    EXPECT_FALSE(n.owner->lastName);
    EXPECT_EQ(n.numFiles, 2);
    EXPECT_EQ(n.numDirs, 1);
    EXPECT_EQ(n.deleteTime, "2024-06-01T00:00:00Z");
    EXPECT_EQ(n.id(), "abc");

    auto bare = json::decodeText<DriveNode>(R"({"name":"b","isDir":true})");
    EXPECT_FALSE(bare.isSymlink);
    EXPECT_FALSE(bare.fileExtension);
    EXPECT_EQ(bare.id(), "b");
}

TEST(Envelopes, ListsFailWhole) {
    EXPECT_TRUE(json::decodeText<ChildrenEnvelope>("{}").files.empty());
    EXPECT_TRUE(json::decodeText<ChildrenEnvelope>(R"({"files":null})").files.empty());
    auto two = json::decodeText<ChildrenEnvelope>(
        R"({"files":[{"name":"x","isDir":true},{"name":"x","isDir":false}]})");
    ASSERT_EQ(two.files.size(), 2u);
    EXPECT_EQ(two.files[0].id(), two.files[1].id());  // same name, no syncId: one identity
    EXPECT_THROW(json::decodeText<ChildrenEnvelope>(
                     R"({"files":[{"name":"x","isDir":true},{"name":"y","size":"12"}]})"),
                 DecodingError);
    EXPECT_THROW(json::decodeText<ChildrenEnvelope>(R"({"files":{}})"), DecodingError);

    EXPECT_THROW(json::decodeText<DrivesEnvelope>("{}"), DecodingError);
    EXPECT_THROW(json::decodeText<DrivesEnvelope>(R"({"drives":null})"), DecodingError);
    auto drives = json::decodeText<DrivesEnvelope>(
        R"({"drives":[{"id":"1","name":"A","type":"t"}],"total":1})");
    ASSERT_EQ(drives.drives.size(), 1u);
    EXPECT_EQ(drives.drives[0].name, "A");
}

// Entries of one listing that name the same owner hold one copy of it; entries still compare
// by their owner's value, also across listings, and an owner that differs, or none, stays apart.
TEST(Envelopes, OwnersSharedWithinAListing) {
    const std::string text = R"({"files":[
        {"name":"a","isDir":false,"owner":{"id":"u1","fullName":"Ana"}},
        {"name":"b","isDir":false,"owner":{"id":"u1","fullName":"Ana"}},
        {"name":"c","isDir":false,"owner":{"id":"u2","fullName":"Rui"}},
        {"name":"d","isDir":false},
        {"name":"e","isDir":false,"owner":{"id":"u2","fullName":"Rui"}}]})";
    const auto listing = json::decodeText<ChildrenEnvelope>(text).files;
    ASSERT_EQ(listing.size(), 5u);
    EXPECT_EQ(&*listing[0].owner, &*listing[1].owner);
    EXPECT_EQ(listing[0].owner, listing[1].owner);
    EXPECT_NE(listing[1].owner, listing[2].owner);
    EXPECT_EQ(listing[2].owner->fullName, "Rui");
    EXPECT_FALSE(listing[3].owner);
    EXPECT_NE(listing[3].owner, listing[4].owner);
    EXPECT_EQ(listing[2].owner, listing[4].owner);

    const auto again = json::decodeText<ChildrenEnvelope>(text).files;
    EXPECT_NE(&*again[0].owner, &*listing[0].owner);
    EXPECT_EQ(again, listing);
    kit::DriveNode renamed = again[1];
    renamed.owner = DriveOwner{.id = "u1", .fullName = "Ana Lima"};
    EXPECT_NE(renamed, listing[1]);
}

}  // namespace
}  // namespace tarnwick::kit
