// The sync job store: the job list in the defaults, a thread for each run, the minute timer.
#include "app/sync/ProfileStore.h"

#include <QMetaObject>
#include <QPointer>

#include "app/sync/engine/ChimewireStore.h"
#include "app/sync/engine/PushEngine.h"
#include "app/sync/engine/SyncLog.h"
#include "app/sync/engine/SyncSettings.h"
#include "platform/Defaults.h"
#include "platform/Identity.h"
#include "platform/Log.h"

namespace tarnwick::app {
namespace {

const platform::Logger& logger() {
    static const platform::Logger l(platform::identity::application, "sync");
    return l;
}

const QString startingText = QStringLiteral("Starting\u2026");

}  // namespace

ProfileStore::ProfileStore(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      defaults_(options_.defaults ? *options_.defaults : platform::Defaults::standard()),
      log_(options_.log ? *options_.log : SyncLog::shared()) {
    if (!options_.notify) {
        options_.notify = [](const std::string& name, const std::string& summary) {
            ChimewireStore::shared().runFinished(name, summary);
        };
    }
    if (!options_.runJob) {
        PushEngine::Options engine;
        engine.finder = options_.finder;
        engine.log = &log_;
        options_.runJob = [push = std::make_shared<PushEngine>(engine)](const PushProfile& job,
                                                                        const PushRun& run) {
            return push->push(job, run);
        };
    }
    loadProfiles();
    std::set<std::string> ids;
    for (const auto& p : profiles_) {
        ids.insert(p.id);
    }
    log_.pruneLogs(ids);
    startTimer();
}

ProfileStore::~ProfileStore() {
    // Every thread is asked to stop and joined here; what they still queue to this object is
    // dropped with it.
    for (auto& [token, thread] : threads_) {
        thread->request_stop();
    }
    threads_.clear();
}

SystemTime ProfileStore::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void ProfileStore::setProfiles(std::vector<PushProfile> profiles) {
    if (profiles == profiles_) {
        return;
    }
    profiles_ = std::move(profiles);
    emit profilesChanged();
}

void ProfileStore::setLiveStatus(QMap<QString, QString> status) {
    if (status == liveStatus_) {
        return;
    }
    liveStatus_ = std::move(status);
    emit liveStatusChanged();
}

void ProfileStore::eraseLiveStatus(const std::string& id) {
    auto status = liveStatus_;
    status.remove(QString::fromStdString(id));
    setLiveStatus(std::move(status));
}

void ProfileStore::add(const PushProfile& profile) {
    auto list = profiles_;
    list.push_back(profile);
    setProfiles(std::move(list));
    saveProfiles();
}

void ProfileStore::update(const PushProfile& profile) {
    auto list = profiles_;
    for (auto& p : list) {
        if (p.id == profile.id) {
            // The last run and its result are the store's own record: an editor's copy of the job
            // may predate a run that ended while it was open.
            auto lastRun = p.lastRun;
            auto lastResult = p.lastResult;
            p = profile;
            p.lastRun = std::move(lastRun);
            p.lastResult = std::move(lastResult);
            setProfiles(std::move(list));
            saveProfiles();
            return;
        }
    }
}

void ProfileStore::stopRun(const std::string& id) {
    auto it = runs_.find(id);
    if (it != runs_.end()) {
        if (auto t = threads_.find(it->second.token); t != threads_.end()) {
            t->second->request_stop();
        }
        runs_.erase(it);
    }
    eraseLiveStatus(id);
    lastLiveUpdate_.erase(id);
}

void ProfileStore::deleteJob(const PushProfile& profile) {
    auto list = profiles_;
    std::erase_if(list, [&](const PushProfile& p) { return p.id == profile.id; });
    setProfiles(std::move(list));
    saveProfiles();
    auto it = runs_.find(profile.id);
    if (it != runs_.end()) {
        // The log goes only once the cancelled run can no longer write to it.
        deleteLogAfter_[it->second.token] = profile.id;
        stopRun(profile.id);
    } else {
        log_.deleteLog(profile.id);
    }
}

void ProfileStore::cancel(const PushProfile& profile) {
    stopRun(profile.id);
    auto list = profiles_;
    for (auto& p : list) {
        if (p.id == profile.id) {
            p.lastResult = "Cancelled";
            setProfiles(std::move(list));
            saveProfiles();
            break;
        }
    }
    log_.append("==== CANCELLED  '" + profile.name + "'", profile.id);
}

void ProfileStore::run(const PushProfile& profile, Starter starter) {
    const bool unattended = starter == Starter::scheduler;
    if (runs_.count(profile.id)) {
        return;
    }
    const std::uint64_t token = ++nextToken_;
    runs_[profile.id] = Run{token};
    auto status = liveStatus_;
    status[QString::fromStdString(profile.id)] = startingText;
    setLiveStatus(std::move(status));

    const QPointer<ProfileStore> self(this);
    auto progress = [self, id = profile.id, token](const std::string& text) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, token, text = QString::fromStdString(text)] {
                auto it = self->runs_.find(id);
                if (it != self->runs_.end() && it->second.token == token) {
                    self->updateLiveStatus(id, text);
                }
            },
            Qt::QueuedConnection);
    };
    threads_[token] =
        std::make_unique<std::jthread>([self, profile, token, unattended, progress,
                                        runJob = options_.runJob](std::stop_token stop) {
            const std::string result = runJob(profile, PushRun{progress, stop, unattended});
            QMetaObject::invokeMethod(
                self.data(),
                [self, id = profile.id, token, result, name = profile.name] {
                    self->finished(id, token, result, name);
                },
                Qt::QueuedConnection);
        });
}

