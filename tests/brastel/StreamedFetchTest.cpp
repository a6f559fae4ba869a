// Reads of a file while its fetch runs, driven block by block by a test extension: what is written
// is read at once, what is not yet is waited for, readers share one fetch, and a fetch that ends
// badly answers EIO and never reaches the content cache.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brastel/ContentCache.h"
#include "brastel/DomainFileSystem.h"
#include "platform/Files.h"
#include "tests/brastel/CacheOptions.h"
#include "tests/support/FolderExtension.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

namespace fp = fileprovider;

// A folder extension whose fetches the test drives: each is recorded and starts with the bytes
// "0123" in its file; more arrive when the test writes them, and it ends when the test finishes
// or fails it, or when it is cancelled (with userCancelled, as the Drive extension's does).
class StreamingExtension : public test::FolderExtension {
public:
    StreamingExtension(const std::filesystem::path& folder, std::filesystem::path temporary)
        : FolderExtension(folder, temporary), temporary_(std::move(temporary)) {}

    struct Fetch {
        std::filesystem::path file;
        fp::ItemPtr item;
        FetchHandler completion;
        FetchProgressHandler written;
        fp::ProgressPtr progress;
        std::int64_t size = 0;
        bool ended = false;
    };

    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier,
                                  const std::optional<fp::ItemVersion>&, FetchHandler completion,
                                  FetchProgressHandler written) override {
        auto fetch = std::make_shared<Fetch>();
        fetch->file = temporary_ / ("stream-" + platform::randomUUIDString());
        fetch->item = itemAt(pathOf(identifier).value_or(""));
        fetch->completion = std::move(completion);
        fetch->written = std::move(written);
        fetch->progress = fp::Progress::withTotalUnitCount(100);
        std::ofstream(fetch->file, std::ios::binary).flush();
        write(*fetch, "0123");
        fetch->progress->setCancellationHandler([this, weak = std::weak_ptr(fetch)] {
            if (const auto f = weak.lock()) {
                end(*f, std::nullopt, fp::FileProviderError::userCancelled());
            }
        });
        std::lock_guard lock(mutex_);
        fetches_.push_back(fetch);
        asked_.notify_all();
        return fetch->progress;
    }

    // The n-th fetch asked for (from 0), once it has been asked for.
    std::shared_ptr<Fetch> fetch(std::size_t n) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(
            asked_.wait_for(lock, std::chrono::seconds(30), [&] { return fetches_.size() > n; }))
            << "fetch " << n << " was never asked for";
        return fetches_.size() > n ? fetches_[n] : nullptr;
    }
    std::size_t fetchCount() {
        std::lock_guard lock(mutex_);
        return fetches_.size();
    }

    void write(Fetch& fetch, const std::string& bytes) {
        std::ofstream(fetch.file, std::ios::binary | std::ios::app) << bytes;
        fetch.size += static_cast<std::int64_t>(bytes.size());
        if (fetch.written) {
            fetch.written(fetch.file, fetch.size);
        }
    }
    void finish(Fetch& fetch) { end(fetch, fetch.file, std::nullopt); }
    // The device stopped answering: the partial file is removed, as the Drive extension does.
    void fail(Fetch& fetch) {
        std::error_code ignored;
        std::filesystem::remove(fetch.file, ignored);
        end(fetch, std::nullopt, fp::FileProviderError::serverUnreachable());
    }

private:
    void end(Fetch& fetch, std::optional<std::filesystem::path> contents,
             std::optional<fp::FileProviderError> error) {
        {
            std::lock_guard lock(mutex_);
            if (fetch.ended) {
                return;
            }
            fetch.ended = true;
        }
        fetch.completion(std::move(contents), error ? nullptr : fetch.item, std::move(error));
    }

    std::filesystem::path temporary_;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::vector<std::shared_ptr<Fetch>> fetches_;
};

