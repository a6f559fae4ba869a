// The sync log sheet: one job's log, or the general log and every job's log merged in time order,
// with a filter for failures, a refresh, a reveal in the file manager and a clear of the job's log.
#pragma once

#include <QDialog>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window/sync/RevealInFiles.h"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace tarnwick::app {
class ProfileStore;
class SyncLog;
}  // namespace tarnwick::app

namespace tarnwick::app::window {

class LogTextView;

// Which log the sheet shows: one job's (by its upper-case UUID text) or all of them merged.
struct LogSelection {
    std::optional<std::string> job;  // none: all merged

    static LogSelection allMerged() { return {}; }
    static LogSelection ofJob(std::string id) { return {std::move(id)}; }
    bool isMerged() const { return !job.has_value(); }
    // The job's id, or "all".
    QString id() const;
    friend bool operator==(const LogSelection&, const LogSelection&) = default;
};

// Logs are read on a worker; an answer for an earlier selection never replaces a later one.
class SyncLogView : public QDialog {
    Q_OBJECT
public:
    // Never more than this many user-perceived characters of a log reach the text view.
    static constexpr std::size_t shownCharacters = 200'000;
    static constexpr const char* emptyText = "No sync activity yet.";
    static constexpr const char* noFailuresText = "No failures in this log.";
    static constexpr const char* mergedTitle = "All Jobs (merged)";

    struct Options {
        ProfileStore* store = nullptr;  // required
        SyncLog* log = nullptr;         // none: the process's log
        LogSelection selection;
        // Shows a file or folder in the file manager; none: revealInFiles with `revealOptions`
        // (their `done` is the sheet's own).
        std::function<void(const std::filesystem::path&)> reveal;
        RevealOptions revealOptions;
    };

    explicit SyncLogView(Options options, QWidget* parent = nullptr);
    // Opens one sheet over `parent`, window-modal; it deletes itself when closed.
    static SyncLogView* present(Options options, QWidget* parent);

    // The text the view shows for a loaded log text and the filter.
    static QString displayedText(const QString& text, bool failuresOnly);
    static QString displayedText(const std::string& text, bool failuresOnly);
    // What the view shows of one loaded log, with the filter off and on.
    struct Shown {
        QString all;
        QString failures;
    };
    // The notice in front of a log cut to its most recent part.
    static QString cutNotice();

    const LogSelection& current() const { return current_; }
    void setCurrent(const LogSelection& selection);
    bool failuresOnly() const { return failuresOnly_; }
    void setFailuresOnly(bool on);

    void reload();
    void revealInFinder();
    void clearLog();

    QComboBox* picker() const { return picker_; }
    QToolButton* failuresButton() const { return failures_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* revealButton() const { return reveal_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* doneButton() const { return done_; }
    // Says so when neither the file manager nor the folder could be shown.
    QLabel* revealNotice() const { return revealNotice_; }
    LogTextView* textView() const { return view_; }

signals:
    // A reload's text arrived and is shown.
    void loaded();

private:
    void fillPicker();
    void updateControls();
    void showText();
    void profilesChanged();

    Options options_;
    ProfileStore& store_;
    SyncLog& log_;
    LogSelection current_;
    Shown shown_;
    bool failuresOnly_ = false;
    std::uint64_t generation_ = 0;
    std::vector<std::string> jobIDs_;
    QComboBox* picker_ = nullptr;
    QToolButton* failures_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* done_ = nullptr;
    QLabel* revealNotice_ = nullptr;
    LogTextView* view_ = nullptr;
    bool filling_ = false;
};

}  // namespace tarnwick::app::window
