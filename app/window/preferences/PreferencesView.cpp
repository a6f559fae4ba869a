// The preferences dialog: its four groups, the live defaults, the keyring chain and the test.
#include "app/window/preferences/PreferencesView.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "app/guithread/Tasks.h"
#include "app/sync/engine/ChimewireStore.h"
#include "app/sync/engine/SyncSettings.h"
#include "app/window/chrome/Palette.h"
#include "app/window/preferences/AboutDialog.h"
#include "app/window/preferences/update/UpdateController.h"
#include "platform/Defaults.h"

namespace tarnwick::app::window {
namespace {

// Builds the preferences form and ties it to two places of storage. The checkboxes and the log
// size are read from the defaults and written back as they change. The four notification fields go
// through a queue of jobs that load, save or test one at a time, so these never overlap. filling_
// marks changes the program makes itself, which must not be written back, and dirty_ marks edits
// not yet handed to a save. Showing the dialog reads both places again, and hiding it queues any
// save still due.
QLabel* note(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    // The palette's placeholder role gives the dimmed look and follows the theme; callers that
    // want another colour reset the role.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Returns the box for the column and hands its new layout out through `form`. The constructor uses
// one variable for all groups, so rows go to the group made last.
QGroupBox* group(const QString& title, QFormLayout*& form) {
    auto* box = new QGroupBox(title);
    form = new QFormLayout(box);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(6);
    return box;
}

// A write the defaults refuse is left alone: the control shows the stored value again the next
// time the dialog is shown.
template <class Write>
void tryWrite(Write write) {
    try {
        write();
    } catch (const std::exception&) {
    }
}

}  // namespace

QString PreferencesView::versionText(const std::optional<QString>& shortVersion,
                                     const std::optional<QString>& buildVersion) {
    // A missing text and an empty one are treated alike: "2.3" with no build gives "2.3 (1)", and
    // with neither the result is "1.0 (1)".
    const QString v = shortVersion && !shortVersion->isEmpty() ? *shortVersion : "1.0";
    const QString b = buildVersion && !buildVersion->isEmpty() ? *buildVersion : "1";
    return v + " (" + b + ")";
}

std::string PreferencesView::encodeService(const QString& id, const QString& token,
                                           const QString& group, const QString& icon) {
    ChimewireConfig config;
    config.id = id.toStdString();
    config.token = token.toStdString();
    // An empty group or icon stays unset instead of being stored as an empty text; loadService()
    // turns unset back into an empty field.
    if (!group.isEmpty()) {
        config.groupType = group.toStdString();
    }
    if (!icon.isEmpty()) {
        config.iconUrl = icon.toStdString();
    }
    return config.toJson().dump();
}

// Stores passed in the options are held by reference and must outlive the dialog; null means the
// shared ones. The argument is moved from, so options_ must be initialised before the members that
// read it.
PreferencesView::PreferencesView(Options options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      defaults_(options_.defaults != nullptr ? *options_.defaults : platform::Defaults::standard()),
      chimewire_(options_.chimewire != nullptr ? *options_.chimewire : ChimewireStore::shared()),
      updater_(options_.updater) {
    setWindowTitle(QStringLiteral("Preferences"));
    fillAppBackground(*this);
    // The groups scroll when they are taller than the dialog, as a long form does.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    QFormLayout* form = nullptr;

    // Sync
    column->addWidget(group(QStringLiteral("Sync"), form));
    scheduler_ = new QCheckBox(QStringLiteral("Run scheduled syncs automatically"));
    form->addRow(scheduler_);
    form->addRow(
        note(QStringLiteral("When off, sync jobs only run when you press Run. The local "
                            "source is always read-only.")));
    logSize_ = new QSpinBox;
    // readDefaults() clamps to the same two bounds, so the box and the stored value agree on what
    // is allowed.
    logSize_->setRange(int(syncSettings::logMaxMBLowest), int(syncSettings::logMaxMBHighest));
    logSize_->setSingleStep(1);
    logSize_->setSuffix(QStringLiteral(" MB"));
    logSize_->setFixedWidth(90);
    form->addRow(QStringLiteral("Log size per job"), logSize_);
    form->addRow(note(QStringLiteral(
        "Each sync job keeps its own log, trimmed to this size so it never fills your disk.")));

    // Notifications
    column->addWidget(group(QStringLiteral("Notifications"), form));
    onSuccess_ = new QCheckBox(QStringLiteral("Notify on completed syncs"));
    onError_ = new QCheckBox(QStringLiteral("Notify on sync errors"));
    form->addRow(onSuccess_);
    form->addRow(onError_);
    id_ = new QLineEdit;
    id_->setPlaceholderText(QStringLiteral("device or group id"));
    token_ = new QLineEdit;
    token_->setEchoMode(QLineEdit::Password);
    group_ = new QLineEdit;
    group_->setPlaceholderText(QStringLiteral("threads related alerts"));
    icon_ = new QLineEdit;
    icon_->setPlaceholderText(QStringLiteral("https://…/icon.png"));
    form->addRow(QStringLiteral("Chimewire ID"), id_);
    form->addRow(QStringLiteral("Token"), token_);
    form->addRow(QStringLiteral("Group (optional)"), group_);
    form->addRow(QStringLiteral("Icon URL (optional)"), icon_);
    auto* testRow = new QHBoxLayout;
    test_ = new QPushButton(QString::fromUtf8(sendText));
    testResult_ = note(QString());
    testResult_->setWordWrap(false);
    testResult_->hide();
    testRow->addWidget(test_);
    testRow->addStretch(1);
    testRow->addWidget(testResult_);
    form->addRow(testRow);
    saveError_ = note(QString::fromUtf8(saveFailedText));
    // Clears the dimmed role that note() set, since this line is to be red.
    saveError_->setForegroundRole(QPalette::NoRole);
    saveError_->setStyleSheet(QStringLiteral("color: #C62828;"));
    saveError_->hide();
    form->addRow(saveError_);
    auto* credits = new QVBoxLayout;
    credits->setSpacing(3);
    credits->addWidget(
        note(QStringLiteral("Enter the ID and token from your Chimewire device or group.")));
    auto* powered = new QHBoxLayout;
    powered->setSpacing(4);
    auto* poweredText = note(QStringLiteral("Notifications powered by Chimewire!"));
    poweredText->setWordWrap(false);
    powered->addWidget(poweredText);
    const QUrl site(options_.serviceSite, QUrl::StrictMode);
    // The link appears only for a strictly valid https address with a host. An http address, or a
    // bare host name with no scheme, leaves just the text before it.
    if (site.isValid() && site.scheme() == QLatin1String("https") && !site.host().isEmpty()) {
        // Both parts go into markup, so both are escaped; the reader sees only the host, while the
        // link keeps the whole address.
        auto* link = note(QStringLiteral("<a href=\"%1\">%2</a>")
                              .arg(site.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                   site.host().toHtmlEscaped()));
        link->setWordWrap(false);
        link->setForegroundRole(QPalette::NoRole);
        link->setTextFormat(Qt::RichText);
        link->setOpenExternalLinks(true);
        powered->addWidget(link);
    }
    powered->addStretch(1);
    credits->addLayout(powered);
    form->addRow(credits);

    // Updates
    column->addWidget(group(QStringLiteral("Updates"), form));
    autoUpdate_ = new QCheckBox(QStringLiteral("Automatically check for updates"));
    checkNow_ = new QPushButton(QStringLiteral("Check for Updates Now…"));
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(checkNow_);
    checkRow->addStretch(1);
    form->addRow(autoUpdate_);
    form->addRow(checkRow);
    // This only adds the explanation; readDefaults() is what disables the two controls in the same
    // case.
    if (!updater_ || !updater_->available()) {
        form->addRow(note(QString::fromUtf8(UpdateController::noUpdaterText)));
    }

    // About
    column->addWidget(group(QStringLiteral("About"), form));
    form->addRow(QStringLiteral("Application"), new QLabel(QStringLiteral("Tarnwick")));
    // Versions given in the options win over the built-in ones. One that is given but empty still
    // counts as given, so it shows as "1.0" or "1" and not as the built-in value.
    version_ = new QLabel(versionText(
        options_.shortVersion ? options_.shortVersion : std::optional<QString>(TARNWICK_VERSION),
        options_.buildVersion ? options_.buildVersion
                              : std::optional<QString>(TARNWICK_BUILD_NUMBER)));
    form->addRow(QStringLiteral("Version"), version_);
    form->addRow(note(AboutDialog::description()));
    column->addStretch(1);

    setFixedSize(460, 560);

    connect(scheduler_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when readDefaults() sets the box. Without this check, reading a
        // default would store it, even one the user never chose. The handlers below keep the same
        // rule.
        if (!filling_) {
            tryWrite([&] { defaults_.setBoolLater(syncSettings::schedulerEnabledKey, on); });
        }
    });
    connect(logSize_, &QSpinBox::valueChanged, this, [this](int mb) {
        if (!filling_) {
            tryWrite([&] { defaults_.setIntegerLater(syncSettings::logMaxMBKey, mb); });
        }
    });
    connect(onSuccess_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_) {
            tryWrite([&] { defaults_.setBoolLater(syncSettings::notifyOnSuccessKey, on); });
        }
    });
    connect(onError_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_) {
            tryWrite([&] { defaults_.setBoolLater(syncSettings::notifyOnErrorKey, on); });
        }
    });
    saveTimer_ = new QTimer(this);
    // One shot, started afresh by each edit, so a save is queued once typing has paused for
    // saveDelay and not for every letter.
    saveTimer_->setSingleShot(true);
    saveTimer_->setInterval(options_.saveDelay);
    connect(saveTimer_, &QTimer::timeout, this, &PreferencesView::flushSave);
    for (auto* field : {id_, token_, group_, icon_}) {
        connect(field, &QLineEdit::textChanged, this, &PreferencesView::serviceEdited);
    }
    connect(test_, &QPushButton::clicked, this, &PreferencesView::startTest);
    connect(autoUpdate_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_ && updater_) {
            updater_->setAutomaticallyChecks(on);
        }
    });
    connect(checkNow_, &QPushButton::clicked, this, [this] {
        if (updater_) {
            updater_->checkNow(this);
        }
    });
    // Another process (or another part of this one) may change a key while the dialog is shown;
    // the file is replaced on each write, so its folder is watched.
    auto* watcher = new QFileSystemWatcher(this);
    const auto folder = defaults_.path().parent_path();
    std::error_code ignored;
    // A path that does not exist cannot be watched, so the folder is made first. If that fails the
    // dialog still works, and picks up outside changes the next time it is shown.
    std::filesystem::create_directories(folder, ignored);
    watcher->addPath(QString::fromStdString(folder.string()));
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // While hidden there is nothing to refresh, as showEvent() reads the defaults again. The
        // dialog's own writes can end up here too, and filling_ keeps them from going round in a
        // circle.
        if (isVisible()) {
            readDefaults();
        }
    });
    readDefaults();
    // The service fields are still empty, so the test button starts disabled until loadService()
    // or the user fills in an ID and a token.
    updateTestButton();
}

