// The file-provider service over sd-bus: the method table the host serves and the calls the
// application's manager makes.
#include "platform/fileprovider/DBusFileProvider.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::fileprovider {
namespace {

// Carries the file-provider calls over sd-bus in both directions. On the serving side run() pumps
// the connection, sd-bus picks a handler from the method table, and serve() checks the caller,
// runs the host's work and turns exceptions into an error reply. On the calling side each manager
// method that needs the bus opens its own connection and makes one blocking call. Errors cross as
// the text of describe(), which errorOfFailedCall() parses back, so the two must agree on the
// format.
constexpr char errorName[] = "com.korvel.Tarnwick.FileProvider.Error";

// Flushing first lets messages still queued go out before the connection closes.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

BusPtr openUserBus() {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    // sd-bus reports failure as a negative errno value, hence the negation.
    if (r < 0) {
        throw std::system_error(-r, std::generic_category(), "session bus");
    }
    return BusPtr(bus);
}

// The caller must be this user: the session bus is the user's own, but a bus configured more
// widely must not let another user drive the mounts.
bool callerIsThisUser(sd_bus_message* message) {
    sd_bus_creds* creds = nullptr;
    // Credentials that cannot be had count as a mismatch, so the call is refused.
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) < 0) {
        return false;
    }
    uid_t uid = 0;
    // When the user id is missing from the credentials the first test fails, and the initial 0 in
    // uid is never compared.
    const bool same = sd_bus_creds_get_euid(creds, &uid) >= 0 && uid == ::geteuid();
    sd_bus_creds_unref(creds);
    return same;
}

// Runs the host's work and turns what it throws into the method's error reply.
template <typename Work>
int serve(sd_bus_message* message, sd_bus_error* error, Work&& work) {
    // Comes before the work, so a refused call neither has its arguments read nor reaches the
    // host.
    if (!callerIsThisUser(message)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "caller is another user");
    }
    std::string failure;
    try {
        // A negative result, such as a failed read of the arguments, passes through unchanged;
        // sd-bus answers with an error under another name, which the calling side takes as
        // serverUnreachable.
        return work();
    } catch (const FileProviderException& e) {
        failure = e.error().describe();
    } catch (const std::exception&) {
        failure = FileProviderError::posix(EIO).describe();
    }
    // Returns a negative value with the error filled in, which makes sd-bus send it as the reply;
    // noSuchItem travels as "NSFileProviderErrorDomain -1005".
    return sd_bus_error_set(error, errorName, failure.c_str());
}

// The pointer is the host address the service's constructor registered with the method table.
FileProviderHost& hostOf(void* userdata) {
    return *static_cast<FileProviderHost*>(userdata);
}

int onAddDomain(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return serve(m, error, [&] {
        const char* identifier = nullptr;
        const char* displayName = nullptr;
        // The strings read here belong to the message and must not be freed; the Domain built
        // below holds its own copies.
        int r = sd_bus_message_read(m, "ss", &identifier, &displayName);
        if (r < 0) {
            return r;
        }
        hostOf(userdata).addDomain({identifier, displayName});
        return sd_bus_reply_method_return(m, "");
    });
}

int onRemoveDomain(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return serve(m, error, [&] {
        const char* identifier = nullptr;
        int r = sd_bus_message_read(m, "s", &identifier);
        if (r < 0) {
            return r;
        }
        hostOf(userdata).removeDomain(identifier);
        return sd_bus_reply_method_return(m, "");
    });
}

int onGetDomains(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return serve(m, error, [&] {
        // Asked before the reply exists, so an exception from the host leaves no message to
        // release.
        const auto domains = hostOf(userdata).getDomains();
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        // From here on a failed step leaves r negative and the later steps are skipped, so control
        // still reaches the unref.
        if (r >= 0) {
            r = sd_bus_message_open_container(reply, 'a', "(ss)");
        }
        for (const auto& d : domains) {
            if (r >= 0) {
                r = sd_bus_message_append(reply, "(ss)", d.identifier.c_str(),
                                          d.displayName.c_str());
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) {
            // With a null bus the reply goes out on the connection it was created for.
            r = sd_bus_send(nullptr, reply, nullptr);
        }
        sd_bus_message_unref(reply);
        return r;
    });
}

int onSignalEnumerator(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return serve(m, error, [&] {
        const char* identifier = nullptr;
        const char* container = nullptr;
        int r = sd_bus_message_read(m, "ss", &identifier, &container);
        if (r < 0) {
            return r;
        }
        hostOf(userdata).signalEnumerator(identifier, container);
        return sd_bus_reply_method_return(m, "");
    });
}

// The signatures must match what the handlers read and what the manager sends. The unprivileged
// flag turns off sd-bus's own privilege check, leaving the decision to serve(). sd-bus keeps a
// pointer to the table, so it has static lifetime.
const sd_bus_vtable serviceTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("AddDomain", "ss", "", onAddDomain, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveDomain", "s", "", onRemoveDomain, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDomains", "", "a(ss)", onGetDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SignalEnumerator", "ss", "", onSignalEnumerator, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The error a failed call stands for: the host's own error as it sent it, every other failure
// (no host owns the name, the bus is gone, the call timed out) as the host being unreachable.
FileProviderError errorOfFailedCall(const sd_bus_error& error) {
    if (sd_bus_error_has_name(&error, errorName) && error.message != nullptr) {
        const std::string text = error.message;
        // "NSPOSIXErrorDomain 5" splits at its last space into the domain and the code 5. Text
        // without a space or without a number after it falls through to serverUnreachable.
        const auto space = text.rfind(' ');
        if (space != std::string::npos) {
            try {
                return {text.substr(0, space), std::stol(text.substr(space + 1))};
            } catch (const std::exception&) {
            }
        }
    }
    return FileProviderError::serverUnreachable();
}

// Calls a method; the reply (unref'd by the caller) is returned.
template <typename... Args>
sd_bus_message* call(sd_bus* bus, const char* method, const char* types, Args... args) {
    // SD_BUS_ERROR_NULL is a C compound literal, which C++ does not have: the same empty error.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, busName, busObjectPath, busInterface, method, &error,
                                     &reply, types, args...);
    if (r < 0) {
        // Copies the text out before the error that owns it is freed.
        const auto failure = errorOfFailedCall(error);
        sd_bus_error_free(&error);
        throw FileProviderException(failure);
    }
    sd_bus_error_free(&error);
    return reply;
}

// Without a session bus no host can be reached, so callers get the same error as for a host that
// does not answer.
BusPtr clientBus() {
    try {
        return openUserBus();
    } catch (const std::system_error&) {
        throw FileProviderException(FileProviderError::serverUnreachable());
    }
}

}  // namespace

