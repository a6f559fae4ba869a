// Scripted stand-ins for a device, the saved devices and the mount domains, for the browsing
// model's tests that need exact timing: each device call waits until the test answers it (or is
// answered at once by a standing reply), so results can be made to arrive in any order.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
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
    // Calls of these operations are answered at once with an empty success.
    std::set<std::string> answerAtOnce{"mkdir",           "move",       "remove", "restore",
                                       "deletePermanent", "emptyTrash", "upload", "download"};
    // Standing replies for listings, by op and first argument joined with ":".
    std::map<std::string, std::vector<kit::DriveNode>> listings;
    std::optional<std::vector<kit::Drive>> shares;
    // Makes the next calls of an op fail with this error.
    std::map<std::string, std::exception_ptr> failing;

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
        if (downloadBytes) {
            std::FILE* f = std::fopen(destination.c_str(), "ab");
            std::fwrite(downloadBytes->data(), 1, downloadBytes->size(), f);
            std::fclose(f);
        }
    }
    std::optional<std::string> downloadBytes;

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
    void answer(const std::shared_ptr<DeviceCall>& call) {
        {
            std::lock_guard lock(mutex_);
            call->answered = true;
            std::erase(pending_, call);
        }
        cv_.notify_all();
    }

private:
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
        if (auto f = failing.find(op); f != failing.end()) {
            call->error = f->second;
            call->answered = true;
        } else if (op == "listDrives" && shares) {
            call->drives = *shares;
            call->answered = true;
        } else if (op == "list" || op == "trashList") {
            const std::string key =
                op + ":" + call->args.front() + (op == "list" ? ":" + call->args[1] : "");
            if (auto it = listings.find(key); it != listings.end()) {
                call->nodes = it->second;
                call->answered = true;
            }
        } else if (answerAtOnce.count(op) != 0) {
            call->answered = true;
        }
        if (!call->answered) {
            pending_.push_back(call);
            cv_.wait(lock, stop, [&] { return call->answered; });
            if (!call->answered) {
                std::erase(pending_, call);
                throw platform::Cancelled();
            }
        }
        if (call->error) {
            std::rethrow_exception(call->error);
        }
        return call;
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::shared_ptr<DeviceCall>> pending_;
    std::vector<std::string> log_;
};

class FakeSavedDevices : public app::SavedDevices {
public:
    std::map<std::string, kit::ServerConnection> saved;
    std::map<std::string, std::shared_ptr<app::DriveService>> clients;
    std::map<std::string, bool> mountEnabled;

    std::vector<kit::ServerConnection> servers() override {
        std::lock_guard lock(mutex_);
        std::vector<kit::ServerConnection> out;
        for (const auto& [id, s] : saved) {
            out.push_back(s);
        }
        return out;
    }
    std::optional<kit::ServerConnection> server(const std::string& id) override {
        std::lock_guard lock(mutex_);
        auto it = saved.find(id);
        return it == saved.end() ? std::nullopt : std::optional(it->second);
    }
    std::shared_ptr<app::DriveService> makeClient(const std::string& id) override {
        std::lock_guard lock(mutex_);
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second;
    }
    void setMountEnabled(const std::string& id, bool enabled) override {
        std::lock_guard lock(mutex_);
        mountEnabled[id] = enabled;
    }

private:
    std::mutex mutex_;
};

class FakeFinderDomains : public app::FinderDomains {
public:
    struct Signal {
        std::string domainID;
        std::optional<std::string> driveID;
        std::optional<std::string> path;
        bool operator==(const Signal&) const = default;
    };
    std::optional<app::DomainError> failure;

    void mount(const kit::ServerConnection& server) override {
        std::lock_guard lock(mutex_);
        if (failure) {
            throw *failure;
        }
        mounted_.insert(server.id);
    }
    void remove(const std::string& id) override {
        std::lock_guard lock(mutex_);
        if (failure) {
            throw *failure;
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
    std::set<std::string> mounted_;
    std::vector<Signal> signals_;
};

}  // namespace tarnwick::test
