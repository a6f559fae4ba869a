// The job editor's rules on its state, with no widget involved.
#include "app/window/sync/JobEditorState.h"

#include <algorithm>

#include "app/guithread/ListingOrder.h"
#include "app/guithread/PlatformTexts.h"
#include "app/guithread/QtText.h"
#include "app/sync/engine/LocalSources.h"
#include "app/sync/engine/PushDecision.h"

namespace tarnwick::app::window {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A source's tag is one of these prefixes followed by its id. The id is cut off by the prefix's
// length, not at a colon, so an id may contain colons itself.
constexpr std::string_view smbTag = "smb:";
constexpr std::string_view sftpTag = "sftp:";

}  // namespace

QString schedKindLabel(SchedKind kind) {
    switch (kind) {
        case SchedKind::interval:
            return QStringLiteral("Interval");
        case SchedKind::daily:
            return QStringLiteral("Daily");
        case SchedKind::manual:
            break;
    }
    return QStringLiteral("Manual");
}

JobEditorState JobEditorState::opening(PushProfile job) {
    using Schedule = PushProfile::Schedule;
    JobEditorState s;
    // A job that carries both ids opens as an SMB source; with neither, the selection stays
    // "local".
    if (job.smbShareID) {
        s.sourceSel = std::string(smbTag) + *job.smbShareID;
    } else if (job.sftpServerID) {
        s.sourceSel = std::string(sftpTag) + *job.sftpServerID;
    }
    if (const auto* interval = std::get_if<Schedule::Interval>(&job.schedule.value)) {
        s.schedKind = SchedKind::interval;
        // The stepper holds whole hours only: 30 minutes show as 1, 90 as 1, 150 as 2, and 20000
        // minutes (333 hours) as 168. The limit is applied in 64 bits, before the narrowing to
        // int. This is only what the control shows; the stored minutes are kept apart in
        // openedSchedule_.
        const std::int64_t hours = interval->minutes < 60 ? 1 : interval->minutes / 60;
        s.intervalHours = static_cast<int>(std::min<std::int64_t>(hours, maximumHours));
    } else if (const auto* daily = std::get_if<Schedule::Daily>(&job.schedule.value)) {
        s.schedKind = SchedKind::daily;
        const QTime time(static_cast<int>(daily->hour), static_cast<int>(daily->minute));
        // A stored hour or minute out of range, such as 25:00, gives an invalid QTime, and the
        // control keeps its default of 02:00.
        if (time.isValid()) {
            s.dailyTime = time;
        }
    }
    // Copied before the job is moved from on the next line; saved() returns this schedule when no
    // control was changed.
    s.openedSchedule_ = job.schedule;
    s.profile = std::move(job);
    return s;
}

void JobEditorState::setSchedKind(SchedKind kind) {
    // Setting the value already held is no change, so a control that merely repeats what it shows
    // leaves the stored schedule alone.
    if (kind != schedKind) {
        schedKind = kind;
        // Never taken back, even when the old value returns. A job of 90 minutes opens as 1 hour;
        // stepped to 2 and back to 1, it is saved as 60 minutes.
        scheduleTouched_ = true;
    }
}

void JobEditorState::setIntervalHours(int hours) {
    // Limited before the comparison: a request for 200 while 168 is held is no change and does not
    // mark the schedule as touched.
    hours = std::clamp(hours, minimumHours, maximumHours);
    if (hours != intervalHours) {
        intervalHours = hours;
        scheduleTouched_ = true;
    }
}

void JobEditorState::setDailyTime(QTime time) {
    if (time.isValid() && time != dailyTime) {
        // Seconds are dropped, as a daily schedule is made from the hour and minute alone.
        dailyTime = QTime(time.hour(), time.minute());
        scheduleTouched_ = true;
    }
}

QString JobEditorState::intervalText() const {
    return QStringLiteral("Every %1 hour%2")
        .arg(intervalHours)
        .arg(intervalHours == 1 ? QString() : QStringLiteral("s"));
}

