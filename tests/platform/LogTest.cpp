// Loggers, the capture of tests, and the stderr form used where journald does not run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

TEST(LogCapture, CollectsEveryLevelWithItsLogger) {
    Logger fp("com.korvel.Tarnwick", "fp-signal");
    Logger other("com.korvel.Tarnwick", "defaults");
    fp.debug("before the capture");
    LogCapture capture;
    fp.debug("d");
    fp.info("i");
    other.notice("n");
    fp.error("e");
    const std::vector<LogLine> want = {
        {"com.korvel.Tarnwick", "fp-signal", LogLevel::debug, "d"},
        {"com.korvel.Tarnwick", "fp-signal", LogLevel::info, "i"},
        {"com.korvel.Tarnwick", "defaults", LogLevel::notice, "n"},
        {"com.korvel.Tarnwick", "fp-signal", LogLevel::error, "e"},
    };
    EXPECT_EQ(capture.lines(), want);
    EXPECT_TRUE(capture.contains("n"));
    EXPECT_FALSE(capture.contains("before"));
}

TEST(LogCapture, NestedCapturesSeeTheirOwnLife) {
    Logger log("com.korvel.Tarnwick", "test");
    LogCapture outer;
    log.info("one");
    {
        LogCapture inner;
        log.info("two");
        EXPECT_EQ(inner.lines().size(), 1u);
    }
    log.info("three");
    EXPECT_EQ(outer.lines().size(), 3u);
}

TEST(LogCapture, LinesFromManyThreadsAreAllKept) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            Logger log("com.korvel.Tarnwick", "t" + std::to_string(t));
            for (int i = 0; i < 100; ++i) {
                log.info(std::to_string(i));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(capture.lines().size(), 800u);
}

TEST(Log, OnStderrEachLineIsWrittenWhole) {
    // Where journald runs, this asks for stderr all the same.
    ::setenv("TARNWICK_LOG_STDERR", "1", 1);
    test::TempDir dir;
    const auto file = dir.path() / "stderr";
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    FILE* sink = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(sink), STDERR_FILENO);
    Logger log("com.korvel.Tarnwick", "fp-enumerator");
    log.notice("listing /A failed: 404");
    log.error("two\nlines");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(sink);
    ::unsetenv("TARNWICK_LOG_STDERR");
    EXPECT_EQ(readFile(file),
              "com.korvel.Tarnwick [fp-enumerator] notice: listing /A failed: 404\n"
              "com.korvel.Tarnwick [fp-enumerator] error: two\nlines\n");
}

}  // namespace
}  // namespace tarnwick::platform
