// Runs drive-emulator as a child process and speaks its control API.
#include "tests/support/DriveEmulator.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnwick::test {

namespace {

std::string randomToken() {
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        throw std::runtime_error("getrandom failed");
    }
    std::string out;
    char hex[3];
    for (unsigned char c : b) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

EmulatorRequest requestFrom(const json& j) {
    EmulatorRequest r;
    r.seq = j.at("seq").get<uint64_t>();
    const auto name = j.at("kind").get<std::string>();
    const auto kind = emulator::kindNamed(name);
    if (!kind) {
        throw std::runtime_error("the emulator logged a kind the tests do not know: " + name);
    }
    r.kind = *kind;
    r.method = j.at("method").get<std::string>();
    r.target = j.at("target").get<std::string>();
    for (const auto& h : j.at("headers")) {
        r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    r.body = j.at("body").get<std::string>();
    r.bodyLength = j.at("bodyLength").get<int64_t>();
    r.status = j.at("status").get<int>();
    r.dropped = j.at("dropped").get<bool>();
    return r;
}

}  // namespace

std::optional<std::string> EmulatorRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return std::nullopt;
}

DriveEmulator::DriveEmulator(DriveEmulatorOptions options)
    : options_(std::move(options)),
      dir_("emulator"),
      tree_(dir_.path() / "tree"),
      controlToken_(randomToken()) {
    if (options_.users.empty()) {
        throw std::invalid_argument("DriveEmulator needs at least one user");
    }
    if (options_.https) {
        makeCertificate();
    }
    start(0);
}

DriveEmulator::~DriveEmulator() {
    stop();
}

void DriveEmulator::restart(bool newCertificate) {
    stop();
    if (newCertificate && options_.https) {
        makeCertificate();
    }
    start(port_);
}

std::string DriveEmulator::baseURL() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

fs::path DriveEmulator::drivePath(const std::string& driveName) const {
    return tree_ / "drives" / driveName;
}

fs::path DriveEmulator::recycleBinPath(const std::string& driveName) const {
    return tree_ / "recycle" / driveName;
}

std::string DriveEmulator::driveID(const std::string& driveName) const {
    const json j = json::parse(control("GET", "drives"));
    for (const auto& d : j.at("drives")) {
        if (d.at("name") == driveName) {
            return d.at("id").get<std::string>();
        }
    }
    throw std::invalid_argument("the emulator has no drive " + driveName);
}

fs::path DriveEmulator::certificatePath() const {
    return dir_.path() / "tls" / ("cert-" + std::to_string(certificateGeneration_) + ".pem");
}

fs::path DriveEmulator::keyPath() const {
    return dir_.path() / "tls" / ("key-" + std::to_string(certificateGeneration_) + ".pem");
}

void DriveEmulator::makeCertificate() {
    ++certificateGeneration_;
    fs::create_directories(dir_.path() / "tls");
    // A fresh EC key each time, so a new certificate always has a new public key.
    const int rc = waitExit(spawnChild(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", keyPath().string(), "-out", certificatePath().string(), "-days", "30",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
        -1));
    if (rc != 0 || !fs::exists(certificatePath())) {
        throw std::runtime_error("openssl could not make a test certificate");
    }
}

