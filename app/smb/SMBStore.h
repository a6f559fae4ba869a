// The left pane's source for one saved SMB share: lists one folder of the share at a time,
// read-only, over one logged-in client reused until a listing fails. Listings run on workers;
// only the newest publishes, whatever order they finish in.
#pragma once

#include <memory>

#include "app/leftpane/RemoteSource.h"
#include "app/smb/engine/SMBClient.h"
#include "app/smb/engine/SMBConnectionStore.h"

namespace tarnwick::app {

class SMBStore : public RemoteSource {
    Q_OBJECT
public:
    struct Options {
        // The saved shares; none means SMBConnectionStore::shared().
        const SMBConnectionStore* store = nullptr;
        SMBClient::Options client;
    };

    SMBStore(QString shareID, QString displayName, QObject* parent = nullptr);
    SMBStore(QString shareID, QString displayName, Options options, QObject* parent = nullptr);
    // Logs the client off, if any, off the GUI thread.
    ~SMBStore() override;

    // Lists the share-relative folder ("" = the share root); failures go to sourceError.
    void load(const QString& path) override;
    void loadRoot() { load(QString()); }

    QString shareID() const { return shareID_; }

    QString icon() const override {
        return QStringLiteral("externaldrive.connected.to.line.below");
    }
    std::vector<Crumb> crumbs() const override;
    void goUp() override;
    void goHome() override { load(QString()); }
    std::optional<LeftDragItem> dragItem(const LeftRow& row) const override;

    QString childPath(const QString& name) const override { return childOf(currentPath(), name); }

    // The share-relative path of a name in a folder ("" is the share root).
    static QString childOf(const QString& folder, const QString& name);
    // One crumb per component of a share-relative path, each with the path up to and including
    // it; none for the share root.
    static std::vector<Crumb> crumbsOf(const QString& path);

private:
    struct Listing;
    void adoptClient(std::shared_ptr<SMBClient> client);
    static void logOffInBackground(std::shared_ptr<SMBClient> client);

    QString shareID_;
    Options options_;
    std::shared_ptr<SMBClient> client_;
    bool connected_ = false;
};

}  // namespace tarnwick::app
