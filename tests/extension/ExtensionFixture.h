// The extension against the Drive emulator: a domain, its identifier file, an in-memory manager,
// recording observers, and blocking forms of the requests so that a test reads their answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/DriveEnumerator.h"
#include "extension/DriveItem.h"
#include "extension/FileProviderExtension.h"
#include "kit/FPItemIDStore.h"
#include "kit/UnifiDriveClient.h"
#include "platform/fileprovider/Enumerator.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/MemoryFileProviderManager.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::extension::test {

using fileprovider::FileProviderError;
using fileprovider::ItemIdentifier;
using fileprovider::ItemPtr;

// What one enumeration delivered, in call order.
struct Recorded {
    std::vector<std::string> calls;  // "items", "finish", "update", "delete", "changes", "error"
    std::vector<ItemPtr> items;
    std::vector<ItemIdentifier> deleted;
    std::optional<fileprovider::SyncAnchor> anchor;
    std::optional<FileProviderError> error;
    std::optional<fileprovider::Page> nextPage;

    // Reads items, which enumeration and update calls both fill, in the order they came. Deleted
    // items are kept as identifiers and have no name here.
    std::vector<std::string> filenames() const {
        std::vector<std::string> out;
        for (const auto& item : items) {
            out.push_back(item->filename());
        }
        return out;
    }
};

// Records every observer call; done() once a finish call came.
class RecordingObserver : public fileprovider::EnumerationObserver,
                          public fileprovider::ChangeObserver {
public:
    // Enumerated and updated items go into the same list; the entry in calls tells which kind of
    // call brought them.
    void didEnumerateItems(std::vector<ItemPtr> items) override { add("items", std::move(items)); }
    void didUpdateItems(std::vector<ItemPtr> items) override { add("update", std::move(items)); }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
        std::lock_guard lock(mutex_);
        // The call is noted even when the list of identifiers is empty, so calls shows how often
        // the observer was told and not how much.
        recorded_.calls.push_back("delete");
        recorded_.deleted.insert(recorded_.deleted.end(), ids.begin(), ids.end());
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> page) override {
        finish("finish", [&] { recorded_.nextPage = std::move(page); });
    }
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor anchor,
                                                bool moreComing) override {
        // One finish call ends a recording, so a run that announces a further batch counts as a
        // failure here.
        EXPECT_FALSE(moreComing);
        finish("changes", [&] { recorded_.anchor = std::move(anchor); });
    }
    void finishEnumeratingWithError(FileProviderError error) override {
        finish("error", [&] { recorded_.error = std::move(error); });
    }

    // Looks at the record without waiting and leaves the promise's future untouched, so it can be
    // used before wait() or while the enumeration still runs.
    Recorded snapshot() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    // Waits for the finish call (at most 30 s) and gives what was recorded.
    Recorded wait() {
        // A promise gives out its future once and a second get_future throws, so wait() is for one
        // call per observer.
        auto future = done_.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::lock_guard lock(mutex_);
        return recorded_;
    }

private:
    void add(const char* call, std::vector<ItemPtr> items) {
        std::lock_guard lock(mutex_);
        recorded_.calls.push_back(call);
        recorded_.items.insert(recorded_.items.end(), items.begin(), items.end());
    }
    // Notes the call and lets fill store the result under the lock, then fulfils the promise with
    // the lock released. The waiting thread therefore finds the complete record and can take the
    // mutex at once. A second finish call on the same observer would make set_value throw.
    template <class F>
    void finish(const char* call, F&& fill) {
        {
            std::lock_guard lock(mutex_);
            recorded_.calls.push_back(call);
            fill();
        }
        done_.set_value();
    }

    std::mutex mutex_;
    Recorded recorded_;
    std::promise<void> done_;
};

// An item the host describes for a creation or a change.
struct TemplateItem : fileprovider::Item {
    // The parameters have the members' names; inside the parentheses of the initialisers those
    // names mean the parameters, which are moved from.
    TemplateItem(ItemIdentifier identifier, ItemIdentifier parent, std::string name,
                 std::optional<std::string> type)
        : identifier(std::move(identifier)),
          parent(std::move(parent)),
          name(std::move(name)),
          type(std::move(type)) {}

