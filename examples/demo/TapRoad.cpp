// Taps on notifications, as an app receives them: its notification-centre delegate forwards every
// response to NorviaVaask::pushTrackOpen and shows the re-notified campaign when it arrives.
#include "TapRoad.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

namespace notifications = norvia::platform::notifications;
using norvia::platform::dispatch::RunLoop;

// The app's delegate of the notification centre. Both calls come on the main queue.
class AppCenterDelegate : public notifications::UserNotificationCenterDelegate {
public:
    void didReceive(const notifications::NotificationResponse& response, std::function<void()> completion) override {
        std::cout << "[app] response for " << response.notification.request.identifier << ": "
                  << response.actionIdentifier << "; forwarded to NorviaVaask::pushTrackOpen" << std::endl;
        norvia::NorviaVaask::pushTrackOpen(true, response, [](std::optional<std::string> url) {
            std::cout << "[app] pushTrackOpen handed back " << url.value_or("(nothing)") << "\n";
        });
        ++responses;
        completion();
    }
    void willPresent(const notifications::Notification& notification,
                     std::function<void(notifications::NotificationPresentationOptions)> completion) override {
        const auto& c = notification.request.content;
        std::cout << "[app] notification \"" << notification.request.identifier << "\" arrives: title \"" << c.title
                  << "\", body \"" << c.body << "\", category "
                  << (c.categoryIdentifier.empty() ? "(none)" : c.categoryIdentifier) << ", " << c.attachments.size()
                  << " attachment(s)" << std::endl;
        presented.push_back(notification.request.identifier);
        completion(notifications::NotificationPresentationOptions::alert |
                   notifications::NotificationPresentationOptions::sound);
    }
    int responses = 0;
    std::vector<std::string> presented;
};

// A campaign push arrives: the app's notification service extension builds it (a process of its own,
// as in the service-extension road) and delivers it to the shared centre.
void campaignPushArrives(const std::string& id, const notifications::UserInfo& alert) {
    const notifications::UserInfo payload = {{"aps", {{"alert", alert}, {"mutable-content", 1}}}};
    auto& files = norvia::platform::FileManager::defaultManager();
    const std::string path = files.temporaryDirectory() + "/norvia-demo-tap-" + id + ".json";
    files.writeFile(path, payload.dump(), true);
    auto app = norvia::platform::Bundle::main();
    const std::string program =
        (app ? app->bundlePath() : std::string(".")) + "/PlugIns/NotificationService.appex/NotificationService";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                               const_cast<char*>(id.c_str()), nullptr};
    std::cout << "[app] campaign push " << id << " arrives" << std::endl;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    } else {
        std::cout << "[app] the extension could not be started\n";
    }
    files.removeItem(path);
}

}  // namespace

void runTapRoad(const Backend& backend) {
    std::cout << "\n== Taps on notifications\n" << std::flush;
    auto& center = notifications::UserNotificationCenter::current();
    auto& application = norvia::platform::ui::Application::shared();
    auto delegate = std::make_shared<AppCenterDelegate>();
    center.setDelegate(delegate);  // held weakly: kept alive here
    application.becomeActive();

    // The "Open" button of the rich notification the service-extension road delivered: its URL is
    // opened and its conversion tracker fired.
    std::cout << "[user] taps \"Open\" on push-1" << std::endl;
    const int before = backend.requestCount();
    application.clearOpenedURLs();
    if (center.respond("push-1", "Open")) {
        RunLoop::main().runUntil([&] { return delegate->responses == 1 && backend.requestCount() > before; }, 5.0);
    } else {
        std::cout << "[app] push-1 is not delivered (or has no \"Open\" button)\n";
    }
    for (const auto& url : application.openedURLs()) std::cout << "[app] opened " << url << "\n";

    // The body of a campaign notification: the campaign is fetched again and re-posted as "uniq" one
    // second later.
    campaignPushArrives(
        "push-4", {{"title", "Weekend campaign"}, {"tavo", true}, {"e", backend.baseURL() + "/push/carousel?id=4"}});
    std::cout << "[user] taps the body of push-4" << std::endl;
    if (center.respond("push-4")) {
        RunLoop::main().runUntil([&] { return !delegate->presented.empty(); }, 5.0);
    } else {
        std::cout << "[app] push-4 is not delivered\n";
    }
    if (delegate->presented.empty()) std::cout << "[app] no re-notification arrived\n";
    std::cout << "[app] delivered now:";
    for (const auto& n : center.deliveredNotifications()) std::cout << " " << n.request.identifier;
    std::cout << std::endl;
    center.setDelegate(nullptr);
}

}  // namespace demo
