// The window services of the tests: a connection store over an in-memory keychain and a
// defaults file of its own, and a recording domain service.
#pragma once

#include <memory>

#include "app/guithread/Tasks.h"
#include "app/window/WindowServices.h"
#include "kit/ConnectionStore.h"
#include "platform/Defaults.h"
#include "platform/MemoryKeychain.h"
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
        .devices = std::make_shared<app::window::DeviceDirectory>(connections, defaults),
        .domains = domains,
    };
    // Calls still running on workers reach the store and the keychain: they end first.
    ~ShellRig() { app::workerPool().waitForDone(); }
};

}  // namespace tarnwick::test
