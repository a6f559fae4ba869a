// Parent and child paths on the device.
#include <gtest/gtest.h>

#include "kit/DrivePath.h"

namespace tarnwick::kit {
namespace {

TEST(DrivePath, Parent) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"},  {"/", "/"},
        {"", "/"},      {"a", "/"},      {"a/b", "a"}, {"//", "/"},
    };
    for (const auto& [path, parent] : cases) {
        EXPECT_EQ(DrivePath::parent(path), parent) << "path '" << path << "'";
    }
    EXPECT_EQ(DrivePath::parent(DrivePath::parent("/a/b")), "/");
}

TEST(DrivePath, Join) {
    struct Case {
        const char* folder;
        const char* name;
        const char* child;
    };
    const Case cases[] = {
        {"/", "a", "/a"},      {"", "a", "/a"},   {"/a", "b", "/a/b"},
        {"/a/", "b", "/a//b"}, {"a", "b", "a/b"}, {"/a", "", "/a/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DrivePath::join(c.folder, c.name), c.child)
            << "'" << c.folder << "' + '" << c.name << "'";
    }
}

}  // namespace
}  // namespace tarnwick::kit