void ProfileStore::finished(const std::string& id, std::uint64_t token, const std::string& result,
                            const std::string& name) {
    if (auto t = threads_.find(token); t != threads_.end()) {
        t->second->join();  // its last act was to queue this call
        threads_.erase(t);
    }
    if (auto d = deleteLogAfter_.find(token); d != deleteLogAfter_.end()) {
        log_.deleteLog(d->second);
        deleteLogAfter_.erase(d);
    }
    auto it = runs_.find(id);
    if (it == runs_.end() || it->second.token != token) {
        emit runDiscarded(QString::fromStdString(id));
        return;
    }
    runs_.erase(it);
    eraseLiveStatus(id);
    lastLiveUpdate_.erase(id);
    auto list = profiles_;
    for (auto& p : list) {
        if (p.id == id) {
            p.lastRun = referenceSeconds(now());
            p.lastResult = result;
            setProfiles(std::move(list));
            saveProfiles();
            break;
        }
    }
    // The notification may wait on the network: it goes out from a worker, and runFinished
    // follows once it has returned.
    const std::uint64_t notifyToken = ++nextToken_;
    const QPointer<ProfileStore> self(this);
    threads_[notifyToken] = std::make_unique<std::jthread>([self, notify = options_.notify, id,
                                                            name, result, notifyToken] {
        if (notify) {
            notify(name, result);
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, result, notifyToken] {
                if (auto t = self->threads_.find(notifyToken); t != self->threads_.end()) {
                    t->second->join();
                    self->threads_.erase(t);
                }
                emit self->runFinished(QString::fromStdString(id), QString::fromStdString(result));
            },
            Qt::QueuedConnection);
    });
}

void ProfileStore::updateLiveStatus(const std::string& id, const QString& text) {
    const auto t = now();
    if (auto it = lastLiveUpdate_.find(id);
        it != lastLiveUpdate_.end() && t - it->second < std::chrono::milliseconds(250)) {
        return;
    }
    lastLiveUpdate_[id] = t;
    auto status = liveStatus_;
    status[QString::fromStdString(id)] = text;
    setLiveStatus(std::move(status));
}

// Load: record by record, so that one record that cannot be read costs only itself. Whenever
// anything was left out, the stored text as it stood is kept under backupKey at the next save,
// before the shorter list replaces it.
void ProfileStore::loadProfiles() {
    const auto stored = defaults_.getString(key);
    if (!stored) {
        return;
    }
    DecodedProfiles decoded;
    try {
        decoded = decodeProfiles(*stored);
    } catch (const std::exception& e) {
        decoded.skipped.push_back(e.what());
    }
    for (const auto& reason : decoded.skipped) {
        const std::string line = "skipped a stored sync job that cannot be read: " + reason;
        logger().error(line);
        log_.append(line);
    }
    if (!decoded.skipped.empty()) {
        unreadableStored_ = *stored;
    }
    for (auto& p : decoded.profiles) {
        if (p.smbShareID && p.sftpServerID) {
            p.sftpServerID.reset();
            p.sftpServerName.reset();
            p.sftpPath.reset();
        }
    }
    setProfiles(std::move(decoded.profiles));
}

void ProfileStore::saveProfiles() {
    try {
        const std::string text = encodeProfiles(profiles_);
        if (unreadableStored_) {
            defaults_.setString(backupKey, *unreadableStored_);
            unreadableStored_.reset();
        }
        defaults_.setString(key, text);
    } catch (const std::exception& e) {
        logger().error(std::string("could not save the sync jobs: ") + e.what());
    }
}

void ProfileStore::startTimer() {
    if (timer_) {
        return;
    }
    timer_ = new QTimer(this);
    timer_->setInterval(options_.tick);
    connect(timer_, &QTimer::timeout, this, &ProfileStore::schedulerTick);
    timer_->start();
}

void ProfileStore::schedulerTick() {
    if (!defaults_.getBool(syncSettings::schedulerEnabledKey)
             .value_or(syncSettings::schedulerEnabledDefault)) {
        return;
    }
    const auto t = now();
    const auto snapshot = profiles_;
    for (const auto& p : snapshot) {
        if (isDue(p, t, options_.timeZone)) {
            run(p, Starter::scheduler);
        }
    }
}

}  // namespace tarnwick::app
