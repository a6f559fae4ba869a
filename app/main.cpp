// The tarnwick executable: the application object, its dark look and its first window.
#include <QApplication>

#include "app/transfers/ClientDriveService.h"
#include "app/transfers/DriveStore.h"
#include "app/transfers/FinderDomains.h"
#include "app/window/MainWindow.h"
#include "app/window/Palette.h"

int main(int argc, char** argv) {
    using namespace tarnwick::app;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Korvel"));
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    window::applyDarkLook(app);

    auto* store = new DriveStore(std::make_shared<StoreSavedDevices>(),
                                 std::make_shared<UnavailableFinderDomains>());
    auto* main = new window::MainWindow(store);
    main->show();
    return QApplication::exec();
}
