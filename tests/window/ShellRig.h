// The window services of the tests: a connection store over an in-memory keychain and a
// defaults file of its own, and a recording domain service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/guithread/Tasks.h"
#include "app/window/main/WindowServices.h"
#include "kit/ConnectionStore.h"
#include "platform/Defaults.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestEnv.h"
#include "tests/window/FakeDomains.h"

namespace tarnwick::test {

struct ShellRig {
    TempDir dir{"shell"};
    platform::MemoryKeychain keychain;
    platform::Defaults defaults{dir.path() / "defaults.json"};
    kit::ConnectionStore connections{keychain, defaults};
    std::shared_ptr<RecordingDomains> domains = std::make_shared<RecordingDomains>();
    app::window::WindowServices services{
        .devices = std::make_shared<app::window::DeviceDirectory>(connections),
        .domains = domains,
    };
    // The first saved device with the id, password included, as the keychain item holds it: the
    // store hands passwords to no caller.
    std::optional<kit::ConnectionStore::StoredServer> storedServer(const std::string& id) {
        const auto data = keychain.read(std::string(kit::ConnectionStore::service),
                                        std::string(kit::ConnectionStore::serversAccount));
        if (!data) {
            return std::nullopt;
        }
        for (auto& s :
             kit::json::decodeText<std::vector<kit::ConnectionStore::StoredServer>>(*data)) {
            if (s.id == id) {
                return s;
            }
        }
        return std::nullopt;
    }
    // Calls still running on workers reach the store and the keychain: they end first.
    ~ShellRig() { app::workerPool().waitForDone(); }
};

}  // namespace tarnwick::test
