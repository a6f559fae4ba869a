// The record of one sync job (a one-way push from a local, SMB or SFTP source to a folder of a
// device share), its stored JSON form, and the small texts the job list and the runs show.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kit/JsonStrict.h"

namespace tarnwick::app {

struct PushProfile {
    enum class Policy { newerWins, sizeDiffers, addMissingOnly };
    static constexpr Policy allPolicies[] = {Policy::newerWins, Policy::sizeDiffers,
                                             Policy::addMissingOnly};

    struct Schedule {
        struct Manual {
            friend bool operator==(const Manual&, const Manual&) = default;
        };
        struct Interval {
            std::int64_t minutes = 0;
            friend bool operator==(const Interval&, const Interval&) = default;
        };
        struct Daily {
            std::int64_t hour = 0;
            std::int64_t minute = 0;
            friend bool operator==(const Daily&, const Daily&) = default;
        };
        std::variant<Manual, Interval, Daily> value;

        static Schedule manual() { return {Manual{}}; }
        static Schedule interval(std::int64_t minutes) { return {Interval{minutes}}; }
        static Schedule daily(std::int64_t hour, std::int64_t minute) {
            return {Daily{hour, minute}};
        }
        // The job list's text: "Manual only", "Every 2 h", "Every 90 min", "Daily at 06:30".
        std::string label() const;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };

    enum class SourceKind { local, smb, sftp };

    std::string id;  // upper-case UUID text
    std::string name = "New Sync Job";
    std::string serverID;
    std::string serverName;
    std::vector<std::string> sourcePaths;
    std::optional<std::string> smbShareID;
    std::optional<std::string> smbShareName;
    std::optional<std::string> smbPath;
    std::optional<std::string> sftpServerID;
    std::optional<std::string> sftpServerName;
    std::optional<std::string> sftpPath;
    std::string driveName;
    std::string remoteDir = "/";
    Policy policy = Policy::newerWins;
    Schedule schedule = Schedule::manual();
    std::optional<bool> pruneOrphans;
    // Seconds since 2001-01-01 00:00:00 UTC, as stored.
    std::optional<double> lastRun;
    std::optional<std::string> lastResult;

    // A new job with a fresh id and the editor's initial values.
    static PushProfile make();

    // Presence decides, not content: an SMB share id (even "") makes an SMB job, else an SFTP
    // server id an SFTP job, else the job is local.
    SourceKind sourceKind() const;
    bool prunes() const { return pruneOrphans.value_or(false); }

    friend bool operator==(const PushProfile&, const PushProfile&) = default;

    static PushProfile fromJson(const kit::json::Json& value);
    kit::json::Json toJson() const;
};

std::string policyText(PushProfile::Policy policy);

// The stored list, read record by record so that one record that cannot be read costs only that
// record: `skipped` names each one left out and why.
struct DecodedProfiles {
    std::vector<PushProfile> profiles;
    std::vector<std::string> skipped;
};
// Throws kit::DecodingError only when the text is no JSON array at all.
DecodedProfiles decodeProfiles(const std::string& text);
std::string encodeProfiles(const std::vector<PushProfile>& profiles);

// The push engine's own failures; what() is the message as it stands.
class PushError : public std::runtime_error {
public:
    explicit PushError(const std::string& message) : std::runtime_error(message) {}
};

// Elapsed time at the end of a run's result: "0s", "1m 01s", "2h 02m".
std::string formatDuration(double seconds);
// "<bytes>/s" in file style for rates above one byte a second, else "".
std::string formatRate(double bytesPerSecond);

// Seconds between 1970-01-01 and 2001-01-01, the stored times' epoch.
inline constexpr double referenceDateOffset = 978307200.0;

}  // namespace tarnwick::app
