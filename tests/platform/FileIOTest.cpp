// The retrying reads and writes: a signal in the middle of a blocked call, short transfers through
// a pipe, reads at an offset up to the end of a file, and errors carrying their errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/FileIO.h"
#include "platform/UniqueFd.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

std::atomic<int> interruptions{0};

// SIGUSR1 without SA_RESTART, so that a blocked read or write returns EINTR to its caller.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) { interruptions.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = UniqueFd(fds[0]);
        write = UniqueFd(fds[1]);
    }
};

// Waits until the thread is blocked in the given system call (its /proc syscall line names it).
void waitUntilBlockedIn(pid_t tid, long call) {
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (;;) {
        std::ifstream in(file);
        long number = -1;
        if (in >> number && number == call) {
            return;
        }
        std::this_thread::yield();
    }
}

// Fills the pipe until the next write would block.
std::string fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    std::string written;
    const std::string block(4096, 'f');
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        written.append(block, 0, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(::fcntl(fd, F_SETFL, flags), 0);
    return written;
}

TEST(WriteAll, GoesOnAfterASignalAndShortWrites) {
    InterruptingSignal signal;
    Pipe pipe;
    const std::string first = fill(pipe.write.get());
    std::string rest(1 << 20, '\0');
    for (std::size_t i = 0; i < rest.size(); ++i) {
        rest[i] = static_cast<char>('a' + i % 26);
    }

    std::atomic<pid_t> tid{0};
    std::exception_ptr failure;
    std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            writeAll(pipe.write.get(), rest);
        } catch (...) {
            failure = std::current_exception();
        }
        pipe.write.reset();
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const int before = interruptions;
    waitUntilBlockedIn(tid, SYS_write);
    ::pthread_kill(writer.native_handle(), SIGUSR1);

    std::string seen;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe.read.get(), buffer, sizeof buffer)) != 0;) {
        ASSERT_GT(n, 0);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_GT(interruptions, before);
    EXPECT_FALSE(failure);
    EXPECT_TRUE(seen == first + rest) << "got " << seen.size() << " bytes";
}

TEST(ReadToEnd, GoesOnAfterASignal) {
    InterruptingSignal signal;
    Pipe pipe;
    std::atomic<pid_t> tid{0};
    std::string got;
    std::exception_ptr failure;
    std::thread reader([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            got = readToEnd(pipe.read.get());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const int before = interruptions;
    waitUntilBlockedIn(tid, SYS_read);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    writeAll(pipe.write.get(), std::string_view("after the signal"));
    pipe.write.reset();
    reader.join();
    EXPECT_GT(interruptions, before);
    EXPECT_FALSE(failure);
    EXPECT_EQ(got, "after the signal");
}

TEST(ReadAt, ReadsUpToTheEndWithoutMovingThePosition) {
    test::TempDir dir;
    const auto path = dir.path() / "digits";
    std::ofstream(path) << "0123456789";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct Case {
        std::int64_t offset;
        std::size_t length;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0, 4, "0123"}, {3, 7, "3456789"}, {8, 4, "89"}, {10, 4, ""}, {20, 4, ""}, {5, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string buffer(c.length, '\0');
        const std::size_t n = readAt(fd.get(), std::span<char>(buffer), c.offset);
        EXPECT_EQ(buffer.substr(0, n), c.want);
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(readToEnd(fd.get()), "0123456789");
}

TEST(FileIO, ErrorsCarryTheirErrnoAndWhat) {
    test::TempDir dir;
    const auto path = dir.path() / "file";
    std::ofstream(path) << "bytes";
    UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    Pipe pipe;
    char buffer[4];
    const auto expectErrno = [](auto call, std::errc code, const char* what) {
        try {
            call();
            ADD_FAILURE() << "no error for " << what;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(code)) << what;
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
    };
    expectErrno([&] { writeAll(readOnly.get(), std::string_view("x"), "write the copy"); },
                std::errc::bad_file_descriptor, "write the copy");
    expectErrno([&] { readAt(writeOnly.get(), std::span<char>(buffer), 0, "read the part"); },
                std::errc::bad_file_descriptor, "read the part");
    expectErrno([&] { readAt(pipe.read.get(), std::span<char>(buffer), 0, "read a pipe"); },
                std::errc::invalid_seek, "read a pipe");
    expectErrno([&] { readToEnd(writeOnly.get(), "read all"); }, std::errc::bad_file_descriptor,
                "read all");
}

}  // namespace
}  // namespace tarnwick::platform