PreferencesView::~PreferencesView() = default;

void PreferencesView::readDefaults() {
    // Held over all the setters below, whose signals run at once and would otherwise write each
    // value back.
    filling_ = true;
    scheduler_->setChecked(defaults_.getBool(syncSettings::schedulerEnabledKey)
                               .value_or(syncSettings::schedulerEnabledDefault));
    // A stored number outside the range is shown as the nearest bound; since filling_ is set, the
    // stored one is not altered by that.
    logSize_->setValue(int(std::clamp(
        defaults_.getInteger(syncSettings::logMaxMBKey).value_or(syncSettings::logMaxMBDefault),
        syncSettings::logMaxMBLowest, syncSettings::logMaxMBHighest)));
    onSuccess_->setChecked(defaults_.getBool(syncSettings::notifyOnSuccessKey).value_or(false));
    onError_->setChecked(defaults_.getBool(syncSettings::notifyOnErrorKey).value_or(false));
    const bool hasUpdater = updater_ && updater_->available();
    // hasUpdater comes first so that a null updater is not asked. Without one the box is shown
    // unchecked and disabled.
    autoUpdate_->setChecked(hasUpdater && updater_->automaticallyChecks());
    autoUpdate_->setEnabled(hasUpdater);
    checkNow_->setEnabled(hasUpdater);
    filling_ = false;
}

