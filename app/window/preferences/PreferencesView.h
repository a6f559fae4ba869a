// The preferences: the scheduler switch and the log size bound live to the defaults, the
// notification switches and the Chimewire settings kept in the keyring, the update switch and
// check, and the application's version. One dialog for the whole application, in the system look.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app {
class ChimewireStore;
}

namespace tarnwick::app::window {

class UpdateController;

// The keyring is never touched on the GUI thread: loads, saves and the test message run on a
// worker one after the other in the order they were asked for, so a later save never loses to an
// earlier one. The typed service fields are saved a short while after the last change, and at
// once before a test and when the dialog closes.
class PreferencesView : public QDialog {
    Q_OBJECT
public:
    struct Options {
        platform::Defaults* defaults = nullptr;  // none: the standard defaults
        ChimewireStore* chimewire = nullptr;     // none: the process's store
        UpdateController* updater = nullptr;     // none: a build without an update check
        // The version and build shown; none: this build's.
        std::optional<QString> shortVersion;
        std::optional<QString> buildVersion;
        // The notification service's web site (https); empty: no link.
        QString serviceSite;
        std::chrono::milliseconds saveDelay{500};
    };

    static constexpr const char* sendText = "Send Test Notification";
    static constexpr const char* sendingText = "Sending…";
    static constexpr const char* saveFailedText =
        "Couldn't save to the keyring; the fields keep what you typed and the next change tries "
        "again.";

    explicit PreferencesView(Options options, QWidget* parent = nullptr);
    ~PreferencesView() override;

    // "1.0 (1)" from the two version entries, each with its fallback.
    static QString versionText(const std::optional<QString>& shortVersion,
                               const std::optional<QString>& buildVersion);
    // The service fields as the keyring record's JSON text (empty optional fields are left out).
    static std::string encodeService(const QString& id, const QString& token, const QString& group,
                                     const QString& icon);

    // Shows the dialog, reloaded from the defaults, the updater and the keyring, and raises it.
    void present();
    // Saves the service fields now when they changed since the last save.
    void flushSave();
    // Whether keyring work is queued or running.
    bool keyringBusy() const { return running_ || !queue_.empty(); }

    QCheckBox* schedulerSwitch() const { return scheduler_; }
    QSpinBox* logSizeBox() const { return logSize_; }
    QCheckBox* notifyOnSuccessSwitch() const { return onSuccess_; }
    QCheckBox* notifyOnErrorSwitch() const { return onError_; }
    QLineEdit* idField() const { return id_; }
    QLineEdit* tokenField() const { return token_; }
    QLineEdit* groupField() const { return group_; }
    QLineEdit* iconField() const { return icon_; }
    QPushButton* testButton() const { return test_; }
    QLabel* testResultLabel() const { return testResult_; }
    QLabel* saveErrorLabel() const { return saveError_; }
    QCheckBox* autoUpdateSwitch() const { return autoUpdate_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QLabel* versionLabel() const { return version_; }

signals:
    // The keyring's record was loaded into the fields.
    void serviceLoaded();
    // A save of the service fields ended (ok: it went through).
    void serviceSaved(bool ok);
    // A test message ended with the text shown beside the button.
    void testFinished(const QString& result);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct KeyringJob {
        std::function<std::string()> work;
        std::function<void(const std::string&)> done;
        std::function<void()> failed;
    };
    void enqueue(KeyringJob job);
    void runNext();
    void readDefaults();
    void loadService();
    void serviceEdited();
    void startTest();
    void updateTestButton();

    Options options_;
    platform::Defaults& defaults_;
    ChimewireStore& chimewire_;
    QPointer<UpdateController> updater_;
    QCheckBox* scheduler_ = nullptr;
    QSpinBox* logSize_ = nullptr;
    QCheckBox* onSuccess_ = nullptr;
    QCheckBox* onError_ = nullptr;
    QLineEdit* id_ = nullptr;
    QLineEdit* token_ = nullptr;
    QLineEdit* group_ = nullptr;
    QLineEdit* icon_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* testResult_ = nullptr;
    QLabel* saveError_ = nullptr;
    QCheckBox* autoUpdate_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QLabel* version_ = nullptr;
    QTimer* saveTimer_ = nullptr;
    bool testing_ = false;
    bool dirty_ = false;
    bool filling_ = false;
    bool running_ = false;
    std::deque<KeyringJob> queue_;
};

}  // namespace tarnwick::app::window
