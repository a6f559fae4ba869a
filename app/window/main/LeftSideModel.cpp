// Switching the left pane's source. The listings the show operations start are not kept: the
// stores drop a listing that a newer one overtook.
#include "app/window/main/LeftSideModel.h"

namespace tarnwick::app::window {

LeftSideModel::LeftSideModel(LocalStore* local, QObject* parent)
    : LeftSideModel(local, Options{}, parent) {}

LeftSideModel::LeftSideModel(LocalStore* local, Options options, QObject* parent)
    : QObject(parent), local_(local), options_(std::move(options)) {
    // The model dereferences local here and in currentSource() without a check, so it must not be
    // null. As a child of the model, it is deleted along with it.
    local_->setParent(this);
}

void LeftSideModel::setKind(SourceKind kind) {
    if (kind_ == kind) {
        return;
    }
    kind_ = kind;
    emit kindChanged();
    emit currentSourceChanged();
}

FileSource& LeftSideModel::currentSource() const {
    if (kind_ == SourceKind::smb && smb_) {
        return *smb_;
    }
    if (kind_ == SourceKind::sftp && sftp_) {
        return *sftp_;
    }
    return *local_;
}

void LeftSideModel::setSMB(SMBStore* store) {
    // The old store lives on until control returns to the event loop, so slots run by the signals
    // below can still let go of it.
    if (smb_ && smb_ != store) {
        smb_->deleteLater();
    }
    smb_ = store;
    emit smbChanged();
    if (kind_ == SourceKind::smb) {
        emit currentSourceChanged();
    }
}

void LeftSideModel::setSFTP(SFTPStore* store) {
    if (sftp_ && sftp_ != store) {
        sftp_->deleteLater();
    }
    sftp_ = store;
    emit sftpChanged();
    if (kind_ == SourceKind::sftp) {
        emit currentSourceChanged();
    }
}

void LeftSideModel::showSMB(const SMBConnection& share) {
    const QString id = QString::fromStdString(share.id);
    // The store is set before the kind, so that listeners woken by setKind() already get this
    // share from currentSource(). If the kind was smb before, setKind() emits nothing and setSMB()
    // has announced a replaced store.
    if (!smb_ || smb_->shareID() != id) {
        setSMB(new SMBStore(id, QString::fromStdString(share.name), options_.smb, this));
    }
    setKind(SourceKind::smb);
    if (smb_) {
        smb_->loadRoot();
    }
}

void LeftSideModel::forgetSMB(const QString& id) {
    if (!smb_ || smb_->shareID() != id) {
        return;
    }
    // While the share is shown, currentSourceChanged fires twice: in setSMB(), where
    // currentSource() already falls back to the local folder although kind_ is still smb, and
    // again in setKind().
    setSMB(nullptr);
    if (kind_ == SourceKind::smb) {
        setKind(SourceKind::local);
        local_->reload();
    }
}

void LeftSideModel::showSFTP(const SFTPConnection& server) {
    const QString id = QString::fromStdString(server.id);
    if (!sftp_ || sftp_->serverID() != id) {
        setSFTP(new SFTPStore(id, QString::fromStdString(server.name), options_.sftp, this));
    }
    setKind(SourceKind::sftp);
    if (sftp_) {
        sftp_->reload();
    }
}

void LeftSideModel::forgetSFTP(const QString& id) {
    if (!sftp_ || sftp_->serverID() != id) {
        return;
    }
    setSFTP(nullptr);
    if (kind_ == SourceKind::sftp) {
        setKind(SourceKind::local);
        local_->reload();
    }
}

}  // namespace tarnwick::app::window
