// The single-instance lock and its socket.
//
//   launch:  try the lock ──taken──> remove a stale socket, listen ──> primary
//                 │held
//                 └──> connect, send "new-window\n", wait for "ok\n" ──> forwarded
//                      (a primary still starting up is tried again for a few seconds) ──> failed
// The folder is the user's own (0700), so no other user can reach the lock or the socket.
#include "app/window/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace tarnwick::app::window {
namespace {

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& folder, QObject* parent)
    : QObject(parent),
      socketPath_(folder / "tarnwick.socket"),
      lock_(qpath(folder / "tarnwick.lock")) {
    // A lock whose process is gone is taken over; a live holder is never considered stale.
    lock_.setStaleLockTime(0);
    if (lock_.tryLock(0)) {
        role_ = listen() ? Role::primary : Role::failed;
        return;
    }
    role_ = forward() ? Role::forwarded : Role::failed;
}

SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();
    }
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(qpath(socketPath_));
    if (!server_->listen(qpath(socketPath_))) {
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (auto* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) {
                    return;
                }
                if (peer->readLine(64) == request) {
                    peer->write("ok\n");
                    peer->flush();
                    emit newWindowRequested();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::forward() {
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(qpath(socketPath_));
        if (socket.waitForConnected(1000)) {
            socket.write(request);
            socket.flush();
            while (!socket.canReadLine() && socket.waitForReadyRead(2000)) {
            }
            return socket.canReadLine() && socket.readLine(16) == "ok\n";
        }
        QThread::msleep(100);
    }
    return false;
}

}  // namespace tarnwick::app::window
