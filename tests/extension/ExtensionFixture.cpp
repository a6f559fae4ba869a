// The blocking request forms and the extension the fixture makes.
#include "tests/extension/ExtensionFixture.h"

namespace tarnwick::extension::test {

namespace {

// Blocks the test's thread until the extension's callback has filled the promise. A wait of more
// than 60 seconds is recorded as a failed expectation. get() moves the value out and leaves the
// future empty, so one future serves one call.
template <class T>
T await(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
}

}  // namespace

ExtensionTest::ExtensionTest() {
    // Made in the body because makeExtension reads domain, store and manager, which the member
    // initialisers have set up by then.
    ext = makeExtension(manager);
}

ExtensionTest::~ExtensionTest() {
    // Members are destroyed after this body has run. Tasks still under way may use the store
    // through its raw pointer, or the emulator and the counters through the factory's captured
    // this, so they have to end first.
    ext->waitForTasks();
}

std::shared_ptr<FileProviderExtension> ExtensionTest::makeExtension(
    std::shared_ptr<fileprovider::FileProviderManager> m) {
    return FileProviderExtension::create(
        {.domain = domain,
         .manager = std::move(m),
         .makeClient = [this](std::string_view id) -> std::shared_ptr<kit::UnifiDriveClient> {
             EXPECT_EQ(id, domain.identifier);
             // Counted before the check below, so an attempt that yields no client counts too.
             // Three requests with deviceSaved false give 3.
             ++clientsMade;
             if (!deviceSaved) {
                 // With no client, lookup answers notAuthenticated, while deletion and fetch
                 // answer noSuchItem.
                 return nullptr;
             }
             return std::make_shared<kit::UnifiDriveClient>(em.baseURL(), em.username(),
                                                            em.password(), "local", false);
         },
         .itemIDs = &store});
}

ItemAnswer ExtensionTest::lookup(const ItemIdentifier& id) {
    std::promise<ItemAnswer> p;
    auto f = p.get_future();
    // The callback writes to a promise on this stack frame by reference. That holds because await
    // keeps the frame alive until the callback has run; the other blocking forms rest on the same
    // rule.
    ext->item(id, [&](ItemPtr item, auto error) { p.set_value({std::move(item), error}); });
    return await(f);
}

std::optional<FileProviderError> ExtensionTest::remove(const ItemIdentifier& id) {
    std::promise<std::optional<FileProviderError>> p;
    auto f = p.get_future();
    // The recursive option lets a test delete a folder that still has content, such as /F with
    // sub/x below it.
    ext->deleteItem(id, {}, fileprovider::DeleteItemOption::recursive,
                    [&](auto error) { p.set_value(error); });
    return await(f);
}

FetchAnswer ExtensionTest::fetch(const ItemIdentifier& id,
                                 fileprovider::ReplicatedExtension::FetchProgressHandler written) {
    std::promise<FetchAnswer> p;
    auto f = p.get_future();
    ext->fetchContents(
        id, std::nullopt,
        [&](auto file, ItemPtr item, auto error) {
            p.set_value({std::move(file), std::move(item), error});
        },
        std::move(written));
    return await(f);
}

ItemAnswer ExtensionTest::create(const TemplateItem& item,
                                 const std::optional<std::filesystem::path>& contents,
                                 std::uint32_t options, fileprovider::ProgressPtr* progress) {
    std::promise<ItemAnswer> p;
    auto f = p.get_future();
    auto pr = ext->createItem(item, 0, contents, options,
                              [&](ItemPtr result, std::uint32_t pending, bool fetch, auto error) {
                                  // Checked here for all creations made through this form: no
                                  // fields are left pending and the host is not asked to fetch the
                                  // content again.
                                  EXPECT_EQ(pending, 0u);
                                  EXPECT_FALSE(fetch);
                                  p.set_value({std::move(result), error});
                              });
    // The progress is handed out before the wait, so it is set whatever the answer turns out to
    // be.
    if (progress) {
        *progress = pr;
    }
    return await(f);
}

ItemAnswer ExtensionTest::modify(const TemplateItem& item, const fileprovider::ItemVersion& base,
                                 std::uint32_t fields,
                                 const std::optional<std::filesystem::path>& contents) {
    std::promise<ItemAnswer> p;
    auto f = p.get_future();
    ext->modifyItem(item, base, fields, contents, 0,
                    [&](ItemPtr result, std::uint32_t pending, bool fetch, auto error) {
                        EXPECT_EQ(pending, 0u);
                        EXPECT_FALSE(fetch);
                        p.set_value({std::move(result), error});
                    });
    return await(f);
}

Recorded ExtensionTest::enumerate(const ItemIdentifier& container) {
    // A new observer for each run, since its promise can be fulfilled once.
    auto observer = std::make_shared<RecordingObserver>();
    ext->enumerator(container)->enumerateItems(observer, fileprovider::initialPage);
    return observer->wait();
}

Recorded ExtensionTest::changes(const ItemIdentifier& container,
                                const fileprovider::SyncAnchor& anchor) {
    auto observer = std::make_shared<RecordingObserver>();
    ext->enumerator(container)->enumerateChanges(observer, anchor);
    return observer->wait();
}

std::optional<fileprovider::SyncAnchor> ExtensionTest::currentAnchor(fileprovider::Enumerator& e) {
    std::promise<std::optional<fileprovider::SyncAnchor>> p;
    auto f = p.get_future();
    e.currentSyncAnchor([&](auto anchor) { p.set_value(std::move(anchor)); });
    return await(f);
}

}  // namespace tarnwick::extension::test
