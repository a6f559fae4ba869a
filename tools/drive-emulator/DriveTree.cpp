// The drives' trees and Recycle Bins on disk.
#include "tools/drive-emulator/DriveTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "tools/drive-emulator/PathCodec.h"
#include "tools/drive-emulator/Random.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnwick::emulator {

namespace {

bool isSafeID(const std::string& id) {
    if (!isPlainName(id)) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) { return isUnreserved(c); });
}

bool lstatOK(const fs::path& p, struct stat& st) {
    return ::lstat(p.c_str(), &st) == 0;
}

int64_t birthTimeOf(const fs::path& p, const struct stat& st) {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        return sx.stx_btime.tv_sec;
    }
    return st.st_mtim.tv_sec;
}

json readJSONFile(const fs::path& p, json fallback) {
    std::ifstream in(p);
    if (!in) {
        return fallback;
    }
    try {
        return json::parse(in);
    } catch (const json::exception&) {
        return fallback;
    }
}

// Written beside and renamed over, so a crash never leaves half a record.
void writeJSONFile(const fs::path& p, const json& value) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << value.dump(2);
        if (!out) {
            throw std::runtime_error("cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, p);
}

void sortNodes(json& files, bool dirsFirst) {
    std::stable_sort(files.begin(), files.end(), [dirsFirst](const json& a, const json& b) {
        if (dirsFirst && a["isDir"] != b["isDir"]) {
            return a["isDir"].get<bool>();
        }
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
}

bool isInside(const Components& inner, const Components& outer) {
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string freeName(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    std::string candidate = name;
    for (int n = 1; fs::symlink_status(folder / candidate, ec).type() != fs::file_type::not_found;
         ++n) {
        candidate = numberedName(name, n);
    }
    return candidate;
}

}  // namespace

std::string numberedName(const std::string& name, int n) {
    const size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) {
        return name + suffix;
    }
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string isoTime(int64_t secondsSinceEpoch) {
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<int64_t> parseISOTime(const std::string& text) {
    struct tm tm {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        static_cast<size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm));
}

DriveTree::DriveTree(fs::path root,
                     const std::vector<std::pair<std::string, std::string>>& declared)
    : root_(std::move(root)) {
    fs::create_directories(root_ / "drives");
    fs::create_directories(root_ / "recycle");
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "uploads");
    const fs::path idsFile = root_ / "state" / "drive-ids.json";
    json ids = readJSONFile(idsFile, json::object());
    if (!ids.is_object()) {
        ids = json::object();
    }
    for (const auto& [name, id] : declared) {
        if (!isPlainName(name)) {
            throw std::invalid_argument("drive name is not a plain folder name: " + name);
        }
        if (!id.empty()) {
            if (!isSafeID(id)) {
                throw std::invalid_argument("drive id may hold only A-Z a-z 0-9 - . _ ~: " + id);
            }
            ids[name] = id;
        }
        fs::create_directories(root_ / "drives" / name);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "drives")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && !entry.is_symlink() && isPlainName(name)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!ids.contains(name) || !ids[name].is_string() ||
            !isSafeID(ids[name].get<std::string>())) {
            ids[name] = randomUUID();
        }
        const std::string id = ids[name].get<std::string>();
        for (const auto& d : drives_) {
            if (d.id == id) {
                throw std::invalid_argument("two drives with the id " + id);
            }
        }
        fs::create_directories(root_ / "recycle" / name);
        drives_.push_back({id, name, root_ / "drives" / name, root_ / "recycle" / name});
    }
    writeJSONFile(idsFile, ids);
}

const DriveInfo* DriveTree::byID(std::string_view id) const {
    for (const auto& d : drives_) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

const DriveInfo* DriveTree::byName(std::string_view name) const {
    for (const auto& d : drives_) {
        if (d.name == name) {
            return &d;
        }
    }
    return nullptr;
}

json DriveTree::driveJSON(const DriveInfo& drive) const {
    int64_t usage = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(drive.dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstatOK(it->path(), st) && S_ISREG(st.st_mode)) {
            usage += st.st_size;
        }
    }
    json d = {{"id", drive.id},     {"name", drive.name}, {"type", "shared"},
              {"status", "active"}, {"usage", usage},     {"role", "owner"}};
    struct statvfs vfs {};
    if (::statvfs(drive.dir.c_str(), &vfs) == 0) {
        d["quota"] = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    }
    return d;
}

