// The application's one store of sync jobs on the GUI thread: the job list kept in the user
// defaults, the runs in flight with their live status, and the scheduler that starts due jobs.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/engine/JobSchedule.h"
#include "app/sync/engine/PushProfile.h"
#include "app/sync/engine/PushRun.h"

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app {

class FinderDomains;
class SyncLog;

// Each run works on a thread of its own; its progress and its end come back here by queued calls.
// A run is known by a token of its own, so that the end or a late progress text of a cancelled run
// never touches a newer run of the same job. The job list is saved through the defaults' writer,
// in order, so no change waits for the disk on the GUI thread. At its end the store stops the
// runs, waits for them at most quitWait, and lets a notification in flight go: the workers reach
// the store only through a link that the end cuts.
class ProfileStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* key = "pushProfiles.v2";
    // Where an undecodable stored list is kept before the first save replaces it.
    static constexpr const char* backupKey = "pushProfiles.v2.unreadable";

    struct Options {
        platform::Defaults* defaults = nullptr;  // none: the standard defaults
        SyncLog* log = nullptr;                  // none: the shared log
        // Runs one job; none: the push engine on the process's stores, telling `finder`.
        RunJob runJob;
        FinderDomains* finder = nullptr;
        // Told the outcome of every run that ended on its own; runs on a worker. None: the
        // notification sender.
        std::function<void(const std::string& jobName, const std::string& summary)> notify;
        std::function<SystemTime()> clock;  // none: the system clock
        std::string timeZone;               // empty: the system's zone
        std::chrono::milliseconds tick{60000};
        // How long the end of the store waits for the runs it stopped; a run still going then is
        // left to end on its own, and what it sends back is dropped.
        std::chrono::milliseconds quitWait{3000};
    };

    explicit ProfileStore(Options options, QObject* parent = nullptr);
    ~ProfileStore() override;

    const std::vector<PushProfile>& profiles() const { return profiles_; }
    const QMap<QString, QString>& liveStatus() const { return liveStatus_; }
    void setProfiles(std::vector<PushProfile> profiles);
    void setLiveStatus(QMap<QString, QString> status);

    void add(const PushProfile& profile);
    // Replaces the stored job with the same id in place, keeping the stored last run and result.
    void update(const PushProfile& profile);
    void deleteJob(const PushProfile& profile);
    void cancel(const PushProfile& profile);
    // Who starts a run: a person, or the scheduler with nobody there (an SFTP host key never
    // seen before is then refused).
    enum class Starter { user, scheduler };
    // Starts a run unless the job is running; runFinished follows once its outcome is recorded
    // and the notification has been sent.
    void run(const PushProfile& profile, Starter starter = Starter::user);
    bool isRunning(const std::string& id) const { return runs_.count(id) != 0; }

    void loadProfiles();
    void saveProfiles();
    void startTimer();
    void schedulerTick();
    void updateLiveStatus(const std::string& id, const QString& text);

    QTimer* timer() const { return timer_; }

signals:
    void profilesChanged();
    void liveStatusChanged();
    // A run ended on its own and its outcome was recorded and handed to the notifier.
    void runFinished(const QString& id, const QString& result);
    // A run that was cancelled or whose job was deleted has ended (nothing was recorded).
    void runDiscarded(const QString& id);

private:
    struct Run {
        std::uint64_t token = 0;
    };
    // What the workers share with the store: the store while it lives, and the workers still in
    // their bodies.
    struct Link {
        std::mutex mutex;
        std::condition_variable ended;
        ProfileStore* store = nullptr;
        std::set<std::uint64_t> working;
        // Queues `call` (given the store) on the store's thread while the store lives; nothing once
        // it has gone.
        template <class F>
        void post(F call);
        void end(std::uint64_t token);
    };
    struct Worker {
        std::unique_ptr<std::jthread> thread;
        bool run = false;  // a run, not a notification
    };
    void finished(const std::string& id, std::uint64_t token, const std::string& result,
                  const std::string& name);
    void stopRun(const std::string& id);
    void eraseLiveStatus(const std::string& id);
    SystemTime now() const;

    Options options_;
    platform::Defaults& defaults_;
    SyncLog& log_;
    std::vector<PushProfile> profiles_;
    QMap<QString, QString> liveStatus_;
    QTimer* timer_ = nullptr;
    std::map<std::string, Run> runs_;  // the jobs whose run is in flight
    std::map<std::string, SystemTime> lastLiveUpdate_;
    std::optional<std::string> unreadableStored_;  // kept under backupKey at the next save
    std::uint64_t nextToken_ = 0;
    // Every thread still working, by token: runs (also cancelled ones) and notifications.
    std::map<std::uint64_t, Worker> threads_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
    void joinWorker(std::uint64_t token);
};

}  // namespace tarnwick::app
