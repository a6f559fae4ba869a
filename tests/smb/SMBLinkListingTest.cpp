// The libsmbclient link's folder listing over a stand-in for the library (this test's loader finds
// it first): a listing that the library ends with an error fails, whatever it listed before; one
// that ends cleanly is whole, whatever errno the library left behind on the way.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/smb/engine/SMBClient.h"

namespace tarnwick::app {
namespace {

std::vector<std::string> namesOf(const std::vector<SMBDirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

TEST(SMBLinkListingTest, AListingTheLibraryEndsWithAnErrorFailsAndACleanEndIsWhole) {
    SMBClient client("127.0.0.1", 445);
    client.login("ann", "secret", std::nullopt);
    client.connectShare("share");
    EXPECT_EQ(namesOf(client.listDirectory("whole", "*")),
              (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
    struct Case {
        const char* folder;
        SMBClientError::Kind kind;
        int error;
    };
    const Case cases[] = {
        {"cut", SMBClientError::Kind::io, EIO},
        {"refused", SMBClientError::Kind::connection, ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        try {
            const auto entries = client.listDirectory(c.folder, "*");
            ADD_FAILURE() << "listed " << ::testing::PrintToString(namesOf(entries));
        } catch (const SMBClientError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.errorNumber(), c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.folder), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarnwick::app
