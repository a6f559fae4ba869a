// One row of the sync window's job list: what a job copies from and to, its schedule, policy and
// next run, its live progress or last result, and its actions as icon buttons and a context menu.
// A row is made once per job and then updated in place, so a click or an open menu outlives the
// live reports of a run.
#pragma once

#include <QLocale>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "app/sync/engine/JobSchedule.h"
#include "app/sync/engine/PushProfile.h"

class QLabel;
class QMenu;
class QToolButton;

namespace tarnwick::app::window {

class ElidedLabel;

class ProfileRow : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Present exactly while the job runs.
        std::optional<QString> liveStatus;
        SystemTime now = std::chrono::system_clock::now();
        std::string timeZone;  // an IANA id; empty: the system's zone
        QLocale locale;
    };

    // "SMB <share>/<path>", "SFTP <server> <path>" or "<n> source(s)".
    static QString sourceSummary(const PushProfile& p);
    static QString policyLabel(PushProfile::Policy policy);
    // The source summary, an arrow, then "<device> · <share>:<folder>".
    static QString destinationLine(const PushProfile& p);
    // The abbreviated date and short time of a moment in the zone: "Jan 15, 2024, 9:00 AM".
    static QString dateTimeText(SystemTime t, const std::string& timeZone, const QLocale& locale);
    // "Due now", "Next <date and time>", or none (a manual job, or no next run).
    static std::optional<QString> nextRunLabel(const PushProfile& p, SystemTime now,
                                               const std::string& timeZone, const QLocale& locale);
    // How a last result is coloured: as a run that succeeded, one that failed, or one stopped.
    enum class ResultTone { success, failure, cancelled };
    static ResultTone resultTone(const std::string& result);

    ProfileRow(PushProfile p, Options options, QWidget* parent = nullptr);

    // Shows the job and status anew in the same widgets.
    void refresh(PushProfile p, Options options);

    const PushProfile& profile() const { return p_; }
    bool running() const { return options_.liveStatus.has_value(); }

    QLabel* nameLabel() const { return name_; }
    ElidedLabel* destinationLabel() const { return destination_; }
    // The texts of the detail line, in order.
    QStringList detailTexts() const { return details_; }
    // The status line's text (the live status, or the last result), and the last run's time.
    std::optional<QString> statusText() const { return status_; }
    std::optional<QString> lastRunText() const { return lastRunText_; }
    // The colour the status text is drawn in.
    QColor statusColor() const { return statusColor_; }
    // The run button while idle; the stop button and the progress indicator while running.
    QToolButton* runButton() const { return running() ? nullptr : run_; }
    QToolButton* stopButton() const { return running() ? stop_ : nullptr; }
    QWidget* progressIndicator() const { return running() ? busy_ : nullptr; }
    QToolButton* editButton() const { return edit_; }
    QToolButton* duplicateButton() const { return duplicate_; }
    QToolButton* deleteButton() const { return delete_; }
    // The context menu, made anew: "Show Log", "Duplicate", then "Run Now" or "Stop".
    QMenu* makeContextMenu(QWidget* parent);

signals:
    void runRequested();
    void editRequested();
    void cloneRequested();
    void deleteRequested();
    void cancelRequested();
    void logsRequested();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // One symbol and text of the detail line.
    struct Detail {
        QWidget* item = nullptr;
        QLabel* text = nullptr;
    };
    void showState();

    PushProfile p_;
    Options options_;
    QLabel* name_;
    ElidedLabel* destination_;
    Detail schedule_;
    Detail policy_;
    Detail prunes_;
    Detail next_;
    QStringList details_;
    std::optional<QString> status_;
    std::optional<QString> lastRunText_;
    QColor statusColor_;
    ElidedLabel* live_;
    QWidget* resultLine_;
    ElidedLabel* result_;
    QLabel* when_;
    QToolButton* run_;
    QToolButton* stop_;
    QWidget* busy_;
    QToolButton* edit_;
    QToolButton* duplicate_;
    QToolButton* delete_;
};

}  // namespace tarnwick::app::window