// A request that tells when a wait has hooked its interrupt (the call waits from then on), and
// that the test may interrupt.
class WatchedRequest : public Request {
public:
    void onInterrupt(std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        hooked_.notify_all();
    }
    void waitUntilWaiting() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(hooked_.wait_for(lock, std::chrono::seconds(30), [&] { return !!handler_; }))
            << "the call never waited";
    }
    void interrupt() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler.swap(handler_);
        }
        if (handler) {
            handler();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable hooked_;
    std::function<void()> handler_;
};

class QuietRequest : public Request {
public:
    void onInterrupt(std::function<void()>) override {}
};

// A read's answer when it fails.
std::string failure(int errnoValue) {
    return "[" + std::to_string(errnoValue) + "]";
}

class StreamedReadTest : public ::testing::Test {
protected:
    StreamedReadTest() {
        std::filesystem::create_directories(dir.path() / "remote" / "Drive");
        std::ofstream(dir.path() / "remote" / "Drive" / "stream.bin") << "0123456789AB";
        std::filesystem::create_directories(dir.path() / "tmp");
    }
    Inode lookup(DomainFileSystem& fs, Inode parent, const std::string& name) {
        Attributes a;
        EXPECT_EQ(fs.lookup(quiet, parent, name, a), 0) << name;
        return a.inode;
    }
    Inode streamed(DomainFileSystem& fs) {
        return lookup(fs, lookup(fs, rootInode, "Drive"), "stream.bin");
    }
    // The read's answer: the bytes, or the errno in brackets.
    std::string read(DomainFileSystem& fs, Request& request, std::uint64_t handle, std::size_t size,
                     off_t offset) {
        std::vector<char> out;
        const int rc = fs.read(request, handle, size, offset, out);
        return rc != 0 ? failure(rc) : std::string(out.begin(), out.end());
    }

    test::TempDir dir{"streamed"};
    std::shared_ptr<StreamingExtension> extension =
        std::make_shared<StreamingExtension>(dir.path() / "remote", dir.path() / "tmp");
    ContentCache cache{dir.path() / "cache", test::cacheOptions(1 << 20)};
    QuietRequest quiet;
};

TEST_F(StreamedReadTest, ReadsWhileTheFetchRunsAndItsReadersShareIt) {
    // A time-out far beyond the test's: a read that waited wrongly would fail the test by the
    // bytes it answers, never by the time it took.
    DomainFileSystem fs(extension, cache, {.requestTimeout = std::chrono::seconds(60)});
    const Inode file = streamed(fs);
    std::uint64_t first = 0;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, first), 0);
    auto fetch = extension->fetch(0);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(read(fs, quiet, first, 4, 0), "0123");
    EXPECT_EQ(read(fs, quiet, first, 2, 1), "12");

    // Past the bytes written, the read waits for its range only.
    WatchedRequest waiting;
    auto tenBytes = std::async(std::launch::async, [&] { return read(fs, waiting, first, 10, 0); });
    waiting.waitUntilWaiting();
    extension->write(*fetch, "456789");
    EXPECT_EQ(tenBytes.get(), "0123456789");

    // A second reader joins the fetch; a read running past the end waits for the end.
    std::uint64_t second = 0;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, second), 0);
    EXPECT_EQ(extension->fetchCount(), 1u);
    WatchedRequest toTheEnd;
    auto tail = std::async(std::launch::async, [&] { return read(fs, toTheEnd, second, 100, 8); });
    toTheEnd.waitUntilWaiting();
    extension->write(*fetch, "AB");
    extension->finish(*fetch);
    EXPECT_EQ(tail.get(), "89AB");
    EXPECT_EQ(read(fs, quiet, first, 100, 0), "0123456789AB");
    EXPECT_EQ(cache.bytes(), 12);
    fs.release(first);
    fs.release(second);

    // Whole, the file is the cache's: the next reader fetches nothing.
    std::uint64_t third = 0;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, third), 0);
    EXPECT_EQ(read(fs, quiet, third, 100, 0), "0123456789AB");
    fs.release(third);
    EXPECT_EQ(extension->fetchCount(), 1u);
}