std::vector<ChoiceEntry> JobEditorState::sourceEntries() const {
    std::vector<ChoiceEntry> entries{{QString::fromUtf8(platformText::thisComputer), "local"}};
    // Tells whether the current selection has an entry of its own; "local" has one from the start.
    bool listed = sourceIsLocal();
    for (const auto& share : smbShares) {
        const std::string tag = std::string(smbTag) + share.id;
        entries.push_back({QStringLiteral("SMB: ") + q(share.name), tag});
        listed = listed || tag == sourceSel;
    }
    for (const auto& server : sftpServers) {
        const std::string tag = std::string(sftpTag) + server.id;
        entries.push_back({QStringLiteral("SFTP: ") + q(server.name), tag});
        listed = listed || tag == sourceSel;
    }
    // A job whose saved share or server was removed keeps its source; the choice names it.
    if (!listed) {
        const bool smb = sourceSel.starts_with(smbTag);
        // Uses the name stored in the job, since no saved connection can supply one. Without it
        // the entry reads "SMB: share (not saved)" or "SFTP: server (not saved)". Its tag is the
        // selection itself, so the id is not lost.
        const auto name = smb ? profile.smbShareName : profile.sftpServerName;
        entries.push_back({(smb ? QStringLiteral("SMB: ") : QStringLiteral("SFTP: ")) +
                               q(name.value_or(smb ? "share" : "server")) +
                               QStringLiteral(" (not saved)"),
                           sourceSel});
    }
    return entries;
}

QString JobEditorState::sourceCaption() const {
    if (sourceIsLocal()) {
        return QString::fromUtf8(platformText::localSourceCaption);
    }
    return sourceSel.starts_with(smbTag)
               ? QStringLiteral("Source on SMB share \u00b7 read-only, never modified")
               : QStringLiteral("Source on SFTP server \u00b7 read-only, never modified");
}

void JobEditorState::applySourceSelection(const std::string& selection) {
    sourceSel = selection;
    // Both kinds are cleared first, so at most one id is set afterwards, and none for "local". The
    // local paths, smbPath and sftpPath are left as they are, so switching back finds them again.
    profile.smbShareID.reset();
    profile.smbShareName.reset();
    profile.sftpServerID.reset();
    profile.sftpServerName.reset();
    if (selection.starts_with(smbTag)) {
        const std::string id = selection.substr(smbTag.size());
        profile.smbShareID = id;
        // An id that no saved share has is still stored, but without a name.
        for (const auto& share : smbShares) {
            if (share.id == id) {
                profile.smbShareName = share.name;
                break;
            }
        }
        // A path set earlier is kept, even when it was chosen on another share; otherwise the path
        // becomes present but empty.
        if (!profile.smbPath) {
            profile.smbPath = "";
        }
    } else if (selection.starts_with(sftpTag)) {
        const std::string id = selection.substr(sftpTag.size());
        profile.sftpServerID = id;
        for (const auto& server : sftpServers) {
            if (server.id == id) {
                profile.sftpServerName = server.name;
                break;
            }
        }
        if (!profile.sftpPath) {
            profile.sftpPath = "";
        }
    }
}

// Goes by the ids in the job, which applySourceSelection() keeps in step with sourceSel. A local
// source gives false.
bool JobEditorState::canBrowseSource() const {
    if (profile.smbShareID) {
        return std::any_of(smbShares.begin(), smbShares.end(),
                           [&](const SMBConnection& s) { return s.id == *profile.smbShareID; });
    }
    if (profile.sftpServerID) {
        return std::any_of(sftpServers.begin(), sftpServers.end(),
                           [&](const SFTPConnection& s) { return s.id == *profile.sftpServerID; });
    }
    return false;
}