void PreferencesView::present() {
    show();
    raise();
    activateWindow();
}

void PreferencesView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    readDefaults();
    // The defaults are on screen at once, whereas the service fields keep their old text until the
    // queued load answers.
    loadService();
}

void PreferencesView::hideEvent(QHideEvent* event) {
    // An edit whose timer has not run out yet is queued now, so closing the dialog soon after
    // typing does not drop it.
    flushSave();
    QDialog::hideEvent(event);
}

void PreferencesView::enqueue(KeyringJob job) {
    queue_.push_back(std::move(job));
    // When a job is running already, the new one waits its turn: runNext() is called again as each
    // job ends, so jobs run in the order they were queued.
    if (!running_) {
        runNext();
    }
}

void PreferencesView::runNext() {
    if (queue_.empty()) {
        running_ = false;
        return;
    }
    running_ = true;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // The job is a local that is gone before the answer comes, so the callbacks are copied into
    // the lambdas.
    runTask(
        this, [work = job.work](std::stop_token) { return work(); },
        [this, done = job.done](const std::string& result) {
            // The callback runs before the next job starts. If it queues another job, running_ is
            // still true, so that job is only appended and then picked up by runNext(). A callback
            // must not throw, or runNext() would be skipped here.
            done(result);
            runNext();
        },
        [this, failed = job.failed](std::exception_ptr) {
            // A failed job does not stop the queue; the jobs behind it still run.
            failed();
            runNext();
        });
}

