// Work off the GUI thread: a job runs on a worker with a std::stop_token, and its result or error
// comes back to the GUI thread by a queued call, dropped when the model that asked is gone.
// Models keep the handles of tasks they may cancel in a TaskMap keyed by UUID.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QUuid>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tarnwick::app {

// The workers every model shares: listings, folder operations, reads of saved lists. The pool is
// wide; idle threads expire.
QThreadPool& workerPool();

// The workers of file transfers, which each hold one for their whole length: a few run at once
// and the rest wait their turn in this pool's queue, so that the shared workers stay free.
inline constexpr int transfersAtOnce = 4;
QThreadPool& transferPool();

// A way back to a GUI-thread object from any thread. Made on the GUI thread (where the object
// lives and dies); post() may then be called from any thread. Calls arrive on the GUI thread in the
// order they were posted and are dropped once the object is destroyed.
class GuiContext {
public:
    GuiContext() = default;
    explicit GuiContext(QObject* context) : guard_(context) {}
    void post(std::function<void()> call) const;

private:
    QPointer<QObject> guard_;
};

// The cancel handle of one task. Copies share the task.
class TaskHandle {
public:
    TaskHandle() : source_(std::nostopstate) {}
    explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}
    void cancel() const { source_.request_stop(); }
    bool cancelRequested() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    mutable std::stop_source source_;
};

// Runs job(std::stop_token) on a worker of `pool`. Then, on the GUI thread and only while context
// lives, onResult(result) (onResult() for a void job) or onError(std::exception_ptr).
template <class Job, class OnResult, class OnError>
TaskHandle runTask(QObject* context, Job job, OnResult onResult, OnError onError,
                   QThreadPool& pool = workerPool()) {
    std::stop_source source;
    const GuiContext back(context);
    auto work = std::make_shared<Job>(std::move(job));
    auto done = std::make_shared<OnResult>(std::move(onResult));
    auto failed = std::make_shared<OnError>(std::move(onError));
    pool.start([back, token = source.get_token(), work, done, failed] {
        using Result = std::invoke_result_t<Job&, std::stop_token>;
        try {
            if constexpr (std::is_void_v<Result>) {
                (*work)(token);
                back.post([done] { (*done)(); });
            } else {
                auto result = std::make_shared<Result>((*work)(token));
                back.post([done, result] { (*done)(std::move(*result)); });
            }
        } catch (...) {
            back.post([failed, error = std::current_exception()] { (*failed)(error); });
        }
    });
    return TaskHandle(std::move(source));
}

// Runs f on a worker and forgets it: work nobody waits for that may wait on the network, such as
// closing a connection.
void inBackground(std::function<void()> f);

// Shares a connection a worker made. Whoever lets go of it last (a listing that used it, the view
// that held it, a result dropped on the GUI thread because its view has gone), `retire` and then
// its destructor (which closes it) run on a worker, exactly once.
template <class Connection, class Retire>
std::shared_ptr<Connection> destroyedOnWorker(std::unique_ptr<Connection> connection,
                                              Retire retire) {
    return std::shared_ptr<Connection>(connection.release(), [retire](Connection* c) {
        inBackground([c, retire] {
            retire(*c);
            delete c;
        });
    });
}
template <class Connection>
std::shared_ptr<Connection> destroyedOnWorker(std::unique_ptr<Connection> connection) {
    return destroyedOnWorker(std::move(connection), [](Connection&) {});
}

// Tasks a model may cancel, keyed by the UUID of what they work for.
class TaskMap {
public:
    void insert(const QUuid& id, TaskHandle task) { tasks_[id] = std::move(task); }
    bool contains(const QUuid& id) const { return tasks_.count(id) != 0; }
    std::size_t size() const { return tasks_.size(); }
    void remove(const QUuid& id) { tasks_.erase(id); }
    // Asks the task to stop; false when there is none under the id. The entry stays until removed.
    bool cancel(const QUuid& id) const {
        const auto it = tasks_.find(id);
        if (it == tasks_.end()) {
            return false;
        }
        it->second.cancel();
        return true;
    }
    void cancelAll() const {
        for (const auto& [id, task] : tasks_) {
            task.cancel();
        }
    }

private:
    std::map<QUuid, TaskHandle> tasks_;
};

}  // namespace tarnwick::app