std::string DriveEmulator::publicKeySHA256() const {
    FILE* f = std::fopen(certificatePath().c_str(), "r");
    if (f == nullptr) {
        throw std::runtime_error("no certificate (is the emulator on HTTPS?)");
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        throw std::runtime_error("cannot read the test certificate");
    }
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    X509_free(cert);
    if (len <= 0) {
        throw std::runtime_error("cannot encode the certificate's public key");
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int dlen = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < dlen; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

void DriveEmulator::start(int port) {
    const fs::path binary = buildDir() / "tools" / "drive-emulator" / "drive-emulator";
    if (!fs::exists(binary)) {
        throw std::runtime_error("drive-emulator is not built: " + binary.string());
    }
    // Passwords go through a file, never on a command line that ps shows.
    const fs::path users = dir_.path() / "users";
    {
        std::ofstream out(users, std::ios::trunc);
        for (const auto& u : options_.users) {
            out << u.name << ":" << u.password << "\n";
        }
    }
    fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path tokenFile = dir_.path() / "control-token";
    {
        std::ofstream out(tokenFile, std::ios::trunc);
        out << controlToken_ << "\n";
    }
    std::vector<std::string> args = {
        binary.string(),      "--root",      tree_.string(), "--port",
        std::to_string(port), "--user-file", users.string(), "--control-token-file",
        tokenFile.string()};
    for (const auto& d : options_.drives) {
        args.push_back("--drive");
        args.push_back(d.id.empty() ? d.name : d.name + "=" + d.id);
    }
    if (options_.https) {
        args.insert(args.end(),
                    {"--tls-cert", certificatePath().string(), "--tls-key", keyPath().string()});
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = spawnChild(args, fds[1]);
    close(fds[1]);
    // Wait for the one ready line.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[256];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const std::string marker = "listening on ";
    const size_t at = line.find(marker);
    const size_t colon = line.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) {
        stop();
        throw std::runtime_error("drive-emulator did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
}

void DriveEmulator::stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitExit(pid_);
    pid_ = -1;
}

std::string DriveEmulator::control(const std::string& method, const std::string& path,
                                   const std::string& body) const {
    httplib::Client cli(baseURL());
    if (options_.https) {
        cli.set_ca_cert_path(certificatePath().c_str());
        cli.enable_server_certificate_verification(true);
    }
    cli.set_connection_timeout(10);
    cli.set_read_timeout(30);
    const httplib::Headers headers = {{"X-Emulator-Control", controlToken_}};
    const std::string full = "/__emulator/" + path;
    httplib::Result res = method == "GET" ? cli.Get(full.c_str(), headers)
                          : method == "POST"
                              ? cli.Post(full.c_str(), headers, body, "application/json")
                              : cli.Delete(full.c_str(), headers);
    if (!res) {
        throw std::runtime_error("emulator control call failed: " + method + " " + full + ": " +
                                 httplib::to_string(res.error()));
    }
    if (res->status != 200) {
        throw std::runtime_error("emulator control call " + method + " " + full + " answered " +
                                 std::to_string(res->status) + ": " + res->body);
    }
    return res->body;
}

int DriveEmulator::addFault(const EmulatorFault& f) {
    const std::string kind = !f.pattern.empty() ? f.pattern
                             : f.kind           ? std::string(emulator::kindName(*f.kind))
                                                : std::string("any");
    json j = {{"kind", kind},         {"action", f.action},
              {"count", f.count},     {"skip", f.skip},
              {"status", f.status},   {"body", f.body},
              {"headers", f.headers}, {"afterBytes", f.afterBytes},
              {"delayMs", f.delayMs}, {"mode", f.mode},
              {"decoy", f.decoy}};
    return json::parse(control("POST", "faults", j.dump())).at("id").get<int>();
}

void DriveEmulator::clearFaults() {
    control("DELETE", "faults");
}

void DriveEmulator::failNext(RequestKind kind, int status, int count, const std::string& body,
                             const std::map<std::string, std::string>& headers) {
    addFault({.kind = kind,
              .action = "status",
              .count = count,
              .status = status,
              .body = body,
              .headers = headers});
}

void DriveEmulator::dropRequestAfter(RequestKind kind, int64_t afterBytes, int skip) {
    addFault({.kind = kind, .action = "drop-request", .skip = skip, .afterBytes = afterBytes});
}

void DriveEmulator::dropResponseAfter(RequestKind kind, int64_t afterBytes, int skip) {
    addFault({.kind = kind, .action = "drop-response", .skip = skip, .afterBytes = afterBytes});
}

int DriveEmulator::holdResponseAfter(RequestKind kind, int64_t afterBytes) {
    return addFault({.kind = kind, .action = "hold-response", .afterBytes = afterBytes});
}

void DriveEmulator::releaseHold(int id, HoldEnd end) {
    control("POST", "holds/" + std::to_string(id),
            json{{"then", end == HoldEnd::drop ? "drop" : "resume"}}.dump());
}

void DriveEmulator::stallUploadOffset(int count, int skip) {
    addFault(
        {.kind = RequestKind::tusPatch, .action = "stall-offset", .count = count, .skip = skip});
}

void DriveEmulator::expireSessions() {
    control("POST", "sessions/expire");
}

void DriveEmulator::expireSessionsBefore(RequestKind kind, int skip) {
    addFault({.kind = kind, .action = "expire-session", .skip = skip});
}

void DriveEmulator::delay(RequestKind kind, int milliseconds, int count) {
    addFault({.kind = kind, .action = "delay", .count = count, .delayMs = milliseconds});
}

void DriveEmulator::rotateToken(std::optional<RequestKind> kind, int count, bool decoy) {
    addFault({.kind = kind, .action = "rotate-token", .count = count, .decoy = decoy});
}

void DriveEmulator::loginTokenHeaders(const std::string& mode, int count) {
    addFault({.kind = RequestKind::login, .action = "token-headers", .count = count, .mode = mode});
}

std::vector<EmulatorRequest> DriveEmulator::requests() const {
    std::vector<EmulatorRequest> out;
    const json all = json::parse(control("GET", "requests"));
    for (const auto& j : all.at("requests")) {
        out.push_back(requestFrom(j));
    }
    return out;
}

std::vector<EmulatorRequest> DriveEmulator::requests(RequestKind kind) const {
    std::vector<EmulatorRequest> out;
    for (auto& r : requests()) {
        if (r.kind == kind) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

void DriveEmulator::clearRequests() {
    control("DELETE", "requests");
}

std::vector<EmulatorUpload> DriveEmulator::uploads() const {
    std::vector<EmulatorUpload> out;
    const json all = json::parse(control("GET", "uploads"));
    for (const auto& j : all.at("uploads")) {
        EmulatorUpload u;
        u.id = j.at("id").get<std::string>();
        u.drive = j.at("drive").get<std::string>();
        u.folder = j.at("folder").get<std::string>();
        u.filename = j.at("filename").get<std::string>();
        u.checksum = j.at("checksum").get<std::string>();
        u.crc = j.at("crc").get<std::string>();
        u.length = j.at("length").get<int64_t>();
        u.offset = j.at("offset").get<int64_t>();
        u.finished = j.at("finished").get<bool>();
        u.accepted = j.at("accepted").get<bool>();
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace tarnwick::test