std::optional<fs::path> DriveTree::walk(const DriveInfo& drive, const Components& path,
                                        bool parentOnly) const {
    fs::path p = drive.dir;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!isPlainName(path[i])) {
            return std::nullopt;
        }
        p /= path[i];
        const bool last = i + 1 == path.size();
        struct stat st {};
        const bool exists = lstatOK(p, st);
        if (!last && (!exists || !S_ISDIR(st.st_mode))) {
            return std::nullopt;
        }
        if (last && !parentOnly && !exists) {
            return std::nullopt;
        }
    }
    return p;
}

json DriveTree::nodeJSON(const fs::path& p, const std::string& name,
                         const std::string& user) const {
    struct stat st {};
    lstatOK(p, st);
    const bool isDir = S_ISDIR(st.st_mode);
    const bool isLink = S_ISLNK(st.st_mode);
    json node = {{"name", name},
                 {"isDir", isDir},
                 {"isSymlink", isLink},
                 {"size", isDir ? int64_t{0} : static_cast<int64_t>(st.st_size)},
                 {"type", isDir ? "dir" : (isLink ? "symlink" : "file")},
                 {"modifyTime", isoTime(st.st_mtim.tv_sec)},
                 {"birthTime", isoTime(birthTimeOf(p, st))},
                 {"owner", {{"id", user}, {"fullName", user}}}};
    if (isDir) {
        int64_t files = 0;
        int64_t dirs = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            struct stat cst {};
            if (lstatOK(it->path(), cst)) {
                (S_ISDIR(cst.st_mode) ? dirs : files) += 1;
            }
        }
        node["numFiles"] = files;
        node["numDirs"] = dirs;
    } else if (const size_t dot = name.rfind('.');
               dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
        node["extension"] = name.substr(dot + 1);
    }
    return node;
}

std::optional<json> DriveTree::stat(const DriveInfo& drive, const Components& path,
                                    const std::string& user) const {
    auto p = walk(drive, path, false);
    if (!p) {
        return std::nullopt;
    }
    return nodeJSON(*p, path.empty() ? std::string("/") : path.back(), user);
}

Outcome DriveTree::list(const DriveInfo& drive, const Components& path, bool dirsFirst,
                        size_t limit, const std::string& user, json& files) const {
    auto dir = folder(drive, path);
    if (!dir) {
        return Outcome::fail(404, "no such folder");
    }
    files = json::array();
    std::error_code ec;
    for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        files.push_back(nodeJSON(it->path(), it->path().filename().string(), user));
    }
    sortNodes(files, dirsFirst);
    if (files.size() > limit) {
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(limit), files.end());
    }
    return Outcome::ok();
}

