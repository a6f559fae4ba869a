// What the job editor holds while it is open, and its rules without a window: the state a job
// opens with, the source and device choices, the share listing's answers, when Save is allowed and
// the job Save hands out.
#pragma once

#include <QString>
#include <QTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/sync/engine/PushProfile.h"
#include "kit/ServerConnection.h"

namespace tarnwick::app::window {

enum class SchedKind { manual, interval, daily };
// "Manual", "Interval", "Daily".
QString schedKindLabel(SchedKind kind);
inline constexpr SchedKind allSchedKinds[] = {SchedKind::manual, SchedKind::interval,
                                              SchedKind::daily};

// One entry of a choice list: the text shown and the value it stands for.
struct ChoiceEntry {
    QString label;
    std::string tag;
    friend bool operator==(const ChoiceEntry&, const ChoiceEntry&) = default;
};

// What one listing of the device's shares came back with.
struct ShareAnswer {
    enum class Kind { noDevice, listed, failed };
    Kind kind = Kind::listed;
    std::vector<std::string> names;  // listed: in the device's order
    std::string error;               // failed: the reason, for the user
};

struct JobEditorState {
    PushProfile profile;
    SchedKind schedKind = SchedKind::manual;
    int intervalHours = 6;
    QTime dailyTime{2, 0};
    // "local", "smb:<id>" or "sftp:<id>".
    std::string sourceSel = "local";
    std::vector<SMBConnection> smbShares;
    std::vector<SFTPConnection> sftpServers;

    // The device's shares, sorted by the listing order; kept while a new listing runs.
    std::vector<std::string> shares;
    bool loadingShares = false;
    // The last listing failed: its reason. The share name stays as it was.
    std::optional<std::string> shareError;
    // The listing in flight (each listing gets the next number; an older answer is dropped).
    std::uint64_t shareListing = 0;

    static constexpr int minimumHours = 1;
    static constexpr int maximumHours = 168;

    // The state a job opens with.
    static JobEditorState opening(PushProfile job);

    // The schedule kind, the stepper and the time picker. A schedule none of them changed is saved
    // as it was stored (an interval of 90 minutes stays 90).
    void setSchedKind(SchedKind kind);
    void setIntervalHours(int hours);
    void setDailyTime(QTime time);
    bool scheduleTouched() const { return scheduleTouched_; }
    // "Every 6 hours", "Every 1 hour".
    QString intervalText() const;

    // The source choice: its entries, the caption above it, and a change of it.
    std::vector<ChoiceEntry> sourceEntries() const;
    QString sourceCaption() const;
    bool sourceIsLocal() const { return sourceSel == "local"; }
    void applySourceSelection(const std::string& selection);
    // Whether the SMB or SFTP source's "Browse…" may open: its saved share or server is listed.
    bool canBrowseSource() const;
    // Adds the paths in order, except one that would go to the same device folder as another
    // source: that one is refused and sourceNotice() names both.
    void addLocalSources(const std::vector<std::string>& paths);
    void removeLocalSource(std::size_t index);
    // A line under the local sources: the source just refused, or two stored sources that go to
    // one device folder (Save waits until one of them is removed).
    std::optional<QString> sourceNotice() const;

    // The device choice: sets the id and the device's name (empty when none has the id).
    void applyServerSelection(const std::string& serverID,
                              const std::vector<kit::ServerConnection>& servers);

    // A share listing starts: its number, or none when there is no device to ask (the shares are
    // then emptied).
    std::optional<std::uint64_t> beginShareListing();
    // A listing's answer for the device it asked. False, and nothing changed, when a newer listing
    // was started since or the device changed meanwhile.
    bool finishShareListing(std::uint64_t listing, const std::string& serverID, ShareAnswer answer);
    // No listing is awaited any more (the sheet closes).
    void abandonShareListing();
    // The user's choice of share.
    void chooseShare(const std::string& name);
    // The stored share is not among those the device listed: the user must choose one.
    bool shareMissing() const;
    // The share choice's entries: the stored share first when it is not listed (marked missing,
    // or unconfirmed after a failed listing), a placeholder while nothing is listed, then the
    // listed shares.
    std::vector<ChoiceEntry> shareEntries() const;
    // A line under the share choice: why the share list is empty or the share is missing.
    std::optional<QString> shareNotice() const;

    // Texts are tested as they stand, without trimming.
    bool canSave() const;
    // The job Save hands out: the schedule from the controls (or as stored when untouched), "/"
    // for an empty folder, the device's name filled in when empty.
    PushProfile saved(const std::vector<kit::ServerConnection>& servers) const;

private:
    PushProfile::Schedule openedSchedule_;
    bool scheduleTouched_ = false;
    // Why the last local sources added were not all taken.
    std::optional<QString> refusedSource_;
    // The device `shares` were listed for, after a listing that answered with a list.
    std::optional<std::string> sharesOf_;
};

}  // namespace tarnwick::app::window
