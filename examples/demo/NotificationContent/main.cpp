// The demo's notification content extension: Demo.app/PlugIns/NotificationContent.appex. The app
// (or a test) starts it with the identifier of a delivered notification and the user's gestures on
// the expanded notification; it shows the notification with the SDK's carousel view and prints what
// the view shows after each gesture.
//
//   NotificationContent <identifier> [right | left | conversion | action:<identifier>]...
//
// The notification centre and the SDK's suite are the containing app's (two folders up); the arrow
// images are stored in the extension's own app group.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationContentExtension.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

using namespace norvia::platform::notifications;
using norvia::NorviaNotificationView;
using norvia::NorviaVaask;
using norvia::platform::dispatch::RunLoop;
namespace ui = norvia::platform::ui;

namespace {

class NotificationViewController final : public ContentExtensionViewController {
public:
    void didReceive(const Notification& notification) override {
        setPreferredContentSize(NorviaVaask::getPreferedContentSize(notification));
        carousel = NorviaNotificationView::make(notification, shared_from_this());
    }
    void didReceiveResponse(const NotificationResponse& response,
                            std::function<void(ContentExtensionResponseOption)> completion) override {
        if (carousel) carousel->handleNotificationAction(response);
        if (completion) completion(ContentExtensionResponseOption::doNotDismiss);
    }
    std::shared_ptr<NorviaNotificationView> carousel;
};

std::string sizeOf(const std::shared_ptr<ui::Image>& image) {
    if (!image) return "none";
    auto number = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    return number(image->size().width) + "x" + number(image->size().height);
}

// Lets the downloads, the layout and the image callbacks run, then prints what the view shows.
void printShown(const NorviaNotificationView& view, int count) {
    RunLoop::main().runUntil([&] { return view.imageView()->image() != nullptr; }, 5.0);
    RunLoop::main().runFor(0.2);
    std::cout << "[NotificationContent] message " << view.position() + 1 << "/" << count << ": \""
              << view.titleLabel()->text().value_or("") << "\" / \"" << view.subtitleLabel()->text().value_or("")
              << "\", image " << sizeOf(view.imageView()->image()) << ", arrows "
              << sizeOf(view.leftButton()->backgroundImage()) << " / " << sizeOf(view.rightButton()->backgroundImage())
              << (view.leftButton()->isHidden() ? " (hidden)" : "") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <notification identifier> [right|left|conversion|action:<id>]...\n";
        return 2;
    }
    const std::string identifier = argv[1];
    std::optional<Notification> delivered;
    for (auto& n : UserNotificationCenter::current().deliveredNotifications())
        if (n.request.identifier == identifier) delivered = n;
    if (!delivered) {
        std::cout << "[NotificationContent] no delivered notification " << identifier << std::endl;
        return 1;
    }

    std::shared_ptr<NotificationViewController> controller;
    NotificationContentExtensionHost host([&controller] {
        controller = std::make_shared<NotificationViewController>();
        return controller;
    });
    if (!host.show(*delivered)) {
        std::cout << "[NotificationContent] category \"" << delivered->request.content.categoryIdentifier
                  << "\" is not this extension's" << std::endl;
        return 1;
    }
    if (!controller || !controller->carousel) {
        std::cout << "[NotificationContent] the notification holds no messages" << std::endl;
        return 1;
    }
    auto view = controller->carousel;
    const auto messages = NorviaVaask::getNotificationContent(delivered->request);
    const int count = messages ? static_cast<int>(messages->notification.size()) : 0;
    const ui::Size size = host.preferredContentSize();
    std::cout << "[NotificationContent] " << identifier << ": " << count << " messages, view " << size.width << "x"
              << size.height << std::endl;
    printShown(*view, count);

    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        std::cout << "[NotificationContent] " << step << std::endl;
        if (step == "right") ui::tap(view->rightButton());
        else if (step == "left") ui::tap(view->leftButton());
        else if (step == "conversion") ui::tap(view->conversionButton());
        else if (step.rfind("action:", 0) == 0) host.respond(NotificationResponse{*delivered, step.substr(7)}, nullptr);
        printShown(*view, count);
    }
    for (const auto& url : host.context()->openedURLs()) std::cout << "[NotificationContent] opened " << url << "\n";
    // The trackers are fire and forget: give them a moment before the process ends.
    RunLoop::main().runFor(0.5);
    std::cout << std::flush;
    return 0;
}
