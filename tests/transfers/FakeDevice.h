// Scripted stand-ins for a device, the saved devices and the mount domains, for the browsing
// model's tests that need exact timing: each device call waits until the test answers it (or is
// answered at once by a standing reply), so results can be made to arrive in any order. Tests
// script the fakes through setters that take the fake's lock, since workers read them meanwhile.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "app/transfers/DriveService.h"
#include "app/transfers/FinderDomains.h"
#include "platform/Cancelled.h"

namespace tarnwick::test {

using app::ProgressReport;

struct DeviceCall {
    std::string op;
    std::vector<std::string> args;
    // The answer, filled in by the test.
    std::vector<kit::Drive> drives;
    std::vector<kit::DriveNode> nodes;
    std::exception_ptr error;
    // Progress the fake reports before it returns from an upload or download.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    bool answered = false;
};

class FakeDevice : public app::DriveService {
public:
    // Whether calls of the op are answered at once with an empty success (at first: mkdir, move,
    // remove, restore, deletePermanent, emptyTrash, upload and download) or wait for answer().
    void setAnswerAtOnce(const std::string& op, bool atOnce) {
        std::lock_guard lock(mutex_);
        if (atOnce) {
            answerAtOnce_.insert(op);
        } else {
            answerAtOnce_.erase(op);
        }
    }
    // A standing reply for listings: "list:<drive id>:<path>" or "trashList:<drive id>".
    void setListing(const std::string& key, std::vector<kit::DriveNode> nodes) {
        std::lock_guard lock(mutex_);
        listings_[key] = std::move(nodes);
    }
    void clearListings() {
        std::lock_guard lock(mutex_);
        listings_.clear();
    }
    // The standing reply of listDrives (until then its calls wait for answer()).
    void setShares(std::vector<kit::Drive> shares) {
        std::lock_guard lock(mutex_);
        shares_ = std::move(shares);
    }
    // Makes the next calls of an op fail with this error; a null error ends that.
    void setFailing(const std::string& op, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (error) {
            failing_[op] = std::move(error);
        } else {
            failing_.erase(op);
        }
    }
    // The bytes a download appends to its destination; none writes nothing.
    void setDownloadBytes(std::optional<std::string> bytes) {
        std::lock_guard lock(mutex_);
        downloadBytes_ = std::move(bytes);
    }

    std::vector<kit::Drive> listDrives() override {
        auto call = enter("listDrives", {});
        return call->drives;
    }
    std::vector<kit::DriveNode> list(const std::string& driveID, const std::string& path) override {
        return enter("list", {driveID, path})->nodes;
    }
    void mkdir(const std::string& driveName, const std::string& path) override {
        enter("mkdir", {driveName, path});
    }
    void move(const std::string& driveName, const std::string& source,
              const std::string& destination) override {
        enter("move", {driveName, source, destination});
    }
    void remove(const std::string& driveName, const std::string& path) override {
        enter("remove", {driveName, path});
    }
    std::vector<kit::DriveNode> trashList(const std::string& driveID) override {
        return enter("trashList", {driveID})->nodes;
    }
    void restore(const std::string& driveName, const std::string& path) override {
        enter("restore", {driveName, path});
    }
    void deletePermanent(const std::string& driveName, const std::string& path) override {
        enter("deletePermanent", {driveName, path});
    }
    void emptyTrash(const std::string& driveName) override { enter("emptyTrash", {driveName}); }
    kit::UploadResult upload(const std::filesystem::path& file, const std::string& driveName,
                             const std::string& directory, std::int64_t chunkSize,
                             const ProgressReport& progress, std::stop_token stop) override {
        auto call =
            enter("upload", {file.string(), driveName, directory, std::to_string(chunkSize)}, stop);
        for (auto [done, total] : call->progress) {
            progress(done, total);
        }
        return kit::UploadResult{"id", 0, "", driveName + ":" + directory, 0};
    }
    void download(const std::string& driveID, const std::string& path,
                  const std::filesystem::path& destination, const ProgressReport& progress,
                  std::stop_token stop) override {
        auto call = enter("download", {driveID, path, destination.string()}, stop);
        for (auto [done, total] : call->progress) {
            progress(done, total);
        }
        if (const auto bytes = downloadBytesNow()) {
            std::FILE* f = std::fopen(destination.c_str(), "ab");
            std::fwrite(bytes->data(), 1, bytes->size(), f);
            std::fclose(f);
        }
    }

