// A thousand stat calls in a row over HTTPS: our client (pinned to the device's key, as a saved
// self-signed device is) against curl sending the same requests with the same pin over one
// connection, each a process of its own, taking turns. Prints the rate of each, the ratio and
// how many connections each opened, counted by the device from its request log.
//
// A round: clear the device's log -> run the side (ours: log in, then the calls; curl: the calls
// in one process, its session opened beforehand) -> read the log: the stat calls answered 200
// and the distinct client ports they came from.
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/BenchArgs.h"
#include "bench/common/ChildRun.h"
#include "bench/common/CurlSession.h"
#include "kit/UnifiDriveClient.h"
#include "platform/http/HttpClient.h"
#include "platform/http/MemoryTlsPinStore.h"

using namespace tarnwick;

namespace {

struct Options {
    std::string url;
    std::string user;
    std::string drive;
    std::string work;
    std::string controlToken;
    std::string pin;  // curl's form, sha256//...
    int calls = 1000;
    int rounds = 3;
    double minRatio = 0.8;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url")
            o.url = value;
        else if (key == "--user")
            o.user = value;
        else if (key == "--drive")
            o.drive = value;
        else if (key == "--work")
            o.work = value;
        else if (key == "--control-token-file")
            std::getline(std::ifstream(value), o.controlToken);
        else if (key == "--pin")
            o.pin = value;
        else if (key == "--calls")
            o.calls = std::stoi(value);
        else if (key == "--rounds")
            o.rounds = std::stoi(value);
        else if (key == "--min-ratio")
            o.minRatio = std::stod(value);
        else
            throw std::invalid_argument("unknown option " + key);
    }
    if (o.url.empty() || o.user.empty() || o.drive.empty() || o.work.empty() ||
        o.controlToken.empty() || o.pin.empty()) {
        throw std::invalid_argument(
            "usage: --url URL --user NAME --drive NAME --work DIR --control-token-file FILE "
            "--pin sha256//... [--calls N] [--rounds N] [--min-ratio X]");
    }
    return o;
}

// The device's control API, over a client of our own pinned to the same key.
class Control {
public:
    Control(const Options& o) : options_(o) {
        auto pins = std::make_shared<platform::MemoryTlsPinStore>();
        pins->set(platform::HttpClient::endpointOf(o.url), o.pin);
        http_ = std::make_unique<platform::HttpClient>(platform::HttpClientOptions{pins, ""});
    }
    void clearLog() { call("DELETE"); }
    nlohmann::json log() { return nlohmann::json::parse(call("GET")).at("requests"); }

private:
    std::string call(const std::string& method) {
        platform::HttpRequest r;
        r.method = method;
        r.url = options_.url + "/__emulator/requests";
        r.headers = {{"X-Emulator-Control", options_.controlToken}};
        const auto response = http_->perform(r);
        if (response.status / 100 != 2)
            throw std::runtime_error("control API: HTTP " + std::to_string(response.status));
        return response.body;
    }
    const Options& options_;
    std::unique_ptr<platform::HttpClient> http_;
};

struct Side {
    const char* name;
    double bestSeconds = 1e300;
    std::size_t connections = 0;  // in the best round
};

// The stat calls answered 200 in the log, and the connections the whole log came over.
std::pair<int, std::size_t> countLog(const nlohmann::json& log) {
    int stats = 0;
    std::set<int> ports;
    for (const auto& e : log) {
        stats += e.value("kind", "") == "stat" && e.value("status", 0) == 200 ? 1 : 0;
        ports.insert(e.value("clientPort", 0));
    }
    return {stats, ports.size()};
}

}  // namespace

int main(int argc, char** argv) try {
    bench::Launcher::instance().start();
    const Options o = parse(argc, argv);
    const char* password = std::getenv("TARNWICK_BENCH_PASSWORD");
    const std::string pass = password ? password : "";
    Control control(o);
    auto pins = std::make_shared<platform::MemoryTlsPinStore>();
    pins->set(platform::HttpClient::endpointOf(o.url), o.pin);

    // The target of one stat, as it goes over the wire, for curl to send the same.
    std::string driveID;
    std::string target;
    {
        kit::UnifiDriveClient client(o.url, o.user, pass, "local", true, pins);
        for (const auto& d : client.listDrives()) {
            if (d.name == o.drive)
                driveID = d.id;
        }
        if (driveID.empty())
            throw std::runtime_error("no drive " + o.drive);
        control.clearLog();
        if (!client.stat(driveID, "/"))
            throw std::runtime_error("the stat of the drive's root found nothing");
        target = control.log().at(0).at("target").get<std::string>();
    }

    const bench::BenchTarget benchTarget{o.url, o.user, pass, o.drive, o.work};
    // curl checks the same pin instead of a chain of trust, as our client does for this device.
    const bench::CurlSession curl(benchTarget, {"--insecure", "--pinnedpubkey", o.pin});
    const std::string config = o.work + "/curl-stats.conf";
    {
        std::ofstream out(config);
        for (int i = 0; i < o.calls; ++i) {
            out << "url = \"" << o.url << target << "\"\noutput = \"/dev/null\"\n";
        }
    }

    auto* shared = static_cast<double*>(
        ::mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    Side ours{"tarnwick"}, peer{"curl"};
    const auto measure = [&](Side& side, const std::function<bench::ChildRun()>& run) {
        control.clearLog();
        const bench::ChildRun r = run();
        if (r.exitStatus != 0)
            throw std::runtime_error(std::string(side.name) + " failed");
        const auto [stats, connections] = countLog(control.log());
        if (stats != o.calls)
            throw std::runtime_error(std::string(side.name) + " made " + std::to_string(stats) +
                                     " stat calls, not " + std::to_string(o.calls));
        if (r.seconds < side.bestSeconds) {
            side.bestSeconds = r.seconds;
            side.connections = connections;
        }
    };
    const auto ourRun = [&] {
        return bench::runForked([&] {
            kit::UnifiDriveClient client(o.url, o.user, pass, "local", true, pins);
            client.login();
            for (int i = 0; i < o.calls; ++i) {
                if (!client.stat(driveID, "/"))
                    throw std::runtime_error("a stat found nothing");
            }
        });
    };
    const auto peerRun = [&] {
        auto args = curl.sessionArgs();
        args.push_back("--config");
        args.push_back(config);
        return bench::runProgram(args);
    };
    for (int round = 0; round < o.rounds; ++round) {
        if (round % 2 == 0) {
            measure(peer, peerRun);
            measure(ours, ourRun);
        } else {
            measure(ours, ourRun);
            measure(peer, peerRun);
        }
    }

    std::printf("requests: %d HTTPS stat calls in a row, best of %d rounds each, taking turns\n",
                o.calls, o.rounds);
    std::printf(
        "  (ours includes its login, curl's session was opened before; each a whole "
        "process)\n");
    for (const Side* s : {&ours, &peer}) {
        std::printf("  %-9s %8.3f s %9.0f calls/s   connections opened %zu\n", s->name,
                    s->bestSeconds, o.calls / s->bestSeconds, s->connections);
    }
    const double ratio = peer.bestSeconds / ours.bestSeconds;
    std::printf("  rate ratio tarnwick/curl %.3f\n", ratio);
    std::printf(
        "  target: rate ratio >= %.2f (%s), a connection or a small pool, never one per "
        "call (%zu: %s)\n",
        o.minRatio, ratio >= o.minRatio ? "met" : "MISSED", ours.connections,
        ours.connections <= 4 ? "met" : "MISSED");
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-requests: %s\n", e.what());
    return 1;
}
