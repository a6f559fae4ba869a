// Reading a 256 MiB file from the test sshd: our SFTP session against OpenSSH's sftp client,
// same server, same file, same local disk, in one run.
#include <cstdio>
#include <fstream>

#include "app/sftp/engine/SFTPSession.h"
#include "bench/common/SessionBench.h"

using namespace tarnwick;

// Puts the file directly into the server's root, then hands bench::compare two callables that
// fetch it over SFTP to the same local path. Each opens its own connection on every call, so
// neither side reuses a session from an earlier one. Any exception ends the run with a message and
// exit status 1.
int main() {
    try {
        const std::filesystem::path root = bench::env("TARNWICK_SSH_ROOT");
        const std::filesystem::path scratch = bench::env("TARNWICK_TEST_TMP");
        const std::string port = bench::env("TARNWICK_SSH_PORT");
        const std::string user = bench::env("TARNWICK_SSH_USER");
        const auto remote = root / "bench-256MiB.bin";
        bench::makeBenchFile(remote);
        const auto copy = scratch / "bench-copy.bin";

        app::SFTPCredentials creds{"127.0.0.1", std::stoi(port), user,
                                   bench::env("TARNWICK_SSH_PASSWORD"), ""};
        app::SFTPSession::Options options;
        options.knownHostsFile = scratch / "bench_known_hosts";

        const auto batch = scratch / "sftp-batch";
        // The temporary stream is closed by the end of this statement, so the batch is on disk
        // before sftp reads it.
        std::ofstream(batch) << "get " << remote.string() << " " << copy.string() << "\n";
        const std::vector<std::string> sftpArgs = bench::opensshSftp(
            batch.string(), port, user, scratch, bench::env("TARNWICK_SSH_CLIENT_KEY"));

        std::vector<bench::Contender> contenders = {
            {"SFTPSession (connect + download)",
             [&] {
                 // Connect and close belong inside the callable because the sftp process also
                 // connects and exits on each run.
                 auto s = app::SFTPSession::connect(creds, options);
                 s->download(remote.string(), copy);
                 s->close();
             },
             {}},
            {"OpenSSH sftp -b get", [&] { bench::runProgram(sftpArgs); }, {}},
        };
        bench::compare("sftp-read", contenders, copy, 7);
        std::filesystem::remove(remote);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp-read: %s\n", e.what());
        return 1;
    }
    return 0;
}
