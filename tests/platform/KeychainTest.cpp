// The keychain's error texts, the in-memory keychain and its faults, and the shared keychain.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Keychain.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::platform {
namespace {

using Op = MemoryKeychain::Operation;

TEST(KeychainError, TextIsTheMessageOrTheCode) {
    struct Case {
        int code;
        std::string message;
        std::string what;
        bool hasMessage;
    };
    const std::vector<Case> cases = {
        {2, "Cannot autolaunch D-Bus without X11 $DISPLAY",
         "Cannot autolaunch D-Bus without X11 $DISPLAY", true},
        {7, "", "error 7", false},
        {-1, "", "error -1", false},
    };
    for (const auto& c : cases) {
        KeychainError e(c.code, c.message);
        EXPECT_EQ(e.what(), c.what);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.hasMessage(), c.hasMessage);
    }
}

TEST(MemoryKeychain, StoreReplacesReadsAndRemoves) {
    MemoryKeychain k;
    EXPECT_EQ(k.read("svc", "a"), std::nullopt);
    k.store("svc", "a", "one", "label 1");
    k.store("svc", "a", "two", "label 2");
    k.store("svc", "b", "other", "label b");
    k.store("svc2", "a", "elsewhere", "label c");
    EXPECT_EQ(k.read("svc", "a"), "two");
    EXPECT_EQ(k.label("svc", "a"), "label 2");
    EXPECT_EQ(k.read("svc", "b"), "other");
    EXPECT_EQ(k.read("svc2", "a"), "elsewhere");
    EXPECT_EQ(k.storeCount(), 4u);

    EXPECT_TRUE(k.remove("svc", "a"));
    EXPECT_FALSE(k.remove("svc", "a"));
    EXPECT_EQ(k.removeCount(), 1u);
    EXPECT_EQ(k.read("svc", "a"), std::nullopt);
    EXPECT_EQ(k.label("svc", "a"), std::nullopt);
    EXPECT_EQ(k.read("svc", "b"), "other");
}

TEST(MemoryKeychain, DataKeepsEveryByte) {
    MemoryKeychain k;
    const std::string data("a\0b\xff", 4);
    k.store("s", "a", data, "l");
    EXPECT_EQ(k.read("s", "a"), data);
}

TEST(MemoryKeychain, FailNextFailsOnceForThatOperationOnly) {
    for (Op op : {Op::read, Op::store, Op::remove}) {
        SCOPED_TRACE(static_cast<int>(op));
        MemoryKeychain k;
        k.store("s", "a", "kept", "l");
        k.failNext(op, 36, "The name is not activatable");
        auto call = [&](Op which) {
            switch (which) {
                case Op::read:
                    k.read("s", "a");
                    break;
                case Op::store:
                    k.store("s", "a", "new", "l");
                    break;
                case Op::remove:
                    k.remove("s", "a");
                    break;
            }
        };
        for (Op other : {Op::read, Op::store, Op::remove}) {
            if (other != op) {
                EXPECT_NO_THROW(call(other));
            }
        }
        try {
            call(op);
            ADD_FAILURE() << "no error";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.code(), 36);
            EXPECT_STREQ(e.what(), "The name is not activatable");
        }
        EXPECT_NO_THROW(call(op));
    }
}

TEST(MemoryKeychain, FailedStoreWritesNothing) {
    MemoryKeychain k;
    k.store("s", "a", "old", "l");
    k.failNext(Op::store, 5);
    EXPECT_THROW(k.store("s", "a", "new", "l"), KeychainError);
    EXPECT_EQ(k.storeCount(), 1u);
    EXPECT_EQ(k.read("s", "a"), "old");
}

TEST(MemoryKeychain, FailAlwaysUntilCleared) {
    MemoryKeychain k;
    k.failAlways(Op::read, 9);
    for (int i = 0; i < 3; ++i) {
        try {
            k.read("s", "a");
            ADD_FAILURE() << "no error";
        } catch (const KeychainError& e) {
            EXPECT_FALSE(e.hasMessage());
            EXPECT_STREQ(e.what(), "error 9");
        }
    }
    k.clearFaults();
    EXPECT_EQ(k.read("s", "a"), std::nullopt);
}

TEST(MemoryKeychain, SafeFromSeveralThreads) {
    MemoryKeychain k;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&k, t] {
            for (int i = 0; i < 200; ++i) {
                k.store("s", std::to_string(t), std::to_string(i), "l");
                k.read("s", std::to_string(t));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(k.storeCount(), 1600u);
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(k.read("s", std::to_string(t)), "199");
    }
}

TEST(SharedKeychain, ReplacedForTestsAndEarlierReferencesStayValid) {
    auto first = std::make_shared<MemoryKeychain>();
    setSharedKeychain(first);
    Keychain& earlier = sharedKeychain();
    EXPECT_EQ(&earlier, first.get());
    auto second = std::make_shared<MemoryKeychain>();
    setSharedKeychain(second);
    first.reset();
    EXPECT_EQ(&sharedKeychain(), second.get());
    earlier.store("s", "a", "still alive", "l");
    EXPECT_EQ(earlier.read("s", "a"), "still alive");
    EXPECT_EQ(second->read("s", "a"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