struct FileProviderBusService::State {
    BusPtr bus;
    sd_bus_slot* slot = nullptr;
};

FileProviderBusService::FileProviderBusService(FileProviderHost& host)
    : state_(std::make_unique<State>()) {
    state_->bus = openUserBus();
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the methods.
    int r = sd_bus_add_object_vtable(state_->bus.get(), &state_->slot, busObjectPath, busInterface,
                                     serviceTable, &host);
    if (r < 0) {
        throw std::system_error(-r, std::generic_category(), "bus object");
    }
    // With no flags the request neither queues nor replaces an owner, so a name held by another
    // connection fails here.
    r = sd_bus_request_name(state_->bus.get(), busName, 0);
    if (r < 0) {
        throw std::system_error(-r, std::generic_category(), std::string("bus name ") + busName);
    }
}

FileProviderBusService::~FileProviderBusService() {
    // The slot is released while the bus is still open; state_ closes the bus after this body.
    sd_bus_slot_unref(state_->slot);
}

void FileProviderBusService::run() {
    // The flag is never cleared, so run() returns at once after an earlier stop().
    while (!stopping_) {
        const int r = sd_bus_process(state_->bus.get(), nullptr);
        if (r < 0) {
            throw std::system_error(-r, std::generic_category(), "bus");
        }
        // A positive result means something was processed and more may be pending, so the loop
        // waits only once the result is 0.
        if (r > 0) {
            continue;
        }
        // Wakes at least every 200 ms to see stop().
        sd_bus_wait(state_->bus.get(), 200'000);
    }
}

void DBusFileProviderManager::addDomain(const Domain& domain) {
    const auto bus = clientBus();
    // The reply carries no values and is released at once; a failure has already been thrown by
    // call().
    sd_bus_message_unref(
        call(bus.get(), "AddDomain", "ss", domain.identifier.c_str(), domain.displayName.c_str()));
}

void DBusFileProviderManager::removeDomain(const Domain& domain) {
    const auto bus = clientBus();
    sd_bus_message_unref(call(bus.get(), "RemoveDomain", "s", domain.identifier.c_str()));
}

std::vector<Domain> DBusFileProviderManager::getDomains() {
    const auto bus = clientBus();
    sd_bus_message* reply = call(bus.get(), "GetDomains", "");
    std::vector<Domain> domains;
    int r = sd_bus_message_enter_container(reply, 'a', "(ss)");
    // Reading gives a positive result for each pair, 0 at the end of the array and a negative one
    // on failure. An empty array thus ends the loop on its first read.
    while (r > 0) {
        const char* identifier = nullptr;
        const char* displayName = nullptr;
        r = sd_bus_message_read(reply, "(ss)", &identifier, &displayName);
        if (r > 0) {
            domains.push_back({identifier, displayName});
        }
    }
    // Released before the throw below, so a malformed reply does not leak; the strings have been
    // copied into the domains by now. A partly read list is dropped, not returned.
    sd_bus_message_unref(reply);
    if (r < 0) {
        throw FileProviderException(FileProviderError::serverUnreachable());
    }
    return domains;
}

// Worked out in this process without a bus call, so it needs no running host.
std::filesystem::path DBusFileProviderManager::temporaryDirectory(const Domain& domain) {
    return domainTemporaryDirectory(domain);
}

void DBusFileProviderManager::signalEnumerator(const Domain& domain,
                                               const ItemIdentifier& container) {
    // The reply comes after the host's own signalEnumerator has returned, so an error thrown there
    // surfaces from this call.
    const auto bus = clientBus();
    sd_bus_message_unref(
        call(bus.get(), "SignalEnumerator", "ss", domain.identifier.c_str(), container.c_str()));
}

}  // namespace tarnwick::fileprovider
