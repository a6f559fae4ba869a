// The notification sender against a loopback HTTPS receiver that records each request: the request
// (path segment, token query, body), the answer statuses, what is refused without a request (no
// id or token, no or an http service address, an unknown certificate) and that the token reaches no
// log line; the record in the keyring; the notification rule after a run.
#include <gtest/gtest.h>

#include <mutex>

#include "app/sync/engine/ChimewireStore.h"
#include "kit/KeychainListRecord.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::app {
namespace {

struct Seen {
    std::string target;
    std::string contentType;
    kit::json::Json body;
};

class ChimewireStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            seen.push_back({req.target, req.get_header_value("Content-Type"),
                            kit::json::Json::parse(req.body, nullptr, false)});
            res.status = status;
        });
        server.start();
        defaults.setString(ChimewireStore::baseURLKey, server.baseUrl() + "/");
    }

    std::vector<Seen> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    ChimewireStore store(bool trustTheReceiver = true) {
        ChimewireStore::Options o;
        o.keychain = &keychain;
        o.defaults = &defaults;
        if (trustTheReceiver) {
            o.http.caFile = certificate.certFile.string();
        }
        return ChimewireStore(o);
    }

    test::TempDir dir{"chimewire"};
    test::TestCertificate certificate = test::makeTestCertificate(dir.path());
    test::LoopbackServer server{certificate.certFile, certificate.keyFile};
    platform::Defaults defaults{dir.path() / "defaults.json"};
    platform::MemoryKeychain keychain;
    std::mutex mutex;
    std::vector<Seen> seen;
    int status = 200;
    const ChimewireConfig config{"room/42 ?", "t0k&n=1", "", std::nullopt};
};

TEST_F(ChimewireStoreTest, ARequestCarriesTheIdAsOneSegmentTheTokenAsQueryAndTheBody) {
    platform::LogCapture capture;
    EXPECT_TRUE(store().send(config, "Sync complete: Photos", "Pushed 1"));
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].target, "/chimewire-json/room%2F42%20%3F?token=t0k%26n%3D1");
    EXPECT_EQ(r[0].contentType, "application/json");
    EXPECT_EQ(r[0].body,
              (kit::json::Json{{"title", "Sync complete: Photos"}, {"text", "Pushed 1"}}));
    auto withExtras = config;
    withExtras.groupType = "devices";
    withExtras.iconUrl = "https://example.invalid/i.png";
    EXPECT_TRUE(store().send(withExtras, "t", "x"));
    EXPECT_EQ(requests()[1].body["groupType"], "devices");
    EXPECT_EQ(requests()[1].body["iconUrl"], "https://example.invalid/i.png");
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find("t0k"), std::string::npos) << line.message;
    }
}

TEST_F(ChimewireStoreTest, AnswersOutside2xxAndUnsentRequestsGiveFalse) {
    for (const auto& [answer, sent] :
         {std::pair{200, true}, {204, true}, {404, false}, {500, false}}) {
        status = answer;
        EXPECT_EQ(store().send(config, "t", "x"), sent) << answer;
    }
    status = 200;
    const std::size_t before = requests().size();
    platform::LogCapture capture;
    struct Case {
        const char* what;
        std::function<bool()> send;
        std::string logged;
    };
    const Case cases[] = {
        {"no id",
         [&] {
             return store().send({"", "t", {}, {}}, "t", "x");
         },
         "no Chimewire id"},
        {"no token",
         [&] {
             return store().send({"i", "", {}, {}}, "t", "x");
         },
         "no Chimewire id"},
        {"no service address",
         [&] {
             defaults.remove(ChimewireStore::baseURLKey);
             return store().send(config, "t", "x");
         },
         "chimewire.baseURL"},
        {"an http address",
         [&] {
             defaults.setString(ChimewireStore::baseURLKey, "http://127.0.0.1:1");
             return store().send(config, "t", "x");
         },
         "must be an https URL"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.send()) << c.what;
        EXPECT_TRUE(capture.contains(c.logged)) << c.what;
    }
    EXPECT_EQ(requests().size(), before);
    defaults.setString(ChimewireStore::baseURLKey, server.baseUrl());
    EXPECT_FALSE(store(/*trustTheReceiver=*/false).send(config, "t", "x"));
    EXPECT_TRUE(capture.contains("certificate was refused"));
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find("t0k"), std::string::npos) << line.message;
    }
}

TEST_F(ChimewireStoreTest, TheRecordLivesInTheKeyringAndAnUnreadableOneIsEmpty) {
    auto s = store();
    EXPECT_EQ(s.load(), ChimewireConfig{});
    EXPECT_EQ(s.sendTest(), "Enter your Chimewire ID and token first.");
    s.save(R"({"id":"room","token":"secret"})");
    EXPECT_EQ(s.load(), (ChimewireConfig{"room", "secret", std::nullopt, std::nullopt}));
    EXPECT_EQ(s.sendTest(), "Test notification sent.");
    EXPECT_EQ(requests().back().body["text"], "Test notification \u2705");
    status = 500;
    EXPECT_EQ(s.sendTest(), "Could not send. Check the ID and token.");
    s.save(R"({"id":"room"})");
    EXPECT_EQ(s.load(), ChimewireConfig{});
    EXPECT_FALSE(defaults.getString("token"));
    keychain.failNext(platform::MemoryKeychain::Operation::store, 7, "locked");
    try {
        s.save("{}");
        FAIL() << "a failed store was not reported";
    } catch (const KeychainStoreError& e) {
        EXPECT_EQ(e.domain(), "ChimewireStore");
        EXPECT_EQ(e.code(), 7);
    }
}

TEST_F(ChimewireStoreTest, ARunIsAnnouncedByItsOutcomeAndTheSwitches) {
    store().save(R"({"id":"room","token":"secret"})");
    struct Case {
        std::string summary;
        std::optional<bool> onSuccess, onError;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"Pushed 3, overwritten 0, skipped 1  \u00b7  2s", true, std::nullopt, "Sync complete: J"},
        {"Pushed 3, overwritten 0, skipped 1  \u00b7  2s", std::nullopt, true, std::nullopt},
        {"Pushed 1, overwritten 0, skipped 0, failed 2  \u00b7  2s", true, true, "Sync failed: J"},
        {"Connection unavailable", std::nullopt, true, "Sync failed: J"},
        {"Connection unavailable", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        defaults.remove("notify.onSuccess");
        defaults.remove("notify.onError");
        if (c.onSuccess) {
            defaults.setBool("notify.onSuccess", *c.onSuccess);
        }
        if (c.onError) {
            defaults.setBool("notify.onError", *c.onError);
        }
        const std::size_t before = requests().size();
        store().runFinished("J", c.summary);
        const auto r = requests();
        ASSERT_EQ(r.size(), before + (c.title ? 1 : 0));
        if (c.title) {
            EXPECT_EQ(r.back().body["title"], *c.title);
            EXPECT_EQ(r.back().body["text"], c.summary);
        }
    }
}

}  // namespace
}  // namespace tarnwick::app
