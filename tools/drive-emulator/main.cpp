// drive-emulator: an emulated UNAS Drive service on loopback, for the tests and for trying the
// application without a device.
#include <httplib.h>

#include <csignal>
#include <iostream>
#include <memory>

#include "tools/drive-emulator/DriveTree.h"
#include "tools/drive-emulator/EmulatorServer.h"
#include "tools/drive-emulator/Options.h"

using namespace tarnwick::emulator;

int main(int argc, char** argv) {
    // A dropped connection must not end the process when a write hits it.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "drive-emulator: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        DriveTree tree(options.root, options.drives);
        std::unique_ptr<httplib::Server> http;
        if (!options.tlsCert.empty()) {
            auto ssl = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(),
                                                            options.tlsKey.c_str());
            if (!ssl->is_valid()) {
                std::cerr << "drive-emulator: cannot use the certificate or key\n";
                return 1;
            }
            http = std::move(ssl);
        } else {
            http = std::make_unique<httplib::Server>();
        }
        ServerConfig config{options.users, options.controlToken, !options.tlsCert.empty(),
                            options.verbose, options.keepAliveRequests};
        EmulatorServer server(std::move(config), tree, *http);
        const int port = server.bind(options.port);
        if (port <= 0) {
            std::cerr << "drive-emulator: cannot listen on 127.0.0.1:" << options.port << "\n";
            return 1;
        }
        std::cout << "drive-emulator listening on " << server.baseURL() << std::endl;
        return server.run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "drive-emulator: " << e.what() << "\n";
        return 1;
    }
}
