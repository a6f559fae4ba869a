// A sync job's record to and from its stored JSON, and the texts shown for it.
#include "app/sync/engine/PushProfile.h"

#include <cmath>
#include <cstdio>

#include "platform/ByteCount.h"
#include "platform/Files.h"

namespace tarnwick::app {
namespace json = kit::json;
using kit::DecodingError;

namespace {

// Reading goes through policyText over allPolicies, so both directions share one set of names. A
// policy left out of allPolicies could still be written but would be refused on the next load. The
// match is exact, case included, and unknown text throws, which makes decodeProfiles skip that one
// record.
PushProfile::Policy policyFrom(const std::string& text) {
    for (const auto policy : PushProfile::allPolicies) {
        if (policyText(policy) == text) {
            return policy;
        }
    }
    throw DecodingError("policy", "unknown policy \"" + text + "\"");
}

std::int64_t integerMember(const json::Json& object, std::string_view key) {
    return json::required<std::int64_t>(object, key);
}

// The stored form is an object holding exactly one of the three keys: {"interval": {"minutes":
// 90}} becomes Interval{90}. Other keys are not counted and so are ignored.
PushProfile::Schedule scheduleFrom(const json::Json& value) {
    const auto& object = json::object(value);
    int recognised = 0;
    for (const char* key : {"manual", "interval", "daily"}) {
        recognised += object.contains(key) ? 1 : 0;
    }
    // Both none and several are refused, so a record naming "manual" and "daily" together is never
    // settled by the order of the tests below.
    if (recognised != 1) {
        throw DecodingError("schedule", "Invalid number of keys found, expected one.");
    }
    if (object.contains("manual")) {
        // The result is dropped: the call is here only to check that the value is an object.
        json::object(object["manual"]);
        return PushProfile::Schedule::manual();
    }
    if (object.contains("interval")) {
        return PushProfile::Schedule::interval(integerMember(object["interval"], "minutes"));
    }
    // The count above leaves "daily" as the one key present. That matters because indexing a const
    // Json by a missing key is undefined.
    const auto& daily = object["daily"];
    return PushProfile::Schedule::daily(integerMember(daily, "hour"),
                                        integerMember(daily, "minute"));
}

// Mirror of scheduleFrom: one key is written whatever the variant holds, with the parameters
// nested below it.
json::Json scheduleJson(const PushProfile::Schedule& schedule) {
    json::Json out = json::Json::object();
    if (const auto* i = std::get_if<PushProfile::Schedule::Interval>(&schedule.value)) {
        // A list of pairs that begin with a string becomes a JSON object, so this gives
        // {"minutes": 90} and not an array.
        out["interval"] = {{"minutes", i->minutes}};
    } else if (const auto* d = std::get_if<PushProfile::Schedule::Daily>(&schedule.value)) {
        out["daily"] = {{"hour", d->hour}, {"minute", d->minute}};
    } else {
        out["manual"] = json::Json::object();
    }
    return out;
}

}  // namespace

// These texts are the stored form: renaming one makes the jobs already saved with it unreadable.
// The switch has no default, so a compiler can warn when a new policy is not handled here.
std::string policyText(PushProfile::Policy policy) {
    switch (policy) {
        case PushProfile::Policy::sizeDiffers:
            return "sizeDiffers";
        case PushProfile::Policy::addMissingOnly:
            return "addMissingOnly";
        case PushProfile::Policy::newerWins:
            break;
    }
    return "newerWins";
}

std::string PushProfile::Schedule::label() const {
    if (const auto* i = std::get_if<Interval>(&value)) {
        // Whole hours are shown as hours: 120 gives "Every 2 h", while 90 has a remainder of 30
        // and stays "Every 90 min".
        return i->minutes % 60 == 0 ? "Every " + std::to_string(i->minutes / 60) + " h"
                                    : "Every " + std::to_string(i->minutes) + " min";
    }
    if (const auto* d = std::get_if<Daily>(&value)) {
        // Two 64-bit numbers of up to 20 characters each, the fixed text and the terminator come
        // to 51 bytes, so even absurd stored values fit.
        char text[64];
        std::snprintf(text, sizeof text, "Daily at %02lld:%02lld", static_cast<long long>(d->hour),
                      static_cast<long long>(d->minute));
        return text;
    }
    return "Manual only";
}

PushProfile PushProfile::make() {
    PushProfile p;
    p.id = platform::randomUUIDString();
    return p;
}

// SMB is tested first, so a record carrying both ids counts as an SMB job.
PushProfile::SourceKind PushProfile::sourceKind() const {
    if (smbShareID) {
        return SourceKind::smb;
    }
    return sftpServerID ? SourceKind::sftp : SourceKind::local;
}

// The first member that cannot be read throws, so a caller gets either a complete record or none.
PushProfile PushProfile::fromJson(const json::Json& value) {
    PushProfile p;
    p.id = json::required<std::string>(value, "id");
    if (!platform::isUUIDText(p.id)) {
        // The id names the job's log file: nothing else may stand in for it.
        throw DecodingError("id", "not a UUID: \"" + p.id + "\"");
    }
    p.name = json::required<std::string>(value, "name");
    p.serverID = json::required<std::string>(value, "serverID");
    p.serverName = json::required<std::string>(value, "serverName");
    p.sourcePaths = json::required<std::vector<std::string>>(value, "sourcePaths");
    p.smbShareID = json::optional<std::string>(value, "smbShareID");
    p.smbShareName = json::optional<std::string>(value, "smbShareName");
    p.smbPath = json::optional<std::string>(value, "smbPath");
    p.sftpServerID = json::optional<std::string>(value, "sftpServerID");
    p.sftpServerName = json::optional<std::string>(value, "sftpServerName");
    p.sftpPath = json::optional<std::string>(value, "sftpPath");
    p.driveName = json::required<std::string>(value, "driveName");
    p.remoteDir = json::required<std::string>(value, "remoteDir");
    p.policy = policyFrom(json::required<std::string>(value, "policy"));
    const auto& object = json::object(value);
    // A null schedule counts as missing. The test has to come before the indexing below, which
    // needs the key to exist.
    if (!object.contains("schedule") || object["schedule"].is_null()) {
        throw DecodingError("schedule", "required member is missing");
    }
    p.schedule = scheduleFrom(object["schedule"]);
    p.pruneOrphans = json::optional<bool>(value, "pruneOrphans");
    // Missing or null means that the job has no last run. Any JSON number is accepted, so a whole
    // number of seconds reads as well as a fractional one; any other type throws and costs the
    // record.
    if (auto it = object.find("lastRun"); it != object.end() && !it->is_null()) {
        if (!it->is_number()) {
            throw DecodingError("lastRun",
                                std::string("expected a number, found ") + it->type_name());
        }
        p.lastRun = it->get<double>();
    }
    p.lastResult = json::optional<std::string>(value, "lastResult");
    return p;
}

// The keys must stay the ones fromJson reads, and a member added to the record needs a line in
// both.
json::Json PushProfile::toJson() const {
    json::Json out = {{"id", id},
                      {"name", name},
                      {"serverID", serverID},
                      {"serverName", serverName},
                      {"sourcePaths", sourcePaths},
                      {"driveName", driveName},
                      {"remoteDir", remoteDir},
                      {"policy", policyText(policy)},
                      {"schedule", scheduleJson(schedule)}};
    json::putOptional(out, "smbShareID", smbShareID);
    json::putOptional(out, "smbShareName", smbShareName);
    json::putOptional(out, "smbPath", smbPath);
    json::putOptional(out, "sftpServerID", sftpServerID);
    json::putOptional(out, "sftpServerName", sftpServerName);
    json::putOptional(out, "sftpPath", sftpPath);
    json::putOptional(out, "pruneOrphans", pruneOrphans);
    json::putOptional(out, "lastRun", lastRun);
    json::putOptional(out, "lastResult", lastResult);
    return out;
}

DecodedProfiles decodeProfiles(const std::string& text) {
    const auto list = json::parse(text);
    if (!list.is_array()) {
        throw DecodingError({}, std::string("expected an array, found ") + list.type_name());
    }
    DecodedProfiles out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The try sits inside the loop so that a bad record does not end the reading. The error
        // gets the record's position in front: a failure in the third record is reported under
        // "[2]". Only DecodingError is caught; anything else reaches the caller.
        try {
            out.profiles.push_back(PushProfile::fromJson(list[i]));
        } catch (const DecodingError& e) {
            out.skipped.push_back(e.under("[" + std::to_string(i) + "]").what());
        }
    }
    return out;
}

std::string encodeProfiles(const std::vector<PushProfile>& profiles) {
    // Made an array explicitly: a default Json is null, so an empty list would be stored as
    // "null", which decodeProfiles rejects, instead of "[]".
    json::Json list = json::Json::array();
    for (const auto& p : profiles) {
        list.push_back(p.toJson());
    }
    return list.dump();
}

std::string formatDuration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 becomes 60 and shows as "1m 00s", never as "60s".
    const auto n = static_cast<long long>(std::round(seconds));
    char text[64];
    if (n < 60) {
        std::snprintf(text, sizeof text, "%llds", n);
    } else if (n < 3600) {
        std::snprintf(text, sizeof text, "%lldm %02llds", n / 60, n % 60);
    } else {
        // Seconds are cut off here, not rounded: 7199 shows as "1h 59m".
        std::snprintf(text, sizeof text, "%lldh %02lldm", n / 3600, (n % 3600) / 60);
    }
    return text;
}

std::string formatRate(double bytesPerSecond) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also gives
    // the empty text.
    if (!(bytesPerSecond > 1.0)) {
        return {};
    }
    return platform::formatByteCount(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
}

}  // namespace tarnwick::app
