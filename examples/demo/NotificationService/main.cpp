// The demo's notification service extension: Demo.app/PlugIns/NotificationService.appex. The app
// (or a test) starts it with the path of a remote notification's payload (JSON) and, optionally,
// the request's identifier; it hands the notification to the SDK to build, delivers the result to
// the app's notification center and prints what was delivered.
//
//   NotificationService <payload.json> [identifier [time limit in seconds]]
//
// The app group is the containing app's: the main bundle is this .appex, and both the SDK's suite
// and the notification center go two folders up to Demo.app for the app's identifier.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/NotificationServiceExtension.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

using namespace norvia::platform::notifications;

namespace {

class NotificationService final : public NotificationServiceExtension {
public:
    // Both calls run on the runner's extension queue, one after the other, so the members need no lock.
    void didReceive(const NotificationRequest& request, ContentHandler contentHandler) override {
        best_ = std::make_shared<MutableNotificationContent>(request.content);
        completion_ = [contentHandler](std::shared_ptr<MutableNotificationContent> content) {
            if (content) contentHandler(content->content());
        };
        norvia::NorviaVaask::didReceiveNotification(request, best_, completion_);
    }

    void serviceExtensionTimeWillExpire() override {
        if (!best_) return;
        std::cout << "[NotificationService] time is up: the SDK hands over its best attempt" << std::endl;
        norvia::NorviaVaask::notificationBuilderWillTerminate(nlohmann::json(best_->userInfo()), best_, completion_);
    }

private:
    std::shared_ptr<MutableNotificationContent> best_;
    std::function<void(std::shared_ptr<MutableNotificationContent>)> completion_;
};

const char* deliveryName(ServiceExtensionDelivery d) {
    switch (d) {
        case ServiceExtensionDelivery::pending: return "pending";
        case ServiceExtensionDelivery::notAPayload: return "not a payload";
        case ServiceExtensionDelivery::payloadTooLarge: return "nothing (the payload is over the size limit)";
        case ServiceExtensionDelivery::payloadTooDeep: return "nothing (the payload is nested too deep)";
        case ServiceExtensionDelivery::withoutExtension: return "as it came (no mutable-content)";
        case ServiceExtensionDelivery::fromExtension: return "built by the extension";
        case ServiceExtensionDelivery::originalAfterExpiry: return "original content after the time limit";
    }
    return "?";
}

void printDelivered(ServiceExtensionDelivery how, const std::optional<NotificationRequest>& request) {
    std::cout << "[NotificationService] delivered: " << deliveryName(how) << "\n";
    if (!request) return;
    const auto& c = request->content;
    std::cout << "  identifier: " << request->identifier << "\n"
              << "  title: " << c.title << "\n"
              << "  subtitle: " << c.subtitle << "\n"
              << "  body: " << c.body << "\n"
              << "  category: " << c.categoryIdentifier << "\n"
              << "  sound: "
              << (!c.sound               ? "none"
                  : c.sound->isDefault() ? "default"
                                         : c.sound->name())
              << "\n";
    for (const auto& a : c.attachments)
        if (a) std::cout << "  attachment: " << a->identifier() << " " << a->type() << " " << a->url() << "\n";
    std::cout << "  userInfo: " << c.userInfo.dump(-1, ' ', false, UserInfo::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <payload.json> [identifier]\n";
        return 2;
    }
    auto bytes = norvia::platform::FileManager::defaultManager().contentsOfFile(argv[1]);
    if (!bytes) {
        std::cerr << "[NotificationService] cannot read " << argv[1] << "\n";
        return 2;
    }
    UserInfo payload = UserInfo::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) {
        std::cerr << "[NotificationService] the payload is not JSON\n";
        return 2;
    }
    std::optional<std::string> identifier;
    if (argc > 2) identifier = argv[2];
    ServiceExtensionOptions options;
    if (argc > 3) {
        const double limit = std::strtod(argv[3], nullptr);
        if (limit > 0) options.timeLimit = limit;
    }

    NotificationServiceExtensionRunner runner(std::make_shared<NotificationService>(), options);
    const auto how = runner.run(payload, identifier);
    printDelivered(how, runner.deliveredRequest());
    // A payload refused on arrival delivers nothing: the run failed.
    const bool refused = how == ServiceExtensionDelivery::notAPayload ||
                         how == ServiceExtensionDelivery::payloadTooLarge ||
                         how == ServiceExtensionDelivery::payloadTooDeep;
    return refused ? 1 : 0;
}
