// The left pane's source for one saved SFTP server: lists one folder at a time, read-only, over
// one session reused until a listing fails. Listings run on workers; several may be in flight and
// only the newest publishes, whatever order they finish in.
#pragma once

#include <memory>

#include "app/leftpane/RemoteSource.h"
#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/sftp/engine/SFTPSession.h"

namespace tarnwick::app {

class SFTPStore : public RemoteSource {
    Q_OBJECT
public:
    struct Options {
        // The saved servers; none means SFTPConnectionStore::shared().
        const SFTPConnectionStore* store = nullptr;
        SFTPSession::Options session;
    };

    SFTPStore(QString serverID, QString displayName, QObject* parent = nullptr);
    SFTPStore(QString serverID, QString displayName, Options options, QObject* parent = nullptr);
    // Closes the session, if any, off the GUI thread.
    ~SFTPStore() override;

    // Lists the folder ("" = the start folder) and publishes it; failures go to sourceError.
    void load(const QString& path) override;
    // Lists currentPath again (the start folder while nothing has been listed).
    void reload() { load(currentPath()); }

    QString serverID() const { return serverID_; }
    QString rootPath() const { return rootPath_; }

    QString icon() const override { return QStringLiteral("terminal"); }
    std::vector<Crumb> crumbs() const override;
    void goUp() override;
    void goHome() override { load(rootPath_); }
    std::optional<LeftDragItem> dragItem(const LeftRow& row) const override;

    QString childPath(const QString& name) const override { return childOf(currentPath(), name); }

    // The server path of a name in a folder: joined with one "/", nothing normalised.
    static QString childOf(const QString& folder, const QString& name);
    // One crumb per folder below the root on the way to `path` (an absolute server path), each
    // with the path up to and including it; none when the path is the root or lies outside it.
    static std::vector<Crumb> crumbsBelow(const QString& root, const QString& path);
    // Whether `path` is the root or lies below it, component by component: a root of /home/ann
    // holds /home/ann/x but not /home/anna.
    static bool isAtOrBelow(const QString& root, const QString& path);

private:
    struct Listing;
    void adoptSession(std::shared_ptr<SFTPSession> session, const QString& root);
    void dropSession();
    static void closeInBackground(std::shared_ptr<SFTPSession> session);

    QString serverID_;
    Options options_;
    QString rootPath_;
    std::shared_ptr<SFTPSession> session_;
};

}  // namespace tarnwick::app
