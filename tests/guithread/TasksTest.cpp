// The task helper: work on a worker, results and errors back on the GUI thread, dropped for a
// context that is gone, cancellation through the stop token and the task map.
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <stdexcept>

#include "app/guithread/Tasks.h"
#include "platform/Cancelled.h"

using namespace tarnwick::app;

// Runs jobs on worker threads and watches what reaches the test's own thread, which plays the GUI
// thread. A callback arrives only when that thread's event loop turns, so the tests wait with QTRY
// macros or qWait instead of blocking. Jobs and callbacks capture locals by reference, and atomics
// carry the signals that cross threads while a job is still running.
class TasksTest : public QObject {
    Q_OBJECT

private slots:
    void resultArrivesOnTheGuiThread() {
        QObject context;
        QThread* worker = nullptr;
        std::optional<int> result;
        QThread* deliveredOn = nullptr;
        runTask(
            &context,
            [&](std::stop_token) {
                worker = QThread::currentThread();
                return 42;
            },
            [&](int value) {
                result = value;
                deliveredOn = QThread::currentThread();
            },
            [](std::exception_ptr) { QFAIL("no error expected"); });
        // Spins the event loop until the callback has run; a plain blocking wait would keep the
        // posted result from being delivered.
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, 42);
        QVERIFY(worker != QThread::currentThread());
        QCOMPARE(deliveredOn, QThread::currentThread());
    }

    void errorArrivesAsTheThrownValue() {
        QObject context;
        std::string message;
        bool voidDone = false;
        // The job returns nothing, so its success callback takes no argument; the flag shows that
        // a throwing job does not call it as well.
        runTask(
            &context, [](std::stop_token) { throw std::runtime_error("listing failed"); },
            [&] { voidDone = true; },
            [&](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::runtime_error& err) {
                    message = err.what();
                }
            });
        QTRY_COMPARE(message, std::string("listing failed"));
        QVERIFY(!voidDone);
    }

    void resultForADestroyedContextIsDropped() {
        auto context = std::make_unique<QObject>();
        // Holds the job on its worker until the context is destroyed, so the result is certain to
        // come after the context has gone.
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        bool delivered = false;
        runTask(
            context.get(),
            [&](std::stop_token) {
                while (!release) {
                    QThread::msleep(1);
                }
                finished = true;
                return 1;
            },
            [&](int) { delivered = true; }, [&](std::exception_ptr) { delivered = true; });
        context.reset();
        release = true;
        QTRY_VERIFY(finished.load());
        // The job sets finished before it returns, so its result may still be on the way; these 50
        // ms of event loop give a wrong delivery time to show up.
        QTest::qWait(50);
        QVERIFY(!delivered);
    }

    void cancelReachesTheJobThroughTheMap() {
        QObject context;
        TaskMap tasks;
        const QUuid id = QUuid::createUuid();
        std::atomic<bool> started{false};
        bool cancelled = false;
        tasks.insert(id, runTask(
                             &context,
                             [&](std::stop_token token) {
                                 started = true;
                                 // The job has no other way out of this loop, so the Cancelled it
                                 // throws proves that the stop request came through the map.
                                 while (!token.stop_requested()) {
                                     QThread::msleep(1);
                                 }
                                 throw tarnwick::platform::Cancelled();
                             },
                             [] {},
                             [&](std::exception_ptr e) {
                                 try {
                                     std::rethrow_exception(e);
                                 } catch (const tarnwick::platform::Cancelled&) {
                                     cancelled = true;
                                 }
                             }));
        // Waiting for the job to start makes sure the cancel hits a running job, not one still in
        // the queue.
        QTRY_VERIFY(started.load());
        QVERIFY(tasks.contains(id));
        QVERIFY(tasks.cancel(id));
        QVERIFY(!tasks.cancel(QUuid::createUuid()));
        QTRY_VERIFY(cancelled);
        tasks.remove(id);
        QCOMPARE(tasks.size(), std::size_t(0));
    }

    void postsKeepTheirOrder() {
        QObject context;
        std::vector<int> seen;
        const GuiContext back(&context);
        std::atomic<bool> posted{false};
        workerPool().start([&] {
            for (int i = 0; i < 100; ++i) {
                // The index is captured by value, because the loop moves on before the GUI thread
                // runs the callback.
                back.post([&seen, i] { seen.push_back(i); });
            }
            posted = true;
        });
        QTRY_COMPARE(seen.size(), std::size_t(100));
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(seen[std::size_t(i)], i);
        }
    }
};

QTEST_GUILESS_MAIN(TasksTest)
#include "TasksTest.moc"
