// The update checker's switch, its checks on a worker and the message that tells their outcome.
#include "app/window/preferences/update/UpdateController.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "platform/Base64.h"
#include "platform/Defaults.h"
#include "platform/Ed25519.h"

namespace tarnwick::app::window {

// Decides once, in the constructor, whether update checks can run, then starts them after
// construction, on a repeating timer or when the user asks. These paths meet in start, which runs
// checkForUpdate through runTask and hands the outcome to the caller's function before emitting
// checkFinished. The shared checking_ flag keeps a second check from starting while one is under
// way, and available_ holds them all back when the key or the feed address is unusable.
UpdateController::Options UpdateController::configured() {
    return {
        .feedUrl = TARNWICK_UPDATE_FEED_URL,
        .publicKeyBase64 = TARNWICK_UPDATE_PUBLIC_KEY,
        .currentVersion = TARNWICK_VERSION,
    };
}

UpdateController::UpdateController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      defaults_(options_.defaults != nullptr ? *options_.defaults
                                             : platform::Defaults::standard()) {
    // The decoded size is tested too, since valid base64 can still hold a key of the wrong length.
    // publicKey_ stays empty unless the whole test passes.
    if (const auto key = platform::base64Decode(options_.publicKeyBase64);
        key && key->size() == platform::ed25519PublicKeySize && isHttpsUrl(options_.feedUrl)) {
        publicKey_ = *key;
        available_ = true;
    }
    timer_ = new QTimer(this);
    timer_->setInterval(options_.interval);
    connect(timer_, &QTimer::timeout, this, &UpdateController::checkInBackground);
    armTimer();
    // With the switch on, the first check follows the start of the event loop.
    if (automaticallyChecks()) {
        QTimer::singleShot(0, this, &UpdateController::checkInBackground);
    }
}

bool UpdateController::automaticallyChecks() const {
    // available_ comes first, so a switch stored as on has no effect in a build that cannot check.
    return available_ && defaults_.getBool(automaticKey).value_or(false);
}

void UpdateController::setAutomaticallyChecks(bool on) {
    if (!available_) {
        return;
    }
    // Written by the defaults' writer; a failed write is logged there, and the switch then shows
    // the stored value again at the next opening.
    defaults_.setBoolLater(automaticKey, on);
    armTimer();
}

void UpdateController::armTimer() {
    if (automaticallyChecks()) {
        // Starting an active QTimer restarts its interval. Without this test, arming again 23
        // hours into a 24-hour interval would put the next check off by another full day.
        if (!timer_->isActive()) {
            timer_->start();
        }
    } else {
        timer_->stop();
    }
}

void UpdateController::start(std::function<void(const UpdateOutcome&)> then) {
    checking_ = true;
    UpdateCheckOptions check{
        .feedUrl = options_.feedUrl,
        .publicKey = publicKey_,
        .currentVersion = options_.currentVersion,
        .http = options_.http,
    };
    // The worker's function holds its own copy of the options, so the check reads no member of the
    // controller while it runs.
    runTask(
        this, [check](std::stop_token stop) { return checkForUpdate(check, stop); },
        [this, then](UpdateOutcome outcome) {
            // Cleared before the callback and the signal, so a receiver may start the next check
            // at once. The failure path clears it too, otherwise every later check would be turned
            // away.
            checking_ = false;
            then(outcome);
            emit checkFinished(outcome);
        },
        [this](std::exception_ptr) { checking_ = false; });
}

void UpdateController::checkNow(QWidget* parent) {
    if (!available_) {
        UpdateOutcome none;
        none.message = noUpdaterText;
        present(parent, none);
        emit checkFinished(none);
        return;
    }
    if (checking_) {
        return;  // the check under way tells its outcome
    }
    // The parent may be destroyed while the check runs; the pointer is then null and the message
    // opens without a parent.
    QPointer<QWidget> over(parent);
    start([this, over](const UpdateOutcome& outcome) { present(over, outcome); });
}

void UpdateController::checkInBackground() {
    if (!available_ || checking_) {
        return;
    }
    start([this](const UpdateOutcome& outcome) {
        if (outcome.kind == UpdateOutcome::Kind::newer) {
            present(nullptr, outcome);
        }
    });
}

QMessageBox* UpdateController::present(QWidget* parent, const UpdateOutcome& outcome) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Check for Updates"));
    box->setText(QString::fromStdString(outcome.message));
    // The outcome for a build without an updater keeps the default kind, refused, so available_ is
    // what gives it the information icon instead of a warning.
    box->setIcon(outcome.kind == UpdateOutcome::Kind::refused && available_
                     ? QMessageBox::Warning
                     : QMessageBox::Information);
    if (outcome.kind == UpdateOutcome::Kind::newer) {
        box->setInformativeText(QStringLiteral("The download page opens in your browser."));
        auto* open = box->addButton(QString::fromUtf8(openPageText), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(open);
        const QString url = QString::fromStdString(outcome.downloadUrl);
        connect(open, &QPushButton::clicked, this, [this, url] { openDownloadPage(url); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    if (parent != nullptr) {
        box->setWindowModality(Qt::WindowModal);
    }
    // open returns without waiting for an answer. The box deletes itself on closing, so the
    // returned pointer must not be kept beyond that.
    box->open();
    return box;
}

bool UpdateController::openDownloadPage(const QString& url) {
    if (!isHttpsUrl(url.toStdString())) {
        return false;
    }
    if (options_.openUrl) {
        options_.openUrl(url);
    } else {
        QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
    }
    return true;
}

}  // namespace tarnwick::app::window