std::optional<fs::path> DriveTree::folder(const DriveInfo& drive, const Components& path) const {
    auto p = walk(drive, path, false);
    struct stat st {};
    if (!p || !lstatOK(*p, st) || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return p;
}

std::optional<fs::path> DriveTree::file(const DriveInfo& drive, const Components& path) const {
    auto p = walk(drive, path, false);
    struct stat st {};
    if (path.empty() || !p || !lstatOK(*p, st) || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return p;
}

Outcome DriveTree::mkdir(const DriveInfo& drive, const Components& path, bool override) {
    std::lock_guard lock(mu_);
    if (path.empty()) {
        return Outcome::fail(409, "the drive's root exists");
    }
    auto p = walk(drive, path, true);
    if (!p) {
        return Outcome::fail(404, "parent folder not found");
    }
    struct stat st {};
    if (lstatOK(*p, st)) {
        if (S_ISDIR(st.st_mode) && override) {
            return Outcome::ok(joinPath(path));
        }
        return Outcome::fail(409, "an item of that name exists");
    }
    std::error_code ec;
    if (!fs::create_directory(*p, ec)) {
        return Outcome::fail(500, "cannot create folder: " + ec.message());
    }
    return Outcome::ok(joinPath(path));
}

std::map<std::string, DriveTree::BinEntry> DriveTree::loadBin(const DriveInfo& drive) const {
    std::map<std::string, BinEntry> out;
    const json j = readJSONFile(root_ / "state" / (drive.id + ".recycle.json"), json::object());
    if (!j.is_object()) {
        return out;
    }
    for (const auto& [k, v] : j.items()) {
        if (v.is_object() && v.value("path", json()).is_string() &&
            v.value("deleteTime", json()).is_string()) {
            out[k] = {v["path"].get<std::string>(), v["deleteTime"].get<std::string>()};
        }
    }
    return out;
}

void DriveTree::saveBin(const DriveInfo& drive,
                        const std::map<std::string, BinEntry>& entries) const {
    json j = json::object();
    for (const auto& [k, v] : entries) {
        j[k] = {{"path", v.originalPath}, {"deleteTime", v.deleteTime}};
    }
    writeJSONFile(root_ / "state" / (drive.id + ".recycle.json"), j);
}

Outcome DriveTree::remove(const DriveInfo& drive, const Components& path) {
    std::lock_guard lock(mu_);
    if (path.empty()) {
        return Outcome::fail(400, "the drive's root cannot be deleted");
    }
    auto p = walk(drive, path, false);
    if (!p) {
        return Outcome::fail(404, "no such item");
    }
    const std::string binName = freeName(drive.bin, path.back());
    std::error_code ec;
    fs::rename(*p, drive.bin / binName, ec);
    if (ec) {
        return Outcome::fail(500, "cannot move to the Recycle Bin: " + ec.message());
    }
    auto entries = loadBin(drive);
    entries[binName] = {joinPath(path), isoTime(std::time(nullptr))};
    saveBin(drive, entries);
    return Outcome::ok(joinPath(path));
}

Outcome DriveTree::move(const DriveInfo& from, const Components& src, const DriveInfo& to,
                        const Components& dst, bool override) {
    std::lock_guard lock(mu_);
    if (src.empty() || dst.empty()) {
        return Outcome::fail(400, "a drive's root cannot be moved");
    }
    auto s = walk(from, src, false);
    if (!s) {
        return Outcome::fail(404, "source not found");
    }
    auto d = walk(to, dst, true);
    if (!d) {
        return Outcome::fail(404, "destination folder not found");
    }
    if (&from == &to && src == dst) {
        return Outcome::ok(joinPath(dst));
    }
    if (&from == &to && isInside(dst, src)) {
        return Outcome::fail(400, "cannot move a folder into itself");
    }
    std::error_code ec;
    if (fs::symlink_status(*d, ec).type() != fs::file_type::not_found) {
        if (!override) {
            return Outcome::fail(409, "destination exists");
        }
        fs::remove_all(*d, ec);
    }
    fs::rename(*s, *d, ec);
    if (ec) {
        return Outcome::fail(500, "cannot move: " + ec.message());
    }
    return Outcome::ok(joinPath(dst));
}

Outcome DriveTree::copy(const DriveInfo& from, const Components& src, const DriveInfo& to,
                        const Components& dst, bool override, bool rename) {
    std::lock_guard lock(mu_);
    if (src.empty() || dst.empty()) {
        return Outcome::fail(400, "a drive's root cannot be copied");
    }
    auto s = walk(from, src, false);
    if (!s) {
        return Outcome::fail(404, "source not found");
    }
    auto d = walk(to, dst, true);
    if (!d) {
        return Outcome::fail(404, "destination folder not found");
    }
    if (&from == &to && (src == dst || isInside(dst, src))) {
        if (!(src == dst && rename && !override)) {
            return Outcome::fail(400, "cannot copy an item onto or into itself");
        }
    }
    std::error_code ec;
    Components target = dst;
    if (fs::symlink_status(*d, ec).type() != fs::file_type::not_found) {
        if (override) {
            fs::remove_all(*d, ec);
        } else if (rename) {
            target.back() = freeName(d->parent_path(), dst.back());
            d = d->parent_path() / target.back();
        } else {
            return Outcome::fail(409, "destination exists");
        }
    }
    fs::copy(*s, *d, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        return Outcome::fail(500, "cannot copy: " + ec.message());
    }
    return Outcome::ok(joinPath(target));
}

void DriveTree::trashList(const DriveInfo& drive, bool dirsFirst, size_t limit,
                          const std::string& user, json& files) const {
    const auto entries = loadBin(drive);
    files = json::array();
    std::error_code ec;
    for (auto it = fs::directory_iterator(drive.bin, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        json node = nodeJSON(it->path(), name, user);
        if (auto e = entries.find(name); e != entries.end()) {
            node["deleteTime"] = e->second.deleteTime;
            node["path"] = e->second.originalPath;
        }
        files.push_back(std::move(node));
    }
    sortNodes(files, dirsFirst);
    if (files.size() > limit) {
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(limit), files.end());
    }
}

Outcome DriveTree::restore(const DriveInfo& drive, const std::string& binName) {
    std::lock_guard lock(mu_);
    struct stat st {};
    if (!isPlainName(binName) || !lstatOK(drive.bin / binName, st)) {
        return Outcome::fail(404, "not in the Recycle Bin");
    }
    auto entries = loadBin(drive);
    Components original = {binName};
    if (auto e = entries.find(binName); e != entries.end()) {
        original = splitPath(e->second.originalPath);
    }
    // The folders on the way back may have gone meanwhile: make them again.
    fs::path p = drive.dir;
    for (size_t i = 0; i + 1 < original.size(); ++i) {
        p /= original[i];
        if (!lstatOK(p, st)) {
            std::error_code ec;
            fs::create_directory(p, ec);
        }
        if (!lstatOK(p, st) || !S_ISDIR(st.st_mode)) {
            return Outcome::fail(409, "the original folder is taken by a file");
        }
    }
    original.back() = freeName(p, original.back());
    std::error_code ec;
    fs::rename(drive.bin / binName, p / original.back(), ec);
    if (ec) {
        return Outcome::fail(500, "cannot restore: " + ec.message());
    }
    entries.erase(binName);
    saveBin(drive, entries);
    return Outcome::ok(joinPath(original));
}

Outcome DriveTree::purge(const DriveInfo& drive, const std::string& binName) {
    std::lock_guard lock(mu_);
    struct stat st {};
    if (!isPlainName(binName) || !lstatOK(drive.bin / binName, st)) {
        return Outcome::fail(404, "not in the Recycle Bin");
    }
    std::error_code ec;
    fs::remove_all(drive.bin / binName, ec);
    auto entries = loadBin(drive);
    entries.erase(binName);
    saveBin(drive, entries);
    return Outcome::ok();
}

Outcome DriveTree::emptyBin(const DriveInfo& drive) {
    std::lock_guard lock(mu_);
    std::error_code ec;
    for (auto it = fs::directory_iterator(drive.bin, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
    saveBin(drive, {});
    return Outcome::ok();
}

bool DriveTree::place(const DriveInfo& drive, const Components& folderPath, const std::string& name,
                      const fs::path& finished, std::optional<int64_t> mtime) {
    std::lock_guard lock(mu_);
    auto dir = folder(drive, folderPath);
    if (!dir || !isPlainName(name)) {
        return false;
    }
    const fs::path target = *dir / name;
    struct stat st {};
    if (lstatOK(target, st) && S_ISDIR(st.st_mode)) {
        return false;
    }
    if (mtime) {
        const struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        ::utimensat(AT_FDCWD, finished.c_str(), times, 0);
    }
    std::error_code ec;
    fs::rename(finished, target, ec);
    return !ec;
}

}  // namespace tarnwick::emulator