TEST_F(StreamedReadTest, AFetchThatDoesNotEndWellAnswersEIOAndIsNeverCached) {
    struct Case {
        const char* what;
        std::chrono::milliseconds timeout;
        // Ends the wait of the reader waiting past the bytes written.
        std::function<void(StreamingExtension&, StreamingExtension::Fetch&, WatchedRequest&)> end;
        std::string waitingAnswer;
        // Whether the fetch still runs after the wait ended (the reader stays and may read on).
        bool stillRuns;
    };
    const std::vector<Case> cases{
        {"the device fails", std::chrono::seconds(60),
         [](auto& ext, auto& fetch, auto&) { ext.fail(fetch); }, failure(EIO), false},
        // Nothing is done: the wait ends at the time-out, which cancels the fetch.
        {"no byte comes within the time-out", std::chrono::milliseconds(50),
         [](auto&, auto&, auto&) {}, failure(EIO), false},
        {"the kernel interrupts the reader", std::chrono::seconds(60),
         [](auto&, auto&, auto& request) { request.interrupt(); }, failure(EINTR), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = extension->fetchCount();
        {
            DomainFileSystem fs(extension, cache, {.requestTimeout = c.timeout});
            const Inode file = streamed(fs);
            std::uint64_t handle = 0;
            ASSERT_EQ(fs.open(quiet, file, O_RDONLY, handle), 0);
            const auto fetch = extension->fetch(before);
            ASSERT_TRUE(fetch);
            WatchedRequest waiting;
            auto answer =
                std::async(std::launch::async, [&] { return read(fs, waiting, handle, 4, 8); });
            waiting.waitUntilWaiting();
            c.end(*extension, *fetch, waiting);
            EXPECT_EQ(answer.get(), c.waitingAnswer);
            EXPECT_EQ(fetch->progress->isCancelled(), c.timeout < std::chrono::seconds(1));
            // Bytes the fetch wrote are read while it runs; once it failed, nothing is.
            EXPECT_EQ(read(fs, quiet, handle, 4, 0), c.stillRuns ? "0123" : failure(EIO));
            // The last reader leaving a fetch that runs cancels it.
            fs.release(handle);
            EXPECT_TRUE(fetch->ended);
            EXPECT_EQ(cache.bytes(), 0);

            // The next reader starts another fetch.
            ASSERT_EQ(fs.open(quiet, file, O_RDONLY, handle), 0);
            EXPECT_EQ(extension->fetchCount(), before + 2);
            fs.release(handle);
        }
    }
}

TEST_F(StreamedReadTest, AReaderKeepsTheVersionItOpenedWhenTheDeviceChangesTheFile) {
    DomainFileSystem fs(extension, cache, {.requestTimeout = std::chrono::seconds(60)});
    const Inode file = streamed(fs);
    std::uint64_t old = 0;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, old), 0);
    const auto oldFetch = extension->fetch(0);
    ASSERT_TRUE(oldFetch);

    // The device has another file under the name now: a reader opening it fetches that one.
    std::ofstream(dir.path() / "remote" / "Drive" / "stream.bin") << "0123 and a new end";
    fs.itemsChanged({extension->itemAt("Drive/stream.bin")}, {});
    std::uint64_t changed = 0;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, changed), 0);
    ASSERT_EQ(extension->fetchCount(), 2u);
    const auto newFetch = extension->fetch(1);
    extension->write(*newFetch, " and a new end");
    extension->finish(*newFetch);
    EXPECT_EQ(read(fs, quiet, changed, 100, 0), "0123 and a new end");

    // The first reader goes on with the bytes of the version it opened, never the new ones.
    EXPECT_EQ(read(fs, quiet, old, 4, 0), "0123");
    extension->write(*oldFetch, "456789AB");
    extension->finish(*oldFetch);
    EXPECT_EQ(read(fs, quiet, old, 100, 0), "0123456789AB");
    fs.release(old);
    fs.release(changed);
}

}  // namespace
}  // namespace tarnwick::brastel
