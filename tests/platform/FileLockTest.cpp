// The lock file: one holder at a time, free again once its holder goes.
#include <gtest/gtest.h>

#include <optional>

#include "platform/FileLock.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

TEST(FileLockTest, OneHolderAtATimeAndFreeOnceItGoes) {
    test::TempDir folder("lock");
    const auto path = folder.path() / "app.lock";
    auto first = FileLock::tryAcquire(path);
    ASSERT_TRUE(first.has_value());
    // Another open of the same file is refused while the first holds it.
    EXPECT_FALSE(FileLock::tryAcquire(path).has_value());
    first.reset();
    auto second = FileLock::tryAcquire(path);
    EXPECT_TRUE(second.has_value());
    second.reset();
    // The waiting form takes a free lock at once.
    const FileLock waited = FileLock::acquire(path);
    EXPECT_FALSE(FileLock::tryAcquire(path).has_value());
}

TEST(FileLockTest, UnreachableFileIsAnError) {
    test::TempDir folder("lock");
    EXPECT_THROW(FileLock::tryAcquire(folder.path() / "missing" / "app.lock"), std::system_error);
}

}  // namespace
}  // namespace tarnwick::platform
