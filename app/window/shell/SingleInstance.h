// One running application per user: the first launch holds a lock and listens on a local socket
// in the user's private runtime folder; a later launch asks it for a new window and exits.
#pragma once

#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/FileLock.h"
#include "platform/UniqueFd.h"

class QSocketNotifier;

namespace tarnwick::app::window {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this process runs the application
        forwarded,  // the running one was asked for a new window; this process should exit
        failed,     // neither: the lock is held but the running one did not answer
    };

    // `folder` must be private to the user (platform::privateTempDir()).
    explicit SingleInstance(const std::filesystem::path& folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return role_; }
    static constexpr const char* request = "new-window\n";

signals:
    // A later launch asked for a window (primary only).
    void newWindowRequested();

private:
    class Peer;

    bool listen();
    bool forward();

    std::filesystem::path socketPath_;
    // Held for the life of the primary; the system drops it when the process ends.
    std::optional<platform::FileLock> lock_;
    platform::UniqueFd listening_;
    QSocketNotifier* server_ = nullptr;
    Role role_ = Role::failed;
};

}  // namespace tarnwick::app::window
