// The work of a request or an enumeration, each piece on a thread of its own, kept in a table by
// a random key until it ends so that it can be cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace tarnwick::extension {

// A task is in the table before its thread starts, so a task that ends at once never stays
// behind. Destroying the table neither cancels nor waits: a running task keeps the table's
// state alive until it ends.
class TaskTable {
public:
    using Operation = std::function<void(std::stop_token)>;

    TaskTable();

    // Starts the operation on a new thread; returns the stop source that cancels it.
    std::stop_source start(Operation operation);
    // Takes every task out of the table and cancels each, outside the lock.
    void cancelAll();
    // The number of tasks in the table.
    std::size_t size() const;
    // Waits until every started task has ended (for tests and orderly shut-down).
    void waitIdle() const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        std::map<std::string, std::stop_source> tasks;
        std::size_t running = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::extension