void PreferencesView::loadService() {
    ChimewireStore* store = &chimewire_;
    // The configuration travels as JSON text because all jobs share one result type, a string. The
    // work captures only the store, so it touches no widget.
    enqueue({
        .work = [store] { return store->load().toJson().dump(); },
        .done =
            [this](const std::string& encoded) {
                // Fields typed while the load ran win over what it read.
                if (!dirty_) {
                    const auto config = ChimewireConfig::fromJson(kit::json::parse(encoded));
                    // setText() fires textChanged just as typing does. The flag keeps
                    // serviceEdited() from marking the loaded values as edits and saving them
                    // again.
                    filling_ = true;
                    id_->setText(QString::fromStdString(config.id));
                    token_->setText(QString::fromStdString(config.token));
                    group_->setText(QString::fromStdString(config.groupType.value_or("")));
                    icon_->setText(QString::fromStdString(config.iconUrl.value_or("")));
                    filling_ = false;
                    updateTestButton();
                }
                // Tells that the load has ended, not that it worked: it is also emitted after a
                // failure and when the fields were left alone.
                emit serviceLoaded();
            },
        .failed = [this] { emit serviceLoaded(); },
    });
}

void PreferencesView::serviceEdited() {
    // Done before the check on filling_, since the button depends on the fields whoever changed
    // them.
    updateTestButton();
    if (filling_) {
        return;
    }
    dirty_ = true;
    saveTimer_->start();
}

void PreferencesView::flushSave() {
    // Hiding and testing call this before the timer is due; stopping it spares a needless second
    // call.
    saveTimer_->stop();
    if (!dirty_) {
        return;
    }
    // Cleared before the job is queued, so an edit made while the save runs sets it again and gets
    // a save of its own.
    dirty_ = false;
    // The fields are read now, and the job carries this copy; later typing does not change what it
    // stores.
    const std::string encoded =
        encodeService(id_->text(), token_->text(), group_->text(), icon_->text());
    ChimewireStore* store = &chimewire_;
    enqueue({
        .work =
            [store, encoded] {
                store->save(encoded);
                return std::string();
            },
        .done =
            [this](const std::string&) {
                saveError_->hide();
                emit serviceSaved(true);
            },
        .failed =
            [this] {
                saveError_->show();
                // A failed save is not repeated by itself. The next edit or test queues a new one,
                // and the error line stays until a save succeeds.
                emit serviceSaved(false);
            },
    });
}

void PreferencesView::startTest() {
    if (testing_) {
        return;
    }
    testing_ = true;
    testResult_->clear();
    testResult_->hide();
    updateTestButton();
    // The test goes out with what the fields show: their save is queued first.
    dirty_ = true;
    // With dirty_ forced on, a save is queued even when nothing was edited. The queue runs it
    // before the test; should it fail, the test still runs after it.
    flushSave();
    ChimewireStore* store = &chimewire_;
    const auto finish = [this](const QString& text) {
        // Cleared before updateTestButton(), which reads it to choose the button's text and state.
        testing_ = false;
        testResult_->setText(text);
        // An empty answer leaves the result label hidden; any other text is shown as it came.
        testResult_->setVisible(!text.isEmpty());
        updateTestButton();
        emit testFinished(text);
    };
    enqueue({
        .work = [store] { return store->sendTest(); },
        .done = [finish](const std::string& text) { finish(QString::fromStdString(text)); },
        .failed = [finish] { finish(QStringLiteral("Could not send. Check the ID and token.")); },
    });
}

void PreferencesView::updateTestButton() {
    test_->setText(QString::fromUtf8(testing_ ? sendingText : sendText));
    // Both the ID and the token are required, while group and icon may stay empty. During a test
    // the button is off whatever the fields hold.
    test_->setEnabled(!testing_ && !id_->text().isEmpty() && !token_->text().isEmpty());
}

}  // namespace tarnwick::app::window
