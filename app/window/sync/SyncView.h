// The sync window: the list of sync jobs with their next run and last result, and the place to
// make, edit, duplicate, run, stop and delete them. It owns no job data: it shows the job store's
// list and live status and hands every change to the store.
#pragma once

#include <QLocale>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/sync/engine/JobSchedule.h"
#include "app/sync/engine/PushProfile.h"
#include "app/window/sync/ProfileEditor.h"
#include "app/window/sync/SyncLogView.h"
#include "kit/ServerConnection.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick::app {
class ProfileStore;
class SyncLog;
}  // namespace tarnwick::app

namespace tarnwick::app::window {

class ProfileRow;

class SyncView : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 620;
    static constexpr int defaultHeight = 460;
    static constexpr int minimumWidth = 600;
    static constexpr int minimumHeight = 400;

    struct Options {
        ProfileStore* profiles = nullptr;  // required; outlives the view
        SyncLog* log = nullptr;            // the job logs; none: the process's
        JobSources sources;
        std::function<SystemTime()> clock;  // none: the system clock
        std::string timeZone;               // empty: the system's zone
        QLocale locale;
    };

    // A new job: a fresh id, "New Sync Job", the first saved device, no source, no share, the
    // folder "/", newer wins, manual, pruning left unset.
    static PushProfile newJob(const std::vector<kit::ServerConnection>& servers);
    // A copy with a new id, " copy" after the name and no last run or result.
    static PushProfile duplicateOf(const PushProfile& job);

    explicit SyncView(Options options, QWidget* parent = nullptr);

    // The saved devices as read when the view last came on screen.
    const std::vector<kit::ServerConnection>& servers() const { return servers_; }
    // Reads the saved devices again (on a worker); serversLoaded follows.
    void reloadServers();

    void startNewJob();
    void editJob(const PushProfile& job);
    void duplicateJob(const PushProfile& job);
    // Replaces the stored job with the same id, or appends the job when none has it.
    void saveEdited(const PushProfile& job);
    void runJob(const PushProfile& job);
    void deleteJob(const PushProfile& job);
    void cancelJob(const PushProfile& job);
    // The log of one job, or of all jobs merged.
    void showLogs(const std::optional<std::string>& jobID);

    ProfileEditor* editor() const { return editor_; }
    SyncLogView* logView() const { return logView_; }
    // The rows in list order, as last built.
    QList<ProfileRow*> rows() const { return rows_; }
    QPushButton* logsButton() const { return logs_; }
    QPushButton* newButton() const { return new_; }
    bool showsEmptyState() const;
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyText() const { return emptyText_; }
    QPushButton* emptyNewButton() const { return emptyNew_; }

signals:
    void serversLoaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void openEditor(PushProfile job, bool isNew);
    SystemTime now() const;

    Options options_;
    ProfileStore& profiles_;
    std::vector<kit::ServerConnection> servers_;
    QPointer<ProfileEditor> editor_;
    QPointer<SyncLogView> logView_;

    QPushButton* logs_;
    QPushButton* new_;
    QStackedWidget* content_;
    QScrollArea* list_;
    QVBoxLayout* rowsLayout_;
    QList<ProfileRow*> rows_;
    QWidget* empty_;
    QLabel* emptyTitle_;
    QLabel* emptyText_;
    QPushButton* emptyNew_;
};

}  // namespace tarnwick::app::window
