// The tarnwick executable: one running application per user, its dark look, its first window
// and the start-up upkeep.
#include <QApplication>
#include <cstdio>

#include "app/guithread/Tasks.h"
#include "app/staging/DownloadStaging.h"
#include "app/transfers/FinderDomains.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/MainWindow.h"
#include "app/window/shell/SingleInstance.h"
#include "app/window/shell/TarnwickApp.h"
#include "kit/ConnectionStore.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/fileprovider/DBusFileProvider.h"

int main(int argc, char** argv) {
    using namespace tarnwick;
    using namespace tarnwick::app::window;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Korvel"));
    QApplication::setOrganizationDomain(QStringLiteral("korvel.com"));
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setApplicationVersion(QStringLiteral(TARNWICK_VERSION));

    std::filesystem::path runtime;
    try {
        runtime = platform::privateTempDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: no private runtime folder: %s\n", e.what());
        return 1;
    }
    SingleInstance instance(runtime);
    if (instance.role() == SingleInstance::Role::forwarded) {
        return 0;
    }
    if (instance.role() == SingleInstance::Role::failed) {
        std::fprintf(stderr, "tarnwick: another instance holds the lock but does not answer\n");
        return 1;
    }

    applyDarkLook(app);
    auto& defaults = platform::Defaults::standard();
    // The connection store reads the keychain when it is made: first on a worker, not before
    // the first window.
    auto connections = []() -> kit::ConnectionStore& { return kit::ConnectionStore::shared(); };
    WindowServices services{
        .devices = std::make_shared<DeviceDirectory>(connections),
        .domains = std::make_shared<app::MountServiceFinderDomains>(
            app::MountServiceFinderDomains::Options{
                .manager = std::make_shared<fileprovider::DBusFileProviderManager>()}),
    };
    // The one job store: the job list, the runs and the minute scheduler, from launch on.
    services.profiles = std::make_shared<app::ProfileStore>(
        app::ProfileStore::Options{.finder = services.domains.get()});
    TarnwickApp controller(services);
    QObject::connect(&instance, &SingleInstance::newWindowRequested, &controller,
                     &TarnwickApp::newWindow);
    controller.newWindow();
    controller.scheduleLaunchUpkeep({
        .removeDownloadTempRoot = app::removeDownloadTempRoot,
        .serversForReconcile = [connections] { return connections().serversForReconcile(); },
        .domains = services.domains,
        .defaults = &defaults,
    });
    const int status = QApplication::exec();
    // Calls still on workers reach the stores above; they end before those go.
    app::transferPool().waitForDone();
    app::workerPool().waitForDone();
    return status;
}
