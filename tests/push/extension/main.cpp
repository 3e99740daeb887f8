// A notification service extension for the push tests, run as a process of its own: the test copies
// it into an extension bundle of its app group and starts it with a payload file. It hands the
// notification to the SDK through the platform's extension runtime, as a host's extension does, and
// exits 0 once the runtime has delivered what the SDK built.
//
//   push_test_extension <payload.json> <identifier> [time limit in seconds]
//
// It also plays another process of the app group that keeps a database's write lock:
//
//   push_test_extension --hold <database>
//       takes the write lock (BEGIN IMMEDIATE), writes "held" and a newline to standard output,
//       and keeps the lock until standard input reaches its end.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/NotificationServiceExtension.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

using namespace norvia::platform::notifications;

namespace {

class Extension final : public NotificationServiceExtension {
public:
    void didReceive(const NotificationRequest& request, ContentHandler contentHandler) override {
        best_ = std::make_shared<MutableNotificationContent>(request.content);
        completion_ = [contentHandler](std::shared_ptr<MutableNotificationContent> content) {
            if (content) contentHandler(content->content());
        };
        norvia::NorviaVaask::didReceiveNotification(request, best_, completion_);
    }
    void serviceExtensionTimeWillExpire() override {
        if (best_)
            norvia::NorviaVaask::notificationBuilderWillTerminate(nlohmann::json(best_->userInfo()), best_,
                                                                  completion_);
    }

private:
    std::shared_ptr<MutableNotificationContent> best_;
    std::function<void(std::shared_ptr<MutableNotificationContent>)> completion_;
};

int holdWriteLock(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    if (::write(STDOUT_FILENO, "held\n", 5) != 5) return 2;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return holdWriteLock(argv[2]);
    if (argc < 3) return 2;
    const auto bytes = norvia::platform::FileManager::defaultManager().contentsOfFile(argv[1]);
    if (!bytes) return 2;
    const UserInfo payload = UserInfo::parse(*bytes, nullptr, false);
    if (payload.is_discarded()) return 2;
    ServiceExtensionOptions options;
    if (argc > 3) options.timeLimit = std::strtod(argv[3], nullptr);
    NotificationServiceExtensionRunner runner(std::make_shared<Extension>(), options);
    const auto how = runner.run(payload, std::string(argv[2]));
    return how == ServiceExtensionDelivery::fromExtension ? 0 : 3;
}
