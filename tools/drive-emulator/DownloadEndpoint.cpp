// The content endpoint: a whole file or one range of it, streamed from the drive tree and cut
// short where a fault rule says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

void EmulatorServer::download(Call& c, const DriveInfo& drive, const Components& path) {
    auto file = tree_.file(drive, path);
    const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        c.error(404, "no such file");
        return;
    }
    const int64_t size = st.st_size;
    int64_t first = 0;
    int64_t last = size - 1;
    bool partial = false;
    if (c.req.has_header("Range")) {
        // One range of bytes: N-, or N-M.
        const std::string range = c.header("Range");
        bool ok = startsWith(range, "bytes=");
        const std::string spec = ok ? range.substr(6) : std::string();
        const size_t dash = spec.find('-');
        std::optional<int64_t> from;
        std::optional<int64_t> to;
        if (ok && dash != std::string::npos) {
            from = parseDecimal(spec.substr(0, dash));
            const std::string rest = spec.substr(dash + 1);
            to = rest.empty() ? std::optional<int64_t>(size - 1) : parseDecimal(rest);
        }
        if (!from || !to || *from > *to || *from >= size) {
            ::close(fd);
            c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
            c.error(416, "range not satisfiable");
            return;
        }
        first = *from;
        last = std::min(*to, size - 1);
        partial = true;
    }
    c.res.status = partial ? 206 : 200;
    c.res.set_header("Accept-Ranges", "bytes");
    if (partial) {
        c.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
    }
    const int64_t length = size == 0 ? 0 : last - first + 1;
    std::optional<int64_t> cut;
    if (const FaultRule* r = c.rule("drop-response")) {
        cut = r->afterBytes;
        c.dropped = true;
    }
    // Held after that many bytes until the test releases the rule's hold.
    std::optional<std::pair<int64_t, int>> hold;
    if (const FaultRule* r = c.rule("hold-response")) {
        hold = {r->afterBytes, r->id};
    }
    auto closer = std::make_shared<int>(fd);
    const std::string addr = c.req.remote_addr;
    const int rport = c.req.remote_port;
    const int lport = c.req.local_port;
    c.res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [this, closer, buf = std::make_shared<std::vector<char>>(256 << 10), first, cut, hold,
         held = std::make_shared<bool>(false), addr, rport,
         lport](size_t offset, size_t len, httplib::DataSink& sink) {
            size_t want = std::min(len, buf->size());
            if (hold && !*held) {
                if (static_cast<int64_t>(offset) >= hold->first) {
                    *held = true;
                    if (holds_.wait(hold->second) == ResponseHolds::End::drop) {
                        dropConnection(addr, rport, lport);
                        return false;
                    }
                } else {
                    want = std::min<size_t>(want, static_cast<size_t>(hold->first) - offset);
                }
            }
            if (cut) {
                if (static_cast<int64_t>(offset) >= *cut) {
                    dropConnection(addr, rport, lport);
                    return false;
                }
                want = std::min<size_t>(want, static_cast<size_t>(*cut) - offset);
            }
            const ssize_t n =
                ::pread(*closer, buf->data(), want, first + static_cast<off_t>(offset));
            if (n <= 0) {
                return false;
            }
            return sink.write(buf->data(), static_cast<size_t>(n));
        },
        [closer](bool) { ::close(*closer); });
}

}  // namespace tarnwick::emulator
