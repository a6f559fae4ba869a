// The sync job store: the job list in the defaults, a thread for each run, the minute timer.
#include "app/sync/ProfileStore.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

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

template <class F>
void ProfileStore::Link::post(F call) {
    std::lock_guard lock(mutex);
    if (store) {
        // Queued on the store's object: a call still queued when the store ends is dropped with it.
        QMetaObject::invokeMethod(
            store, [call = std::move(call), s = store] { call(s); }, Qt::QueuedConnection);
    }
}

void ProfileStore::Link::end(std::uint64_t token) {
    std::lock_guard lock(mutex);
    working.erase(token);
    ended.notify_all();
}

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
    link_->store = this;
    loadProfiles();
    std::set<std::string> ids;
    for (const auto& p : profiles_) {
        ids.insert(p.id);
    }
    log_.pruneLogs(ids);
    startTimer();
}

// The end: every run is asked to stop, the link is cut (nothing a worker sends arrives any more),
// then the runs get at most quitWait to end. A run still going and a notification in flight are
// left to end on their own: they hold only the link and their own copies.
ProfileStore::~ProfileStore() {
    for (auto& [token, worker] : threads_) {
        if (worker.run) {
            worker.thread->request_stop();
        }
    }
    std::set<std::uint64_t> working;
    {
        std::unique_lock lock(link_->mutex);
        link_->store = nullptr;
        link_->ended.wait_for(lock, options_.quitWait, [this] {
            return std::none_of(link_->working.begin(), link_->working.end(),
                                [this](std::uint64_t t) {
                                    auto it = threads_.find(t);
                                    return it != threads_.end() && it->second.run;
                                });
        });
        working = link_->working;
    }
    for (auto& [token, worker] : threads_) {
        if (working.count(token)) {
            worker.thread->detach();
        } else {
            worker.thread->join();
        }
    }
}

void ProfileStore::joinWorker(std::uint64_t token) {
    if (auto t = threads_.find(token); t != threads_.end()) {
        t->second.thread->join();  // its last act was to queue this call
        threads_.erase(t);
    }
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
            t->second.thread->request_stop();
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
    stopRun(profile.id);
    // A run of the job, also one cancelled before, may still be ending: what it logs from now on
    // is dropped, so no log of the deleted job stays behind.
    log_.retire(profile.id);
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

    auto progress = [link = link_, id = profile.id, token](const std::string& text) {
        link->post([id, token, text = QString::fromStdString(text)](ProfileStore* store) {
            auto it = store->runs_.find(id);
            if (it != store->runs_.end() && it->second.token == token) {
                store->updateLiveStatus(id, text);
            }
        });
    };
    {
        std::lock_guard lock(link_->mutex);
        link_->working.insert(token);
    }
    threads_[token] = Worker{
        std::make_unique<std::jthread>([link = link_, profile, token, unattended, progress,
                                        runJob = options_.runJob](std::stop_token stop) {
            std::string result;
            try {
                result = runJob(profile, PushRun{progress, stop, unattended});
            } catch (const std::exception& e) {
                result = e.what();
            } catch (...) {
                result = "The run failed";
            }
            link->post([id = profile.id, token, result, name = profile.name](ProfileStore* store) {
                store->finished(id, token, result, name);
            });
            link->end(token);
        }),
        true};
}

void ProfileStore::finished(const std::string& id, std::uint64_t token, const std::string& result,
                            const std::string& name) {
    joinWorker(token);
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
    {
        std::lock_guard lock(link_->mutex);
        link_->working.insert(notifyToken);
    }
    threads_[notifyToken] = Worker{
        std::make_unique<std::jthread>([link = link_, notify = options_.notify, id, name, result,
                                        notifyToken] {
            try {
                if (notify) {
                    notify(name, result);
                }
            } catch (const std::exception& e) {
                logger().error(std::string("could not send the run's notification: ") + e.what());
            }
            link->post([id, result, notifyToken](ProfileStore* store) {
                store->joinWorker(notifyToken);
                emit store->runFinished(QString::fromStdString(id), QString::fromStdString(result));
            });
            link->end(notifyToken);
        }),
        false};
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
            defaults_.setStringLater(backupKey, *unreadableStored_);
            unreadableStored_.reset();
        }
        defaults_.setStringLater(key, text);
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
