// The task table: a task is in it before it can run, so one that ends at once never stays
// behind; cancelAll empties it and stops every task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extension/TaskTable.h"

namespace tarnwick::extension {
namespace {

TEST(TaskTable, TasksThatEndAtOnceLeaveNoEntryAndCancelAllStopsTheRest) {
    TaskTable table;
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        table.start([&](std::stop_token) { ++ran; });
    }
    table.waitIdle();
    EXPECT_EQ(ran, 200);
    EXPECT_EQ(table.size(), 0u);

    std::atomic<int> stopped{0};
    for (int i = 0; i < 3; ++i) {
        table.start([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::yield();
            }
            ++stopped;
        });
    }
    EXPECT_EQ(table.size(), 3u);
    table.cancelAll();
    EXPECT_EQ(table.size(), 0u);
    table.waitIdle();
    EXPECT_EQ(stopped, 3);
}

}  // namespace
}  // namespace tarnwick::extension
