// The Secret Service keychain against the real gnome-keyring of the test session.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/SecretServiceKeychain.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the session's bus there is no keyring: fail, never skip.
        test::requireEnv("DBUS_SESSION_BUS_ADDRESS");
        // Each test on its own service, so that items of one test never meet another's.
        service_ = "com.korvel.Tarnwick.test." + randomUUIDString();
    }
    void TearDown() override {
        for (const char* account : {"servers", "default", "other"}) {
            try {
                keychain_.remove(service_, account);
            } catch (const KeychainError&) {
            }
        }
    }
    SecretServiceKeychain keychain_;
    std::string service_;
};

TEST_F(SecretServiceKeychainTest, StoreReadReplaceRemove) {
    EXPECT_EQ(keychain_.read(service_, "servers"), std::nullopt);
    keychain_.store(service_, "servers", R"([{"id":"A"}])", "Tarnwick devices");
    EXPECT_EQ(keychain_.read(service_, "servers"), R"([{"id":"A"}])");

    keychain_.store(service_, "servers", R"([{"id":"A"},{"id":"B"}])", "Tarnwick devices");
    EXPECT_EQ(keychain_.read(service_, "servers"), R"([{"id":"A"},{"id":"B"}])");

    EXPECT_TRUE(keychain_.remove(service_, "servers"));
    EXPECT_EQ(keychain_.read(service_, "servers"), std::nullopt);
    EXPECT_FALSE(keychain_.remove(service_, "servers"));
}

TEST_F(SecretServiceKeychainTest, ReplaceKeepsOneItem) {
    keychain_.store(service_, "servers", "first", "label");
    keychain_.store(service_, "servers", "second", "label");
    // Ask the service itself how many items carry these attributes: a replace must not add.
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("servers"));
    GList* items =
        secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
}

TEST_F(SecretServiceKeychainTest, AccountsAndServicesAreApart) {
    keychain_.store(service_, "servers", "list", "l");
    keychain_.store(service_, "default", "legacy", "l");
    EXPECT_EQ(keychain_.read(service_, "servers"), "list");
    EXPECT_EQ(keychain_.read(service_, "default"), "legacy");
    EXPECT_EQ(keychain_.read(service_ + ".x", "servers"), std::nullopt);

    EXPECT_TRUE(keychain_.remove(service_, "default"));
    EXPECT_EQ(keychain_.read(service_, "servers"), "list");
}

TEST_F(SecretServiceKeychainTest, DataKeepsEveryByte) {
    struct Case {
        std::string name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"unicode",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"embedded NUL", std::string("a\0b", 3)},
        {"large", std::string(256 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_.store(service_, "servers", c.data, "l");
        EXPECT_EQ(keychain_.read(service_, "servers"), c.data);
    }
}

TEST_F(SecretServiceKeychainTest, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            const std::string account = t % 2 == 0 ? "servers" : "other";
            for (int i = 0; i < 10; ++i) {
                keychain_.store(service_, account, std::to_string(t), "l");
                EXPECT_TRUE(keychain_.read(service_, account).has_value());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto servers = keychain_.read(service_, "servers");
    auto other = keychain_.read(service_, "other");
    ASSERT_TRUE(servers && other);
    EXPECT_TRUE(*servers == "0" || *servers == "2");
    EXPECT_TRUE(*other == "1" || *other == "3");
}

// Without a reachable Secret Service every call fails with the service's message: nothing reads
// as "not found" and nothing is kept anywhere else. Runs in a child process, whose bus address
// leads nowhere.
TEST(SecretServiceKeychainWithoutService, EveryCallFailsWithTheServiceMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto failsAll = [] {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-bus", 1);
        SecretServiceKeychain k;
        int failures = 0;
        auto attempt = [&](auto&& call) {
            try {
                call();
            } catch (const KeychainError& e) {
                if (e.hasMessage() && e.code() != 0) {
                    ++failures;
                }
            }
        };
        attempt([&] { k.read("com.korvel.Tarnwick.test", "servers"); });
        attempt([&] { k.store("com.korvel.Tarnwick.test", "servers", "x", "l"); });
        attempt([&] { k.remove("com.korvel.Tarnwick.test", "servers"); });
        std::exit(failures == 3 ? 0 : 1);
    };
    EXPECT_EXIT(failsAll(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::platform
