// The worker pool the GUI thread's tasks run on.
#include "app/guithread/Tasks.h"

namespace tarnwick::app {

// Never destroyed (nor the transfers' pool): a transfer still running when the application quits
// must not hold the exit up.
QThreadPool& workerPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(256);
        return p;
    }();
    return *pool;
}

QThreadPool& transferPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(transfersAtOnce);
        return p;
    }();
    return *pool;
}

void inBackground(std::function<void()> f) {
    workerPool().start(std::move(f));
}

void GuiContext::post(std::function<void()> call) const {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // Posted to the application object, which outlives every model, and checked there: posting to
    // the model itself from a worker could race with its destruction on the GUI thread.
    QMetaObject::invokeMethod(
        app,
        [guard = guard_, call = std::move(call)] {
            if (guard) {
                call();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace tarnwick::app
