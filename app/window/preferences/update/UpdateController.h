// The application's update checker: whether this build has one, its automatic-check switch, the
// check the user asks for and the message that tells its outcome. It only ever opens an https
// download page in the browser, and only when the user asks.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

#include "app/guithread/Tasks.h"
#include "app/window/preferences/update/UpdateFeed.h"

class QMessageBox;
class QWidget;

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app::window {

class UpdateController : public QObject {
    Q_OBJECT
public:
    // The defaults key of the automatic-check switch (absent: off).
    static constexpr const char* automaticKey = "update.automaticCheck";
    static constexpr const char* noUpdaterText =
        "This build of Tarnwick has no update check. Updates come with the package it was "
        "installed from.";
    static constexpr const char* openPageText = "Open Download Page";

    struct Options {
        // Both empty: a build without an updater. The key is base64 of the raw 32-byte key.
        std::string feedUrl;
        std::string publicKeyBase64;
        std::string currentVersion;
        platform::Defaults* defaults = nullptr;  // none: the standard defaults
        platform::HttpClientOptions http;        // extra trust anchors, for tests
        // Opens an https page in the browser; none: the desktop's handler.
        std::function<void(const QString& url)> openUrl;
        // How often the automatic check runs while the switch is on.
        std::chrono::milliseconds interval = std::chrono::hours(24);
    };

    // The options this build was configured with.
    static Options configured();

    explicit UpdateController(Options options, QObject* parent = nullptr);

    // Whether this build has an updater (a feed address and a valid key).
    bool available() const { return available_; }
    bool automaticallyChecks() const;
    // Without an updater nothing is stored.
    void setAutomaticallyChecks(bool on);

    // A check the user asked for: its outcome is shown over `parent`, also when nothing is new.
    // Without an updater the message says that this build has none.
    void checkNow(QWidget* parent);
    // A check nobody asked for: only a newer version is shown.
    void checkInBackground();
    bool checking() const { return checking_; }

    // The message that tells an outcome, window-modal over `parent`; it deletes itself when
    // closed. A newer release gets the button that opens its download page.
    QMessageBox* present(QWidget* parent, const UpdateOutcome& outcome);
    // Opens the page when it is an absolute https URL; false (nothing opened) otherwise.
    bool openDownloadPage(const QString& url);

signals:
    void checkFinished(const tarnwick::app::window::UpdateOutcome& outcome);

private:
    void start(std::function<void(const UpdateOutcome&)> then);
    void armTimer();

    Options options_;
    platform::Defaults& defaults_;
    std::string publicKey_;
    bool available_ = false;
    bool checking_ = false;
    QTimer* timer_ = nullptr;
};

}  // namespace tarnwick::app::window
