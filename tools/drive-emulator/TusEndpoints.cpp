// The tus upload endpoints: the capabilities, the creation with its metadata, the offset and the
// chunks written into the stored upload.
#include <unistd.h>

#include <limits>
#include <memory>

#include "tools/drive-emulator/PathCodec.h"
#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

namespace {

// Strict standard Base64 with padding, as the tus metadata carries it.
std::optional<std::string> base64Decode(const std::string& in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const size_t pos = alphabet.find(c);
            if (pos == std::string::npos || pad > 0) {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(pos);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (pad < 2) {
            out.push_back(static_cast<char>((v >> 8) & 0xff));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(v & 0xff));
        }
    }
    return out;
}

}  // namespace

void EmulatorServer::tusOptions(Call& c) {
    c.res.status = 204;
    c.res.set_header("Tus-Resumable", "1.0.0");
    c.res.set_header("Tus-Version", "1.0.0");
    c.res.set_header("Tus-Extension", "creation");
}

void EmulatorServer::tusCreate(Call& c) {
    const bool empty = !c.req.has_header("Transfer-Encoding") &&
                       (!c.req.has_header("Content-Length") || c.header("Content-Length") == "0");
    c.drain();
    c.res.set_header("Tus-Resumable", "1.0.0");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.res.set_header("Tus-Version", "1.0.0");
        c.error(412, "Tus-Resumable 1.0.0 required");
        return;
    }
    if (!empty) {
        c.error(400, "a creation carries no body");
        return;
    }
    auto length = parseDecimal(c.header("Upload-Length"));
    if (!length) {
        c.error(400, "Upload-Length must be a decimal number");
        return;
    }
    std::map<std::string, std::string> meta;
    const std::string header = c.header("Upload-Metadata");
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(start, end - start);
        start = end + 1;
        const size_t space = pair.find(' ');
        const std::string key = pair.substr(0, space);
        auto value = space == std::string::npos ? std::optional<std::string>("")
                                                : base64Decode(pair.substr(space + 1));
        if (key.empty() || !value || meta.count(key) != 0) {
            c.error(400, "malformed Upload-Metadata");
            return;
        }
        meta[key] = *value;
    }
    for (const char* key :
         {"filename", "dir", "task-id", "modify-time", "shared-drive", "checksum"}) {
        if (meta.count(key) == 0) {
            c.error(400, std::string("Upload-Metadata lacks ") + key);
            return;
        }
    }
    const DriveInfo* drive = tree_.byName(meta["shared-drive"]);
    if (drive == nullptr) {
        c.error(404, "drive not found");
        return;
    }
    const std::string& dir = meta["dir"];
    auto folder = dir.empty() || dir.front() != '/' ? std::nullopt : bodyPath(dir);
    if (!folder || !isPlainName(meta["filename"])) {
        c.error(400, "dir must be a folder path and filename a plain name");
        return;
    }
    auto mtime = parseISOTime(meta["modify-time"]);
    if (!mtime) {
        c.error(400, "modify-time must be yyyy-MM-ddTHH:mm:ssZ");
        return;
    }
    if (!tree_.folder(*drive, *folder)) {
        c.error(404, "folder not found");
        return;
    }
    auto u = uploads_.create(*c.user, *drive, *folder, meta["filename"], meta["checksum"], mtime,
                             *length);
    if (!u) {
        c.error(500, "cannot store the upload");
        return;
    }
    c.res.status = 201;
    c.res.set_header("Location", baseURL_ + std::string(kFiles) + "/" + u->id);
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
}

void EmulatorServer::tusHead(Call& c) {
    c.res.set_header("Tus-Resumable", "1.0.0");
    c.res.set_header("Cache-Control", "no-store");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.res.set_header("Tus-Version", "1.0.0");
        c.res.status = 412;
        return;
    }
    auto u = uploads_.find(c.rawPath.substr(kFiles.size() + 1));
    if (!u || u->user != *c.user) {
        c.res.status = 404;
        return;
    }
    c.res.status = 200;
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
    c.res.set_header("Upload-Length", std::to_string(u->length));
}

void EmulatorServer::tusPatch(Call& c) {
    c.res.set_header("Tus-Resumable", "1.0.0");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.drain();
        c.res.set_header("Tus-Version", "1.0.0");
        c.error(412, "Tus-Resumable 1.0.0 required");
        return;
    }
    if (c.header("Content-Type") != "application/offset+octet-stream") {
        c.drain();
        c.error(415, "Content-Type must be application/offset+octet-stream");
        return;
    }
    auto offset = parseDecimal(c.header("Upload-Offset"));
    if (!offset) {
        c.drain();
        c.error(400, "Upload-Offset must be a decimal number");
        return;
    }
    auto u = uploads_.find(c.rawPath.substr(kFiles.size() + 1));
    if (!u || u->user != *c.user) {
        c.drain();
        c.error(404, "no such upload");
        return;
    }
    std::lock_guard lock(u->mu);
    if (*offset != u->offset) {
        c.drain();
        c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
        c.error(409, "Upload-Offset does not match the stored offset");
        return;
    }
    if (c.req.has_header("Content-Length")) {
        auto declared = parseDecimal(c.header("Content-Length"));
        if (!declared || *offset + *declared > u->length) {
            c.drain();
            c.error(400, "the chunk runs past Upload-Length");
            return;
        }
    }
    if (c.rule("stall-offset") != nullptr) {
        // Takes the chunk and keeps nothing of it: the offset does not move.
        c.drain();
        c.res.status = 204;
        c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
        return;
    }
    const FaultRule* drop = c.rule("drop-request");
    const int64_t keep = drop != nullptr ? drop->afterBytes : std::numeric_limits<int64_t>::max();
    int64_t received = 0;
    bool writeFailed = false;
    bool overrun = false;
    const int fd = uploads_.openPart(*u);
    if (fd < 0) {
        c.drain();
        c.error(500, "cannot open the stored upload");
        return;
    }
    const std::unique_ptr<const int, void (*)(const int*)> closeLater(
        &fd, [](const int* f) { ::close(*f); });
    c.bodyRead = true;
    const bool complete = (*c.reader)([&](const char* data, size_t len) {
        size_t take = len;
        if (received + static_cast<int64_t>(take) > keep) {
            take = static_cast<size_t>(keep - received);
        }
        if (u->offset + static_cast<int64_t>(take) > u->length) {
            take = static_cast<size_t>(u->length - u->offset);
            overrun = true;
        }
        if (!uploads_.append(*u, fd, data, take)) {
            writeFailed = true;
            return false;
        }
        received += static_cast<int64_t>(take);
        return received < keep && !overrun;
    });
    if (drop != nullptr && received >= keep) {
        // The bytes up to here are stored, as on a device whose connection broke mid-chunk.
        c.drop();
        return;
    }
    if (writeFailed) {
        c.error(500, "cannot store the chunk");
        return;
    }
    if (overrun) {
        c.error(400, "the chunk runs past Upload-Length");
        return;
    }
    if (!complete) {
        c.dropped = true;  // the client went away mid-chunk; what arrived is kept
        return;
    }
    if (u->offset == u->length) {
        uploads_.finish(*u);
    }
    c.res.status = 204;
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
}

}  // namespace tarnwick::emulator
