// The file-provider service on the D-Bus session bus: the host's side (brastel serves it) and the
// application's side (a FileProviderManager calling it). The only file that speaks sd-bus is
// DBusFileProvider.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/Identity.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/FileProviderManager.h"

namespace tarnwick::fileprovider {

inline constexpr const char* busName = platform::identity::fileProviderBusName;
inline constexpr const char* busObjectPath = platform::identity::fileProviderObjectPath;
inline constexpr const char* busInterface = platform::identity::fileProviderBusName;

// What the host does for each method. A FileProviderException travels back to the caller as its
// domain and code; any other exception as an I/O failure (NSPOSIXErrorDomain EIO).
class FileProviderHost {
public:
    virtual ~FileProviderHost() = default;
    virtual void addDomain(const Domain& domain) = 0;
    virtual void removeDomain(const std::string& identifier) = 0;
    virtual std::vector<Domain> getDomains() = 0;
    virtual void signalEnumerator(const std::string& domainIdentifier,
                                  const ItemIdentifier& container) = 0;
};

// Owns the bus name on this user's session bus and dispatches calls to the host on the thread
// that runs run(). Calls from another user are refused. Throws std::system_error when the bus
// cannot be reached or the name is owned already.
class FileProviderBusService {
public:
    explicit FileProviderBusService(FileProviderHost& host);
    ~FileProviderBusService();
    FileProviderBusService(const FileProviderBusService&) = delete;
    FileProviderBusService& operator=(const FileProviderBusService&) = delete;

    // Serves calls until stop() (callable from any thread or a signal handler).
    void run();
    void stop() { stopping_ = true; }

    struct State;

private:
    std::unique_ptr<State> state_;
    std::atomic<bool> stopping_{false};
};

// The application's manager: each call is one method call on the session bus. When no host
// answers it throws FileProviderException serverUnreachable (-1004).
class DBusFileProviderManager : public FileProviderManager {
public:
    void addDomain(const Domain& domain) override;
    void removeDomain(const Domain& domain) override;
    std::vector<Domain> getDomains() override;
    std::filesystem::path temporaryDirectory(const Domain& domain) override;
    void signalEnumerator(const Domain& domain, const ItemIdentifier& container) override;
};

}  // namespace tarnwick::fileprovider
