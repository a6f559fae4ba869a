// The notification settings in the keyring and the one request that sends a message.
#include "app/sync/engine/ChimewireStore.h"

#include "app/sync/engine/SyncSettings.h"
#include "kit/KeychainListRecord.h"
#include "platform/Defaults.h"
#include "platform/Identity.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/PercentEncoding.h"
#include "platform/Text.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::app {
namespace json = kit::json;

namespace {

const platform::Logger& logger() {
    static const platform::Logger l(platform::identity::application, "chimewire");
    return l;
}

// Gives send one statement for each refusal: the reason is logged and false is returned. What is
// passed here ends up in the log, so it must not contain the token or the request URL.
bool notSent(const std::string& why) {
    logger().notice("notification not sent: " + why);
    return false;
}

bool startsWithHttps(const std::string& url) {
    return platform::lowercased(url.substr(0, 8)) == "https://";
}

}  // namespace

// Reads the keys that toJson writes; a key renamed on one side alone would no longer be found in
// stored records.
ChimewireConfig ChimewireConfig::fromJson(const json::Json& value) {
    ChimewireConfig c;
    c.id = json::required<std::string>(value, "id");
    c.token = json::required<std::string>(value, "token");
    c.groupType = json::optional<std::string>(value, "groupType");
    c.iconUrl = json::optional<std::string>(value, "iconUrl");
    return c;
}

json::Json ChimewireConfig::toJson() const {
    json::Json out = {{"id", id}, {"token", token}};
    json::putOptional(out, "groupType", groupType);
    json::putOptional(out, "iconUrl", iconUrl);
    return out;
}

// The first call may come from a ProfileStore worker thread; the language initialises a local
// static once even when threads race for it.
ChimewireStore& ChimewireStore::shared() {
    static ChimewireStore store{Options{}};
    return store;
}

ChimewireStore::ChimewireStore(Options options)
    : keychain_(options.keychain ? *options.keychain : platform::sharedKeychain()),
      defaults_(options.defaults ? *options.defaults : platform::Defaults::standard()),
      http_(options.http) {}

// A missing record and one that cannot be read or decoded both give a default config, so callers
// cannot tell them apart and check id and token themselves.
ChimewireConfig ChimewireStore::load() const {
    try {
        const KeychainListRecord record(keychain_, service, account, "ChimewireStore",
                                        "Tarnwick notifications");
        if (const auto data = record.readData()) {
            return json::decodeText<ChimewireConfig>(*data);
        }
    } catch (const std::exception&) {
    }
    return {};
}

// Unlike load, this lets a failure reach the caller. The service and account must match those in
// load, or the saved text would not be found again.
void ChimewireStore::save(const std::string& encoded) const {
    KeychainListRecord(keychain_, service, account, "ChimewireStore", "Tarnwick notifications")
        .writeData(encoded);
}

// Send: the service address from the defaults (https only), "/chimewire-json/", the id as one
// percent-encoded path segment, the token as the one query item; a JSON body of the title and the
// text (and the optional fields when set); any 2xx answer counts as delivered. No retry.
bool ChimewireStore::send(const ChimewireConfig& config, const std::string& title,
                          const std::string& text) const {
    if (config.id.empty() || config.token.empty()) {
        return notSent("no Chimewire id and token are set");
    }
    std::string base = defaults_.getString(baseURLKey).value_or("");
    if (base.empty()) {
        return notSent(std::string("no service address is set (the defaults text \"") + baseURLKey +
                       "\")");
    }
    // Checked before the URL is built, because the token travels in the query and plain http would
    // expose it on the network.
    if (!startsWithHttps(base)) {
        return notSent("the service address must be an https URL");
    }
    while (base.ends_with("/")) {
        base.pop_back();
    }
    const auto url = platform::HttpClient::absoluteUrl(
        base + "/chimewire-json/" + platform::percentEncode(config.id) +
        "?token=" + platform::percentEncode(config.token));
    if (!url) {
        return notSent("the service address is not a URL");
    }
    json::Json body = {{"title", title}, {"text", text}};
    // An optional field that is set but empty is treated as unset: its key is left out of the
    // body.
    if (config.groupType && !config.groupType->empty()) {
        body["groupType"] = *config.groupType;
    }
    if (config.iconUrl && !config.iconUrl->empty()) {
        body["iconUrl"] = *config.iconUrl;
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.idleTimeout = std::chrono::seconds(60);
    try {
        const auto response = http_.perform(request);
        // A 204 counts as delivered, while a 404 is logged with its status and gives false.
        if (response.status < 200 || response.status > 299) {
            return notSent("the service answered HTTP " + std::to_string(response.status));
        }
        return true;
    } catch (const platform::HttpTransportError& e) {
        // The transport's text is left out: it may quote the request's URL, token and all.
        return notSent(e.tlsFailure() ? "the service's certificate was refused"
                                      : "no answer from the service (transfer error " +
                                            std::to_string(e.curlCode()) + ")");
    } catch (const std::exception&) {
        // The exception's own text is withheld here as well, since it could repeat parts of the
        // request.
        return notSent("the request could not be made");
    }
}

// Ignores the success and error switches that runFinished obeys. The check here comes before
// send's own so that missing settings get their own message instead of the general failure text.
std::string ChimewireStore::sendTest() const {
    const auto config = load();
    if (config.id.empty() || config.token.empty()) {
        return "Enter your Chimewire ID and token first.";
    }
    return send(config, "Tarnwick", "Test notification \u2705")
               ? "Test notification sent."
               : "Could not send. Check the ID and token.";
}

// "Pushed 3 files" is a success; "Pushed 3 files, 1 Failed" and "Cancelled" are not. The start is
// matched with its case, "failed" in any case and anywhere, so even "0 failed" counts as a
// failure. Rewording the run summaries can therefore change which switch and title runFinished
// picks.
bool ChimewireStore::succeeded(const std::string& summary) {
    return summary.starts_with("Pushed") &&
           platform::lowercased(summary).find("failed") == std::string::npos;
}

void ChimewireStore::runFinished(const std::string& jobName, const std::string& summary) const {
    const bool ok = succeeded(summary);
    // A switch that was never stored counts as off, and the keyring is not read unless the switch
    // is on.
    if (!defaults_.getBool(ok ? syncSettings::notifyOnSuccessKey : syncSettings::notifyOnErrorKey)
             .value_or(false)) {
        return;
    }
    // The result is dropped: a message that could not be sent leaves only the log line from
    // notSent.
    send(load(), (ok ? "Sync complete: " : "Sync failed: ") + jobName, summary);
}

}  // namespace tarnwick::app
