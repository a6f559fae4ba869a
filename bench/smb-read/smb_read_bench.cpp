// Reading a 256 MiB file from the test smbd: our SMB client against smbclient's get (as it
// comes, and with encryption like ours), same server, same file, same local disk, in one run.
#include <cstdio>
#include <fstream>

#include "app/smb/engine/SMBClient.h"
#include "bench/common/SessionBench.h"

using namespace tarnwick;

int main() {
    try {
        const std::filesystem::path root = bench::env("TARNWICK_SMB_ROOT");
        const std::filesystem::path scratch = bench::env("TARNWICK_TEST_TMP");
        const int port = std::stoi(bench::env("TARNWICK_SMB_PORT"));
        const std::string user = bench::env("TARNWICK_SMB_USER");
        const std::string password = bench::env("TARNWICK_SMB_PASSWORD");
        const std::string share = bench::env("TARNWICK_SMB_SHARE");
        const std::string name = "bench-256MiB.bin";
        bench::makeBenchFile(root / name);
        const auto copy = scratch / "bench-copy.bin";

        // TARNWICK_BENCH_SMB_READ_MIB tries another read size than the client's default.
        app::SMBClient::Options options;
        if (const char* r = std::getenv("TARNWICK_BENCH_SMB_READ_MIB")) {
            options.readSize = std::stoul(r) * 1024 * 1024;
        }
        const auto auth = scratch / "smb-auth";
        {
            std::ofstream a(auth);
            a << "username = " << user << "\npassword = " << password << "\n";
        }
        std::filesystem::permissions(
            auth, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::vector<std::string> smbclient = {"smbclient",
                                                    "-s",
                                                    "/dev/null",
                                                    "-p",
                                                    std::to_string(port),
                                                    "-A",
                                                    auth.string(),
                                                    "//127.0.0.1/" + share,
                                                    "-c",
                                                    "get " + name + " " + copy.string()};
        std::vector<std::string> encrypted = smbclient;
        encrypted.insert(encrypted.begin() + 1, "--client-protection=encrypt");

        std::vector<bench::Contender> contenders = {
            {"SMBClient (log in + download)",
             [&] {
                 app::SMBClient c("127.0.0.1", port, options);
                 c.login(user, password, std::nullopt);
                 c.connectShare(share);
                 c.download(name, copy);
                 c.disconnect();
                 c.logoff();
             },
             {}},
            {"smbclient get", [&] { bench::runProgram(smbclient); }, {}},
            {"smbclient get (encrypted)", [&] { bench::runProgram(encrypted); }, {}},
        };
        bench::compare("smb-read", contenders, copy, 7);
        std::filesystem::remove(root / name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smb-read: %s\n", e.what());
        return 1;
    }
    return 0;
}