namespace {

QString quoted(const QString& text) {
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

QString pathText(const std::string& path) {
    // Local paths are bytes in the system's encoding, so they are decoded as such.
    return quoted(QString::fromLocal8Bit(path));
}

// Where a local source of that device name goes in the job's destination folder.
std::string deviceFolderOf(const PushProfile& job, const std::string& name) {
    // An empty destination counts as "/", the same value saved() writes for it, so the notice
    // names the folder the job will really use.
    return childPath(job.remoteDir.empty() ? "/" : job.remoteDir, name);
}

}  // namespace

void JobEditorState::addLocalSources(const std::vector<std::string>& paths) {
    // A refusal belongs to one call; the notice of an earlier one must not outlast it.
    refusedSource_.reset();
    for (const auto& path : paths) {
        // The check runs against the growing list, so two clashing paths within one call are
        // caught too: the first is taken and the second refused. When several are refused, the
        // notice names the last.
        if (const auto taken = sourceTakingDeviceName(profile.sourcePaths, path)) {
            refusedSource_ = pathText(path) + QStringLiteral(" was not added: ") +
                             pathText(profile.sourcePaths[*taken]) +
                             QStringLiteral(" already goes to the NAS folder ") +
                             quoted(q(deviceFolderOf(profile, deviceNameOf(path)))) +
                             QStringLiteral(".");
            continue;
        }
        profile.sourcePaths.push_back(path);
    }
}

void JobEditorState::removeLocalSource(std::size_t index) {
    // The source removed may be the very one the refused path clashed with, so the old notice no
    // longer holds.
    refusedSource_.reset();
    if (index < profile.sourcePaths.size()) {
        profile.sourcePaths.erase(profile.sourcePaths.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

std::optional<QString> JobEditorState::sourceNotice() const {
    // The local paths survive a switch to SMB or SFTP but play no part there, so a clash among
    // them is not reported.
    if (!sourceIsLocal()) {
        return std::nullopt;
    }
    if (refusedSource_) {
        return refusedSource_;
    }
    // Since addLocalSources() refuses such a pair, this one was already in the job when it was
    // opened.
    if (const auto shared = firstSharedDeviceName(profile.sourcePaths)) {
        return pathText(profile.sourcePaths[shared->first]) + QStringLiteral(" and ") +
               pathText(profile.sourcePaths[shared->second]) +
               QStringLiteral(" both go to the NAS folder ") +
               quoted(q(deviceFolderOf(profile, shared->name))) +
               QStringLiteral(
                   ", where each one's cleanup would remove the other's files. "
                   "Remove one of them.");
    }
    return std::nullopt;
}

void JobEditorState::applyServerSelection(const std::string& serverID,
                                          const std::vector<kit::ServerConnection>& servers) {
    profile.serverID = serverID;
    // Cleared first so that an unknown id does not keep the previous device's name. The share and
    // the share list stay untouched: sharesOf_ still names the old device, so shareMissing() is
    // false until the new one has answered.
    profile.serverName.clear();
    for (const auto& server : servers) {
        if (server.id == serverID) {
            profile.serverName = server.name;
            break;
        }
    }
}

std::optional<std::uint64_t> JobEditorState::beginShareListing() {
    // Counted up before the test for a device, so that clearing the device also makes the answer
    // of a running listing stale.
    ++shareListing;
    if (profile.serverID.empty()) {
        shares.clear();
        sharesOf_.reset();
        shareError.reset();
        loadingShares = false;
        return std::nullopt;
    }
    loadingShares = true;
    return shareListing;
}

bool JobEditorState::finishShareListing(std::uint64_t listing, const std::string& serverID,
                                        ShareAnswer answer) {
    // The flag is tested as well as the number, so a second answer to the same listing is dropped.
    if (listing != shareListing || !loadingShares) {
        return false;
    }
    // The awaited listing has come back, so the loading state ends even when the device has
    // changed and the answer itself is dropped below.
    loadingShares = false;
    if (serverID != profile.serverID) {
        return false;
    }
    switch (answer.kind) {
        case ShareAnswer::Kind::noDevice:
            // No saved device has the id: the job keeps its share, so it can be saved unchanged.
            shares.clear();
            sharesOf_.reset();
            shareError.reset();
            break;
        case ShareAnswer::Kind::failed:
            // Told apart from a device without shares: the share name stays as it was.
            shares.clear();
            sharesOf_.reset();
            shareError = answer.error;
            break;
        case ShareAnswer::Kind::listed:
            // Sorted before a share is picked below, so the one picked is the first in the order
            // shown.
            sortByKey(answer.names, [](const std::string& n) { return listingKey(q(n)); });
            shares = std::move(answer.names);
            // Set for this kind of answer alone. The other two reset it, and that is what keeps an
            // unconfirmed share from counting as missing.
            sharesOf_ = serverID;
            shareError.reset();
            // Only a job without a share gets one picked for it; a stored share that is not
            // listed is shown as missing and waits for the user.
            if (profile.driveName.empty() && !shares.empty()) {
                profile.driveName = shares.front();
            }
            break;
    }
    return true;
}

void JobEditorState::abandonShareListing() {
    // The new number makes a late answer stale, so finishShareListing() cannot change the state
    // after this.
    ++shareListing;
    loadingShares = false;
}

void JobEditorState::chooseShare(const std::string& name) {
    profile.driveName = name;
}

bool JobEditorState::shareMissing() const {
    // Only a list from the job's present device can prove a share missing. Before the first
    // answer, after a failure or after a change of device, sharesOf_ differs from the id and the
    // share passes as unconfirmed. A device that answered with an empty list does count, and any
    // stored share is then missing.
    return !profile.driveName.empty() && sharesOf_ == profile.serverID &&
           !contains(shares, profile.driveName);
}

std::vector<ChoiceEntry> JobEditorState::shareEntries() const {
    // Shown only when there is nothing to offer yet; a list from before stays in view during a new
    // listing. The tag is the stored share, so choosing this entry changes nothing.
    if (shares.empty() && loadingShares) {
        return {{QStringLiteral("Loading\u2026"), profile.driveName}};
    }
    std::vector<ChoiceEntry> entries;
    // With "media" stored and only "home" listed by this device, the entries are "media (missing)"
    // and "home". After a failed listing there is just "media", unmarked.
    if (!profile.driveName.empty() && !contains(shares, profile.driveName)) {
        entries.push_back(
            {q(profile.driveName) + (shareMissing() ? QStringLiteral(" (missing)") : QString()),
             profile.driveName});
    } else if (shares.empty()) {
        entries.push_back({QStringLiteral("\u2014"), profile.driveName});
    }
    for (const auto& name : shares) {
        entries.push_back({q(name), name});
    }
    return entries;
}

// The order matters: a failure comes first, then a missing share, then an empty device. An error
// stays until the next answer, as starting a listing does not clear it.
std::optional<QString> JobEditorState::shareNotice() const {
    if (shareError) {
        return QStringLiteral("Could not list the NAS shares: ") + q(*shareError);
    }
    if (shareMissing()) {
        return QStringLiteral("The share \u201c") + q(profile.driveName) +
               QStringLiteral("\u201d is not on this NAS. Choose a share.");
    }
    // A stored share on a device without shares was reported as missing above, so this text is for
    // a job that has no share yet.
    if (sharesOf_ == profile.serverID && shares.empty() && !loadingShares) {
        return QStringLiteral("This NAS lists no shares.");
    }
    return std::nullopt;
}

bool JobEditorState::canSave() const {
    // Applies to local sources alone; an SMB or SFTP source may be saved with an empty path.
    const bool localReady =
        !profile.sourcePaths.empty() && !firstSharedDeviceName(profile.sourcePaths).has_value();
    return !profile.name.empty() && (!sourceIsLocal() || localReady) && !profile.serverID.empty() &&
           !profile.driveName.empty() && !shareMissing();
}

PushProfile JobEditorState::saved(const std::vector<kit::ServerConnection>& servers) const {
    // Works on a copy, so the editor's state stays as it is and this can be called again.
    PushProfile p = profile;
    if (!scheduleTouched_) {
        p.schedule = openedSchedule_;
    } else {
        switch (schedKind) {
            case SchedKind::manual:
                p.schedule = PushProfile::Schedule::manual();
                break;
            case SchedKind::interval:
                // Widened to 64 bits before multiplying; 6 hours become 360 minutes.
                p.schedule = PushProfile::Schedule::interval(std::int64_t{intervalHours} * 60);
                break;
            case SchedKind::daily:
                // setDailyTime() turns invalid times away, but the member is public, so an invalid
                // one falls back to the default of 02:00.
                p.schedule = dailyTime.isValid() ? PushProfile::Schedule::daily(dailyTime.hour(),
                                                                                dailyTime.minute())
                                                 : PushProfile::Schedule::daily(2, 0);
                break;
        }
    }
    if (p.remoteDir.empty()) {
        p.remoteDir = "/";
    }
    // Only an empty name is filled in; one already stored is not refreshed from the list. When no
    // device has the id, it stays empty.
    if (p.serverName.empty()) {
        for (const auto& server : servers) {
            if (server.id == p.serverID) {
                p.serverName = server.name;
                break;
            }
        }
    }
    return p;
}

}  // namespace tarnwick::app::window
