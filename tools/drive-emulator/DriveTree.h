// The emulated drives: each a real folder on disk, each with a Recycle Bin folder of its own.
// Every path that a request names is walked component by component without following a symbolic
// link, so no request can reach outside the drive's folder.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::emulator {

struct DriveInfo {
    std::string id;
    std::string name;
    std::filesystem::path dir;  // the drive's tree
    std::filesystem::path bin;  // its Recycle Bin
};

// What an operation did, as the HTTP layer answers it.
struct Outcome {
    int status = 200;
    std::string message;  // for an error body
    std::string path;     // for a {"data":{"path":...}} answer
    static Outcome ok(std::string path = {}) { return {200, {}, std::move(path)}; }
    static Outcome fail(int status, std::string message) {
        return {status, std::move(message), {}};
    }
};

using Components = std::vector<std::string>;

class DriveTree {
public:
    // Layout under root: drives/<name>/ (the trees), recycle/<name>/ (the bins), state/ (drive ids
    // and bin records), uploads/ (unfinished uploads). Each declared drive (name, optional id) is
    // created when missing; every other folder in drives/ is a drive too. Ids not given are made
    // once and kept in state/drive-ids.json, so a restart keeps them.
    DriveTree(std::filesystem::path root,
              const std::vector<std::pair<std::string, std::string>>& declared);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path uploadsDir() const { return root_ / "uploads"; }
    const std::vector<DriveInfo>& drives() const { return drives_; }
    const DriveInfo* byID(std::string_view id) const;
    const DriveInfo* byName(std::string_view name) const;

    nlohmann::json driveJSON(const DriveInfo& drive) const;

    // The node of one item, or nothing when there is none.
    std::optional<nlohmann::json> stat(const DriveInfo& drive, const Components& path,
                                       const std::string& user) const;
    // The children of a folder; status 404 when it is not a folder.
    Outcome list(const DriveInfo& drive, const Components& path, bool dirsFirst, size_t limit,
                 const std::string& user, nlohmann::json& files) const;

    Outcome mkdir(const DriveInfo& drive, const Components& path, bool override);
    Outcome remove(const DriveInfo& drive, const Components& path);  // into the Recycle Bin
    Outcome move(const DriveInfo& from, const Components& src, const DriveInfo& to,
                 const Components& dst, bool override);
    Outcome copy(const DriveInfo& from, const Components& src, const DriveInfo& to,
                 const Components& dst, bool override, bool rename);

    void trashList(const DriveInfo& drive, bool dirsFirst, size_t limit, const std::string& user,
                   nlohmann::json& files) const;
    Outcome restore(const DriveInfo& drive, const std::string& binName);
    Outcome purge(const DriveInfo& drive, const std::string& binName);
    Outcome emptyBin(const DriveInfo& drive);

    // The on-disk folder for a device folder path, when it is one.
    std::optional<std::filesystem::path> folder(const DriveInfo& drive,
                                                const Components& path) const;
    // The on-disk regular file for a device file path, when it is one.
    std::optional<std::filesystem::path> file(const DriveInfo& drive, const Components& path) const;
    // Moves a finished upload into its folder under name (replacing a file of that name). False
    // when the folder is gone or a folder holds the name.
    bool place(const DriveInfo& drive, const Components& folderPath, const std::string& name,
               const std::filesystem::path& finished, std::optional<int64_t> mtime);

private:
    struct BinEntry {
        std::string originalPath;
        std::string deleteTime;
    };
    // Walks path inside drive without following links. With parentOnly, only the components
    // before the last must exist (and be folders); the last may be missing.
    std::optional<std::filesystem::path> walk(const DriveInfo& drive, const Components& path,
                                              bool parentOnly) const;
    nlohmann::json nodeJSON(const std::filesystem::path& p, const std::string& name,
                            const std::string& user) const;
    std::map<std::string, BinEntry> loadBin(const DriveInfo& drive) const;
    void saveBin(const DriveInfo& drive, const std::map<std::string, BinEntry>& entries) const;

    std::filesystem::path root_;
    std::vector<DriveInfo> drives_;
    mutable std::mutex mu_;  // one change of the trees or bins at a time
};

// "name (n).ext" forms, so that a taken name gets a free one beside it.
std::string numberedName(const std::string& name, int n);
// ISO 8601 UTC text without fractions, e.g. 2024-05-01T12:34:56Z.
std::string isoTime(int64_t secondsSinceEpoch);
// The inverse for the tus metadata; nothing when the text is no such time.
std::optional<int64_t> parseISOTime(const std::string& text);

}  // namespace tarnwick::emulator
