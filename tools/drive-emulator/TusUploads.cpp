// tus upload state and completion.
#include "tools/drive-emulator/TusUploads.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tools/drive-emulator/PathCodec.h"
#include "tools/drive-emulator/Random.h"

namespace fs = std::filesystem;

namespace tarnwick::emulator {

std::string crcHex(uint32_t crc) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

std::shared_ptr<Upload> TusUploads::create(std::string user, const DriveInfo& drive,
                                           Components folder, std::string filename,
                                           std::string checksum, std::optional<int64_t> modifyTime,
                                           int64_t length) {
    auto u = std::make_shared<Upload>();
    u->id = randomHex(16);
    u->user = std::move(user);
    u->drive = &drive;
    u->folder = std::move(folder);
    u->filename = std::move(filename);
    u->checksum = std::move(checksum);
    u->modifyTime = modifyTime;
    u->length = length;
    u->part = tree_.uploadsDir() / (u->id + ".part");
    const int fd = ::open(u->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    ::close(fd);
    if (length == 0) {
        std::lock_guard lock(u->mu);
        finish(*u);
    }
    std::lock_guard lock(mu_);
    uploads_[u->id] = u;
    return u;
}

std::shared_ptr<Upload> TusUploads::find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    return it == uploads_.end() ? nullptr : it->second;
}

int TusUploads::openPart(const Upload& u) const {
    return ::open(u.part.c_str(), O_WRONLY | O_CLOEXEC);
}

bool TusUploads::append(Upload& u, int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t w =
            ::pwrite(fd, data + done, size - done, u.offset.load() + static_cast<off_t>(done));
        if (w <= 0) {
            return false;
        }
        done += static_cast<size_t>(w);
    }
    u.crc = static_cast<uint32_t>(libdeflate_crc32(u.crc.load(), data, size));
    u.offset += static_cast<int64_t>(size);
    return true;
}

void TusUploads::finish(Upload& u) {
    if (u.finished) {
        return;
    }
    u.finished = true;
    std::string announced = u.checksum;
    std::transform(announced.begin(), announced.end(), announced.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    u.accepted = announced == crcHex(u.crc.load()) &&
                 tree_.place(*u.drive, u.folder, u.filename, u.part, u.modifyTime);
    std::error_code ec;
    fs::remove(u.part, ec);
}

nlohmann::json TusUploads::toJSON() const {
    std::lock_guard lock(mu_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, u] : uploads_) {
        out.push_back({{"id", id},
                       {"drive", u->drive->name},
                       {"folder", joinPath(u->folder)},
                       {"filename", u->filename},
                       {"checksum", u->checksum},
                       {"length", u->length},
                       {"offset", u->offset.load()},
                       {"crc", crcHex(u->crc.load())},
                       {"finished", u->finished.load()},
                       {"accepted", u->accepted.load()}});
    }
    return out;
}

}  // namespace tarnwick::emulator
