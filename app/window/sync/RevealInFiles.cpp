// The file manager's ShowItems call over QtDBus, with the folder opened as the fallback.
#include "app/window/sync/RevealInFiles.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QUrl>
#include <system_error>

namespace tarnwick::app::window {
namespace {

// The folder opened instead; the outcome goes to the caller either way.
void openFolder(const std::filesystem::path& folder, const RevealOptions& options) {
    const bool opened = options.openFolder ? options.openFolder(folder)
                                           : QDesktopServices::openUrl(QUrl::fromLocalFile(
                                                 QString::fromStdString(folder.string())));
    if (options.done) {
        options.done(opened ? RevealOutcome::folderOpened : RevealOutcome::failed);
    }
}

}  // namespace

void revealInFiles(const std::filesystem::path& item, RevealOptions options) {
    std::error_code error;
    std::filesystem::path target = item;
    if (!std::filesystem::exists(target, error)) {
        target = item.parent_path();
    }
    // The folder to open when nobody shows the item: the item itself when it is a folder.
    const std::filesystem::path folder =
        std::filesystem::is_directory(target, error) ? target : target.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder, options);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        options.service, QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri =
        QUrl::fromLocalFile(QString::fromStdString(target.string())).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, options](QDBusPendingCallWatcher*) {
                         if (watcher->isError()) {
                             openFolder(folder, options);
                         } else if (options.done) {
                             options.done(RevealOutcome::shown);
                         }
                         watcher->deleteLater();
                     });
}

}  // namespace tarnwick::app::window
