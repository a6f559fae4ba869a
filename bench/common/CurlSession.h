// The peer side of the transfer benchmarks: a curl session with the device (cookie jar and CSRF
// token), opened before the timing starts.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/ChildRun.h"

namespace tarnwick::bench {

struct BenchTarget {
    std::string baseURL;  // http://127.0.0.1:PORT
    std::string username;
    std::string password;
    std::string drive;
    std::string work;  // a scratch folder of this run
};

// The last value of a header in a curl header dump (-D), or empty text.
inline std::string headerFromDump(const std::string& dumpFile, const std::string& name) {
    std::ifstream in(dumpFile);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (!same)
            continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        found = value;
    }
    return found;
}

class CurlSession {
public:
    // `extra`: options every curl of the session carries (for HTTPS, how it checks the device).
    explicit CurlSession(const BenchTarget& target, std::vector<std::string> extra = {})
        : target_(target), extra_(std::move(extra)) {
        jar_ = target.work + "/curl-cookies";
        const std::string body = target.work + "/curl-login.json";
        {
            // The password goes to curl in a file, not on its command line.
            std::ofstream out(body);
            out << "{\"username\":\"" << target.username << "\",\"password\":\"" << target.password
                << "\"}";
        }
        const std::string dump = target.work + "/curl-login.headers";
        std::vector<std::string> login{"curl", "-sS"};
        login.insert(login.end(), extra_.begin(), extra_.end());
        for (const std::string& a :
             {std::string("-o"), std::string("/dev/null"), std::string("-c"), jar_,
              std::string("-D"), dump, std::string("-H"),
              std::string("Content-Type: application/json"), std::string("--data-binary"),
              "@" + body, target.baseURL + "/api/auth/login"}) {
            login.push_back(a);
        }
        const auto run = runProgram(login);
        token_ = headerFromDump(dump, "X-Csrf-Token");
        if (token_.empty())
            token_ = headerFromDump(dump, "x-updated-csrf-token");
        if (run.exitStatus != 0 || token_.empty())
            throw std::runtime_error("curl login failed");
    }

    // The options every later request carries: the session cookie and the token.
    std::vector<std::string> sessionArgs() const {
        std::vector<std::string> args{"curl", "-sS"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        for (const std::string& a :
             {std::string("-b"), jar_, std::string("-H"), "X-CSRF-Token: " + token_}) {
            args.push_back(a);
        }
        return args;
    }

private:
    BenchTarget target_;
    std::vector<std::string> extra_;
    std::string jar_;
    std::string token_;
};

}  // namespace tarnwick::bench
