// Start-up time of the application against a minimal Qt Widgets program: from the launch of the
// process to the map of its first top-level window on the X display ($DISPLAY, an Xvfb), runs of
// the two interleaved, medians compared.
//
//   per round, for each program:  select SubstructureNotify on the root window
//                                 t0 = now; spawn the program
//                                 wait for a MapNotify of a top-level window      t1 = now
//                                 SIGTERM the program, reap it
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
};

double launchToMap(xcb_connection_t* c, const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + command[0]);
    }
    double seconds = -1;
    while (seconds < 0) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(c),
                                                                         &std::free);
        if (!event) {
            throw std::runtime_error("the X connection closed");
        }
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
            if (!map->override_redirect) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Drop what the window's end sent.
    xcb_flush(c);
    while (auto* late = xcb_poll_for_event(c)) {
        std::free(late);
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup APP MINIMAL [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
    Connection connection;
    if (xcb_connection_has_error(connection.c)) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection.c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection.c);

    std::vector<double> app, minimal;
    // One warm-up each, so that both start from a filled page cache.
    launchToMap(connection.c, {argv[1]});
    launchToMap(connection.c, {argv[2]});
    for (int i = 0; i < rounds; ++i) {
        app.push_back(launchToMap(connection.c, {argv[1]}));
        minimal.push_back(launchToMap(connection.c, {argv[2]}));
    }
    const double a = median(app);
    const double m = median(minimal);
    std::printf("start to first window, median of %d (Xvfb):\n", rounds);
    std::printf("  tarnwick        %7.1f ms\n", a * 1000);
    std::printf("  minimal Qt app  %7.1f ms\n", m * 1000);
    std::printf("  ratio           %7.2fx (target <= 1.5x)\n", a / m);
    return 0;
}
