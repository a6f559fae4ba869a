// The known event that ends a model test's "nothing more happens" check: the shared workers and
// the transfers' have ended (all but those the test holds on purpose) and what they posted back has
// been delivered.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include "app/guithread/Tasks.h"

namespace tarnwick::test {

// Waits until at most `held` workers are still busy, then runs one turn of the GUI thread's event
// loop. A worker posts its result before it counts as idle, so every result of an ended task has
// arrived once this returns true; false after thirty seconds (a loaded machine runs workers late).
inline bool workersSettled(int held = 0) {
    const auto busy = [] {
        return app::workerPool().activeThreadCount() + app::transferPool().activeThreadCount();
    };
    if (!QTest::qWaitFor([&] { return busy() <= held; }, 30000)) {
        return false;
    }
    QCoreApplication::sendPostedEvents();
    return true;
}

// Ends a test's models for good: deferred deletions run inside an event-loop turn (they do not run
// outside one), then the workers they handed connections to close are waited for; twice, since a
// close may post one more deletion.
inline void drainDeferredWork() {
    for (int round = 0; round < 2; ++round) {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app::transferPool().waitForDone();
        app::workerPool().waitForDone();
    }
}

}  // namespace tarnwick::test
