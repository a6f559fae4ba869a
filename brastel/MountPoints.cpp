// Mount names, the mount table and fusermount3.
#include "brastel/MountPoints.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "brastel/Fuse.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/PathComponent.h"
#include "platform/Paths.h"
#include "platform/Text.h"

// Turns device names into unique folder names, finds mounts of brastel's type in the process's
// mount table, and detaches them by running fusermount3. clearStaleMounts takes its list from
// brastelMountsBelow, which decodes each path first, so the helper gets the real path and not the
// table's escaped one. The table is read anew on each call.
extern char** environ;

namespace tarnwick::brastel {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.mounts");
    return logger;
}

// The mount table writes space, tab, newline and backslash as three octal digits.
std::string decodeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters after the backslash. "My\040Phone" gives "My
        // Phone": 040 is octal for 32, and i skips the digits. A backslash without three octal
        // digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::filesystem::path mountRoot() {
    return platform::homeDir() / "Tarnwick";
}

std::string mountName(const std::string& displayName, const std::set<std::string>& taken) {
    std::string base;
    // Unsigned, so that the bytes of a multi-byte UTF-8 character compare above 0x20 and are kept.
    for (const unsigned char c : displayName) {
        base.push_back(c == '/' || c < 0x20 || c == 0x7f ? '_' : static_cast<char>(c));
    }
    // A file name holds 255 bytes: a long device name is cut between characters to fit, with
    // the number that makes it unique. What is left must still be a name of its own.
    const auto fitted = [](const std::string& text) {
        auto cut = platform::prefixWithinBytes(text, platform::maxComponentBytes);
        return cut.empty() || cut == "." || cut == ".." ? std::string("Device") : cut;
    };
    base = fitted(base);
    auto name = base;
    // With "Phone" and "Phone 2" taken, the answer is "Phone 3". The number's bytes are taken off
    // the base first, so a 255-byte base is cut to 253 before " 2" and the final fitting cannot
    // cut the number away.
    for (int n = 2; taken.contains(name); ++n) {
        const std::string number = " " + std::to_string(n);
        name =
            fitted(platform::prefixWithinBytes(base, platform::maxComponentBytes - number.size()) +
                   number);
    }
    return name;
}

std::vector<std::filesystem::path> brastelMountsBelow(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::ifstream table("/proc/self/mountinfo");
    // The closing slash keeps out the folder itself and siblings that merely begin with its name.
    const auto prefix = folder.lexically_normal().string() + "/";
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        // The number of optional fields before the separator varies, so the type is found from " -
        // ". Spaces within paths are escaped and cannot imitate it.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        const auto path = decodeMountField(mountPoint);
        if (type == mountType && path.starts_with(prefix)) {
            found.emplace_back(path);
        }
    }
    return found;
}

void clearStaleMounts(const std::filesystem::path& folder) {
    for (const auto& mountPoint : brastelMountsBelow(folder)) {
        std::string program = "fusermount3";
        std::string u = "-u";
        std::string z = "-z";
        std::string path = mountPoint.string();
        // argv takes writable char pointers, so the arguments live in local strings that last
        // beyond the spawn.
        char* argv[] = {program.data(), u.data(), z.data(), path.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) != 0) {
            log().error("fusermount3 could not be started to clear a stale mount");
            continue;
        }
        int status = 0;
        // A signal may interrupt the wait; trying again reaps the child and gets its real status.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            log().error("A stale mount could not be cleared");
        } else {
            log().notice("Cleared a stale mount left by an earlier run");
        }
    }
}

}  // namespace tarnwick::brastel
