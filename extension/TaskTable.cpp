// Task threads and their table.
#include "extension/TaskTable.h"

#include <thread>
#include <utility>
#include <vector>

#include "platform/Files.h"

namespace tarnwick::extension {

TaskTable::TaskTable() : state_(std::make_shared<State>()) {}

std::stop_source TaskTable::start(Operation operation) {
    const auto key = platform::randomUUIDString();
    std::stop_source stop;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.emplace(key, stop);
        ++state_->running;
    }
    std::thread([state = state_, key, stop, operation = std::move(operation)] {
        operation(stop.get_token());
        std::lock_guard lock(state->mutex);
        state->tasks.erase(key);
        --state->running;
        state->idle.notify_all();
    }).detach();
    return stop;
}

void TaskTable::cancelAll() {
    std::map<std::string, std::stop_source> taken;
    {
        std::lock_guard lock(state_->mutex);
        taken.swap(state_->tasks);
    }
    for (auto& [key, stop] : taken) {
        stop.request_stop();
    }
}

std::size_t TaskTable::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

void TaskTable::waitIdle() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace tarnwick::extension