    // Every call made so far, as "op arg1 arg2 ...".
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int count(const std::string& op) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : log_) {
            n += line == op || line.rfind(op + " ", 0) == 0;
        }
        return n;
    }

    // The oldest unanswered call of the op, waiting (and running the GUI thread's events) until
    // one is made. Null after five seconds.
    std::shared_ptr<DeviceCall> waitCall(const std::string& op) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            {
                std::lock_guard lock(mutex_);
                for (auto& call : pending_) {
                    if (call->op == op && !call->answered) {
                        return call;
                    }
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return nullptr;
    }
    // The unanswered calls of the op in the order they were made, once there are `count` of them.
    std::vector<std::shared_ptr<DeviceCall>> waitCalls(const std::string& op, std::size_t count) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            {
                std::lock_guard lock(mutex_);
                std::vector<std::shared_ptr<DeviceCall>> found;
                for (auto& call : pending_) {
                    if (call->op == op && !call->answered) {
                        found.push_back(call);
                    }
                }
                if (found.size() >= count) {
                    return found;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return {};
    }
    // How many calls have been answered and have left the fake, with their answer or error.
    int returned() {
        std::lock_guard lock(mutex_);
        return returned_;
    }
    // How many calls of the op wait for an answer now (a cancelled one has left).
    int waiting(const std::string& op) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(pending_.begin(), pending_.end(), [&](const auto& c) {
            return c->op == op && !c->answered;
        }));
    }
    // Answers every waiting call as it stands, so that no worker stays blocked after a test.
    void answerAll() {
        {
            std::lock_guard lock(mutex_);
            for (auto& call : pending_) {
                call->answered = true;
            }
            pending_.clear();
        }
        cv_.notify_all();
    }
    void answer(const std::shared_ptr<DeviceCall>& call) {
        {
            std::lock_guard lock(mutex_);
            call->answered = true;
            std::erase(pending_, call);
        }
        cv_.notify_all();
    }

private:
    std::optional<std::string> downloadBytesNow() {
        std::lock_guard lock(mutex_);
        return downloadBytes_;
    }

    std::shared_ptr<DeviceCall> enter(const std::string& op, std::vector<std::string> args,
                                      std::stop_token stop = {}) {
        auto call = std::make_shared<DeviceCall>();
        call->op = op;
        call->args = std::move(args);
        std::unique_lock lock(mutex_);
        std::string line = op;
        for (const auto& a : call->args) {
            line += " " + a;
        }
        log_.push_back(line);
        if (auto f = failing_.find(op); f != failing_.end()) {
            call->error = f->second;
            call->answered = true;
        } else if (op == "listDrives" && shares_) {
            call->drives = *shares_;
            call->answered = true;
        } else if (op == "list" || op == "trashList") {
            const std::string key =
                op + ":" + call->args.front() + (op == "list" ? ":" + call->args[1] : "");
            if (auto it = listings_.find(key); it != listings_.end()) {
                call->nodes = it->second;
                call->answered = true;
            }
        } else if (answerAtOnce_.count(op) != 0) {
            call->answered = true;
        }
        if (!call->answered) {
            pending_.push_back(call);
            cv_.wait(lock, stop, [&] { return call->answered; });
            if (!call->answered) {
                std::erase(pending_, call);
                ++returned_;
                throw platform::Cancelled();
            }
        }
        ++returned_;
        if (call->error) {
            std::rethrow_exception(call->error);
        }
        return call;
    }

    std::mutex mutex_;
    std::set<std::string> answerAtOnce_{"mkdir",           "move",       "remove", "restore",
                                        "deletePermanent", "emptyTrash", "upload", "download"};
    std::map<std::string, std::vector<kit::DriveNode>> listings_;
    std::optional<std::vector<kit::Drive>> shares_;
    std::map<std::string, std::exception_ptr> failing_;
    std::optional<std::string> downloadBytes_;
    int returned_ = 0;
    std::condition_variable_any cv_;
    std::deque<std::shared_ptr<DeviceCall>> pending_;
    std::vector<std::string> log_;
};

