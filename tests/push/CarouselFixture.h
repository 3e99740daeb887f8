// What the carousel tests share: a private app group, the notification center reset, the console
// captured, a loopback server for images and trackers, a manual clock (so a category read never
// times out unless a test advances it), and a content extension's controller with its context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationContentExtension.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaNotificationView.h"
#include "TempAppGroup.h"
#include "push/NotificationView.h"

namespace norvia::test {

using platform::notifications::ContentExtensionViewController;
using platform::notifications::Notification;
using platform::notifications::NotificationContent;
using platform::notifications::NotificationExtensionContext;
using platform::notifications::NotificationRequest;
using platform::notifications::NotificationResponse;
using platform::notifications::UserInfo;
using platform::notifications::UserNotificationCenter;

class CarouselController : public ContentExtensionViewController {
public:
    void didReceive(const Notification& notification) override {
        carousel = NorviaNotificationView::make(notification, shared_from_this());
    }
    std::shared_ptr<NorviaNotificationView> carousel;
};

class CarouselFixture : public ::testing::Test {
protected:
    void SetUp() override {
        UserNotificationCenter::current().resetForTesting();
        platform::ui::Device::current().setSystemVersion("17.0");
        carousel::setRenotifyHandler([this](const NotificationRequest& r) { renotified_.push_back(r.identifier); });
        controller_ = std::make_shared<CarouselController>();
        context_ = std::make_shared<NotificationExtensionContext>();
        controller_->setExtensionContext(context_);
        controller_->view()->setFrame(platform::ui::Rect(0, 0, 390, 312));
    }
    void TearDown() override {
        carousel::setRenotifyHandler(nullptr);
        platform::ui::Device::current().setSystemVersion("17.0");
        // Downloads still under way land on the main queue: let them run while the view is known.
        settle();
        UserNotificationCenter::current().resetForTesting();
    }

    static std::string png(int w, int h, platform::ui::Color c = platform::ui::Color::redColor()) {
        return *platform::ui::Image::solid(w, h, c)->pngData();
    }

    // A campaign message: title, body, optional image, trackers, conversion and content fields.
    static UserInfo message(const std::string& title, UserInfo o = UserInfo::object(),
                            std::vector<std::string> impressions = {}) {
        if (!o.contains("body")) o["body"] = title + " body";
        return UserInfo{{"t", title}, {"o", o}, {"i", impressions}};
    }

    static Notification notification(std::vector<UserInfo> messages, const std::string& id = "carousel-1") {
        NotificationContent content;
        content.categoryIdentifier = "nv_contentExt";
        content.userInfo = UserInfo{{"p", messages}};
        return Notification{NotificationRequest(id, content), 0};
    }

    std::shared_ptr<NorviaNotificationView> show(const Notification& n) {
        controller_->didReceive(n);
        settle();
        return controller_->carousel;
    }

    // Services the main queue for a while, block by block (drain() would never return from a layout
    // that never settles). True when it went idle: an idle queue is asked a few times per
    // millisecond at most, a queue kept busy by layout passes thousands of times.
    static bool settle(double seconds = 0.02) {
        std::size_t asked = 0;
        return !platform::dispatch::RunLoop::main().runUntil([&] { return ++asked > 2000; }, seconds);
    }

    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += (r.path == path);
        return n;
    }

    bool waitFor(const std::function<bool()>& pred, double seconds = 10) {
        return platform::dispatch::RunLoop::main().runUntil(pred, seconds);
    }

    ManualClockScope clock_;
    TempAppGroup group_;
    ConsoleCapture console_;
    LoopbackServer server_;
    std::shared_ptr<CarouselController> controller_;
    std::shared_ptr<NotificationExtensionContext> context_;
    std::vector<std::string> renotified_;
};

}  // namespace norvia::test