    // Left empty for a creation, where the item has no identifier yet; a change gives the
    // identifier of the existing item.
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string name;
    std::optional<std::string> type;

    // These four getters are what the template answers for itself. The rest of what Item offers
    // stays at the base class's defaults.
    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<std::string> contentType() const override { return type; }
};

// An empty error means success, and tests read item after checking that. On a failure item may be
// null.
struct ItemAnswer {
    ItemPtr item;
    std::optional<FileProviderError> error;
};
// On success file names the downloaded copy, which stays on disk after the call; a test that
// counts files removes it itself.
struct FetchAnswer {
    std::optional<std::filesystem::path> file;
    ItemPtr item;
    std::optional<FileProviderError> error;
};

// The order of the members matters. store takes its path from dir, so dir comes first, and ext
// comes last so that it is destroyed before the store, the manager and the emulator it was made
// with.
class ExtensionTest : public ::testing::Test {
protected:
    ExtensionTest();
    ~ExtensionTest() override;

    std::shared_ptr<FileProviderExtension> makeExtension(
        std::shared_ptr<fileprovider::FileProviderManager> manager);

    std::string driveID(const std::string& name = "Media") const { return em.driveID(name); }
    // A path in the emulator's own storage. Tests use it to change or check the device's files
    // behind the extension's back.
    std::filesystem::path onDevice(const std::string& relative,
                                   const std::string& drive = "Media") const {
        return em.drivePath(drive) / relative;
    }
    // The view of the store for this domain's device. Identifiers recorded for another device do
    // not resolve through it.
    ItemIDs ids() { return store.device(domain.identifier); }
    // The identifier of a device path (minted when new).
    ItemIdentifier idOf(const std::string& path, const std::string& drive = "Media") {
        return ids().identifier(driveID(drive), drive, path);
    }

    ItemAnswer lookup(const ItemIdentifier& id);
    std::optional<FileProviderError> remove(const ItemIdentifier& id);
    // `written` is told of each block as the download writes it.
    FetchAnswer fetch(const ItemIdentifier& id,
                      fileprovider::ReplicatedExtension::FetchProgressHandler written = {});
    ItemAnswer create(const TemplateItem& item,
                      const std::optional<std::filesystem::path>& contents,
                      std::uint32_t options = 0, fileprovider::ProgressPtr* progress = nullptr);
    ItemAnswer modify(const TemplateItem& item, const fileprovider::ItemVersion& base,
                      std::uint32_t fields, const std::optional<std::filesystem::path>& contents);
    Recorded enumerate(const ItemIdentifier& container);
    Recorded changes(const ItemIdentifier& container, const fileprovider::SyncAnchor& anchor);
    std::optional<fileprovider::SyncAnchor> currentAnchor(fileprovider::Enumerator& e);

    // Two drives, so that tests can move an item across drives and use the same path in both.
    // Media is the default in the helpers above.
    tarnwick::test::DriveEmulator em{tarnwick::test::DriveEmulatorOptions{
        false, {{"alice", "alice-password"}}, {{"Media", ""}, {"Docs", ""}}}};
    tarnwick::test::TempDir dir{"extension"};
    kit::FPItemIDStore store{dir.path() / "item-ids.json"};
    // The identifier has two uses: it selects the device's records in the store, and the client
    // factory expects to be called with it.
    fileprovider::Domain domain{"DEV-1", "Home NAS"};
    std::shared_ptr<tarnwick::test::MemoryFileProviderManager> manager =
        std::make_shared<tarnwick::test::MemoryFileProviderManager>();
    // Atomic because concurrent requests may reach the factory from threads other than the test's.
    // The same goes for deviceSaved, which the factory reads.
    std::atomic<int> clientsMade{0};
    std::atomic<bool> deviceSaved{true};
    std::shared_ptr<FileProviderExtension> ext;
};

}  // namespace tarnwick::extension::test