class FakeSavedDevices : public app::SavedDevices {
public:
    // Saves the device; with a client, makeClient gives that one, else none.
    void save(kit::ServerConnection server, std::shared_ptr<app::DriveService> client = nullptr) {
        std::lock_guard lock(mutex_);
        const std::string id = server.id;
        saved_[id] = std::move(server);
        if (client) {
            clients_[id] = std::move(client);
        } else {
            clients_.erase(id);
        }
    }
    // The mount flags written so far, by device id.
    std::map<std::string, bool> mountFlags() {
        std::lock_guard lock(mutex_);
        return mountEnabled_;
    }

    std::vector<kit::ServerConnection> servers() override {
        std::lock_guard lock(mutex_);
        std::vector<kit::ServerConnection> out;
        for (const auto& [id, s] : saved_) {
            out.push_back(s);
        }
        return out;
    }
    std::optional<kit::ServerConnection> server(const std::string& id) override {
        std::lock_guard lock(mutex_);
        auto it = saved_.find(id);
        return it == saved_.end() ? std::nullopt : std::optional(it->second);
    }
    std::shared_ptr<app::DriveService> makeClient(const std::string& id) override {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(id);
        return it == clients_.end() ? nullptr : it->second;
    }
    void setMountEnabled(const std::string& id, bool enabled) override {
        std::lock_guard lock(mutex_);
        mountEnabled_[id] = enabled;
    }

private:
    std::mutex mutex_;
    std::map<std::string, kit::ServerConnection> saved_;
    std::map<std::string, std::shared_ptr<app::DriveService>> clients_;
    std::map<std::string, bool> mountEnabled_;
};

class FakeFinderDomains : public app::FinderDomains {
public:
    struct Signal {
        std::string domainID;
        std::optional<std::string> driveID;
        std::optional<std::string> path;
        bool operator==(const Signal&) const = default;
    };
    void setFailure(std::optional<app::DomainError> failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }

    void mount(const kit::ServerConnection& server) override {
        std::lock_guard lock(mutex_);
        if (failure_) {
            throw *failure_;
        }
        mounted_.insert(server.id);
    }
    void remove(const std::string& id) override {
        std::lock_guard lock(mutex_);
        if (failure_) {
            throw *failure_;
        }
        mounted_.erase(id);
    }
    void reconcile(const std::set<std::string>& saved) override {
        std::lock_guard lock(mutex_);
        std::erase_if(mounted_, [&](const std::string& id) { return saved.count(id) == 0; });
    }
    bool isMounted(const std::string& id) override {
        std::lock_guard lock(mutex_);
        return mounted_.count(id) != 0;
    }
    std::set<std::string> mountedServerIDs() override {
        std::lock_guard lock(mutex_);
        return mounted_;
    }
    void signalChange(const std::string& domainID, const std::optional<std::string>& driveID,
                      const std::optional<std::string>& path) override {
        std::lock_guard lock(mutex_);
        signals_.push_back({domainID, driveID, path});
    }
    void setMounted(const std::string& id) {
        std::lock_guard lock(mutex_);
        mounted_.insert(id);
    }
    std::vector<Signal> signalsSent() {
        std::lock_guard lock(mutex_);
        return signals_;
    }

private:
    std::mutex mutex_;
    std::optional<app::DomainError> failure_;
    std::set<std::string> mounted_;
    std::vector<Signal> signals_;
};

}  // namespace tarnwick::test
