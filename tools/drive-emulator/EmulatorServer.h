// The HTTP face of the emulator: every request of the Drive service that the client makes, the
// checks a device makes on them, the fault rules a test has asked for, and the control API.
#pragma once

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/drive-emulator/DriveTree.h"
#include "tools/drive-emulator/FaultPlan.h"
#include "tools/drive-emulator/Sessions.h"
#include "tools/drive-emulator/TusUploads.h"

namespace tarnwick::emulator {

struct ServerConfig {
    std::map<std::string, std::string> users;  // name -> password
    std::string controlToken;                  // empty: no control API
    bool tls = false;
    bool verbose = false;
    int keepAliveRequests = 5;
};

class EmulatorServer {
public:
    EmulatorServer(ServerConfig config, DriveTree& tree, httplib::Server& http);
    // Binds 127.0.0.1 on port (0: a free one); the port, or -1.
    int bind(int port);
    bool run() { return http_.listen_after_bind(); }
    std::string baseURL() const { return baseURL_; }

    struct Call;

private:
    void dispatch(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);
    void handle(Call& c);
    void control(Call& c);

    void login(Call& c);
    void drives(Call& c);
    void version2(Call& c);
    void download(Call& c, const DriveInfo& drive, const Components& path);
    const DriveInfo* namedDrive(Call& c, std::string_view prefix, std::string_view& rest);
    void resource(Call& c);
    bool readLoggedBody(Call& c, std::string& body);
    bool parseJSONBody(Call& c, const std::string& body, nlohmann::json& j);
    void move(Call& c);
    void copy(Call& c);
    void recycle(Call& c);
    void tusOptions(Call& c);
    void tusCreate(Call& c);
    void tusHead(Call& c);
    void tusPatch(Call& c);

    ServerConfig config_;
    DriveTree& tree_;
    httplib::Server& http_;
    Sessions sessions_;
    FaultPlan faults_;
    ResponseHolds holds_;
    RequestLog log_;
    TusUploads uploads_;
    std::string baseURL_;
};

}  // namespace tarnwick::emulator
