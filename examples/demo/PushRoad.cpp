// The service-extension road of the demo: what the SDK makes of three pushes.
#include "PushRoad.h"

#include <httplib.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Backend.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

namespace notifications = norvia::platform::notifications;
using norvia::NorviaVaask;
using norvia::platform::dispatch::RunLoop;

void printContent(const notifications::NotificationContent& c) {
    std::cout << "  title: " << c.title << "\n  body: " << c.body
              << "\n  sound: " << (c.sound ? (c.sound->isDefault() ? "default" : c.sound->name()) : "none")
              << "\n  category: " << (c.categoryIdentifier.empty() ? "(none)" : c.categoryIdentifier)
              << "\n  attachments: " << c.attachments.size() << "\n";
    if (c.userInfo.contains("p")) std::cout << "  user info: the campaign, " << c.userInfo["p"].size() << " messages\n";
}

// One push through the receive call; when building stops early, the expiry call after a while.
void buildPush(const std::string& id, const notifications::UserInfo& alert) {
    notifications::NotificationContent content;
    content.title = "(as the system showed it)";
    content.userInfo = {{"aps", {{"alert", alert}, {"mutable-content", 1}}}};
    const notifications::NotificationRequest request(id, content);
    auto best = std::make_shared<notifications::MutableNotificationContent>(content);
    auto handled = std::make_shared<bool>(false);
    auto handler = [handled](std::shared_ptr<notifications::MutableNotificationContent> c) {
        *handled = true;
        printContent(c->content());
    };
    std::cout << "[extension] push " << id << " received\n";
    NorviaVaask::didReceiveNotification(request, best, handler);
    if (RunLoop::main().runUntil([&] { return *handled; }, 3.0)) return;
    std::cout << "[extension] time is up for " << id << ": the expiry call hands over the best attempt\n";
    NorviaVaask::notificationBuilderWillTerminate(nlohmann::json::object(), best, handler);
}

}  // namespace

void addPushRoutes(httplib::Server& s, std::function<std::string()> base, std::function<void()> count) {
    const std::string png =
        *norvia::platform::ui::Image::solid(8, 8, norvia::platform::ui::Color::blueColor())->pngData();
    s.Get("/push/image.png", [png, count](const httplib::Request&, httplib::Response& res) {
        count();
        res.set_content(png, "image/png");
    });
    s.Get("/push/carousel", [base, count](const httplib::Request&, httplib::Response& res) {
        count();
        const std::string b = base();
        res.set_content(R"({"p":[{"t":"Spring sale","i":[")" + b +
                            R"(/track/imp1"],"o":{"body":"Everything 20% off",)" + R"("image":")" + b +
                            R"(/push/image.png"}},{"t":"Last day","o":{"body":"Ends tonight"}}]})",
                        "application/json");
    });
}

void runPushRoad(const Backend& backend) {
    const std::string b = backend.baseURL();
    const notifications::UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", b + "/landing"}};
    const notifications::UserInfo no = {{"action", "no"}, {"title", "No"}};
    buildPush("push-1", {{"title", "Hello \\ud83d\\udc4b"},
                         {"v", b + "/track/view"},
                         {"n",
                          {{"body", "A message with buttons and an image"},
                           {"sound", "chime"},
                           {"actions", {open, no}},
                           {"image", b + "/push/image.png"},
                           {"data", {{"url", b + "/landing"}, {"t", {b + "/track/conversion"}}}}}}});
    buildPush("push-2", {{"title", "Campaign"}, {"e", b + "/push/carousel?id=1"}});
    // Nothing listens on port 1: the download fails and the extension's time runs out.
    buildPush("push-3", {{"title", "Unreachable image"},
                         {"n", {{"body", "Its image cannot be fetched"}, {"image", "http://127.0.0.1:1/image.png"}}}});
    std::cout << "Registered categories:";
    for (const auto& c : notifications::UserNotificationCenter::current().notificationCategories())
        std::cout << " " << c.identifier << "(" << c.actions.size() << " actions)";
    std::cout << "\n";
    RunLoop::main().runFor(0.2);
}

}  // namespace demo
