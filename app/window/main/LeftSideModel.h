// Which source the left pane shows: the local folder (kept for the window's life), the SMB share
// or the SFTP server last shown (at most one of each kept, connection included), and the kind
// that names one of them. Showing a share or server starts its listing.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "app/leftpane/LocalStore.h"
#include "app/sftp/SFTPStore.h"
#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/SMBStore.h"
#include "app/smb/engine/SMBConnectionStore.h"

namespace tarnwick::app::window {

class LeftSideModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(SourceKind kind READ kind WRITE setKind NOTIFY kindChanged)
public:
    enum class SourceKind { local, smb, sftp };
    Q_ENUM(SourceKind)

    // How the SMB and SFTP stores this model makes reach their saved records and servers.
    struct Options {
        SMBStore::Options smb;
        SFTPStore::Options sftp;
    };

    // Takes ownership of `local`.
    explicit LeftSideModel(LocalStore* local, QObject* parent = nullptr);
    LeftSideModel(LocalStore* local, Options options, QObject* parent = nullptr);

    LocalStore& local() const { return *local_; }
    SMBStore* smb() const { return smb_; }
    SFTPStore* sftp() const { return sftp_; }
    SourceKind kind() const { return kind_; }
    // Publishes only a change.
    void setKind(SourceKind kind);

    // The store kind names, the local folder when that store is absent.
    FileSource& currentSource() const;

    // Shows the share: its store is kept when it is the same share (else replaced), and its root
    // is listed, also when it was shown already.
    void showSMB(const SMBConnection& share);
    // Drops the store when it is that share's; back to the local folder, listed afresh, when it
    // was shown.
    void forgetSMB(const QString& id);
    // Shows the server: its store is kept when it is the same server (else replaced), and its
    // current folder is listed again.
    void showSFTP(const SFTPConnection& server);
    void forgetSFTP(const QString& id);

signals:
    void kindChanged();
    // Every write of the store, also of the same value.
    void smbChanged();
    void sftpChanged();
    // The source currentSource() names may be another one now.
    void currentSourceChanged();

private:
    void setSMB(SMBStore* store);
    void setSFTP(SFTPStore* store);

    LocalStore* local_;
    Options options_;
    // Owned; released with deleteLater, so that no store is deleted inside its own signal.
    QPointer<SMBStore> smb_;
    QPointer<SFTPStore> sftp_;
    SourceKind kind_ = SourceKind::local;
};

}  // namespace tarnwick::app::window
