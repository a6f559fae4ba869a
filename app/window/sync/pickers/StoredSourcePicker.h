// What the SFTP and SMB folder pickers share: a connection of their own to one record of a Store
// (SFTPConnectionStore, SMBConnectionStore), made on a worker from its credentials when the sheet
// first comes on screen and let go when it leaves.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/guithread/QtText.h"
#include "app/guithread/Tasks.h"
#include "app/window/sync/pickers/FolderPickerSheet.h"

namespace tarnwick::app::window {

template <class Store, class Connection>
class StoredSourcePicker : public FolderPickerSheet {
protected:
    using Credentials = typename decltype(std::declval<const Store&>().credentials(
        std::declval<const std::string&>()))::value_type;
    // A connection made and ready to list, and what it resolved the start folder to (its
    // protocol's own path; empty where it resolves none).
    struct Opened {
        std::shared_ptr<Connection> connection;
        QString root;
    };
    // On a worker: connects with the record's credentials. Throws on failure.
    using Connect = std::function<Opened(const Credentials&)>;

    // id: the saved record's id; store: the saved records, none meaning Store::shared().
    StoredSourcePicker(const Look& look, OnChoose onChoose, const QString& id, const Store* store,
                       QWidget* parent)
        : FolderPickerSheet(look, std::move(onChoose), parent), id_(id), store_(store) {}

    // Start-up:
    //   worker: read the record's credentials (none: `unavailable` shows, nothing is connected),
    //           then `connect` with them;
    //   GUI:    a sheet dismissed meanwhile lets the connection go (whoever holds it last closes
    //           it, on a worker); otherwise keep it, hand `opened` the root, and list. A failure
    //           shows its text.
    void connectThenList(Connect connect, const QString& unavailable,
                         std::function<void(const QString& root)> opened) {
        const Store* store = store_ != nullptr ? store_ : &Store::shared();
        runTask(
            this,
            [store, id = id_.toStdString(),
             connect = std::move(connect)](std::stop_token) -> std::optional<Opened> {
                const auto credentials = store->credentials(id);
                if (!credentials) {
                    return std::nullopt;
                }
                return connect(*credentials);
            },
            [this, unavailable, opened = std::move(opened)](std::optional<Opened> o) {
                if (!o) {
                    setLoadError(unavailable);
                    return;
                }
                if (isDismissed()) {
                    return;
                }
                connection_ = std::move(o->connection);
                opened(o->root);
                listFolders();
            },
            [this](std::exception_ptr error) { setLoadError(messageOf(error)); });
    }

    // The connection to list with; none until connected and once let go.
    const std::shared_ptr<Connection>& connection() const { return connection_; }
    void letGo() override { connection_.reset(); }

private:
    QString id_;
    const Store* store_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace tarnwick::app::window
