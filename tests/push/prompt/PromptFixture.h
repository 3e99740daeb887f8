// What the permission and prompt-screen tests share: a private app group, a fresh notification
// center and application, the console captured, and a host window whose root controller the
// prompt screen is presented over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"

namespace norvia::test {

class PromptFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::notifications::UserNotificationCenter::current().resetForTesting();
        platform::ui::Application::shared().resetForTesting();
        platform::ui::ViewController::clearPresentationRecords();
        window_ = std::make_shared<platform::ui::Window>();
        root_ = std::make_shared<platform::ui::ViewController>();
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
    }
    void TearDown() override {
        if (root_->presentedViewController()) root_->dismiss(false);
        platform::dispatch::RunLoop::main().drain();
        window_.reset();
        root_.reset();
        platform::ui::Application::shared().resetForTesting();
        platform::notifications::UserNotificationCenter::current().resetForTesting();
    }

    // Returns once every completion queued on the notification center before it has run, and the
    // main-queue work they queued.
    static void settle() {
        CompletionWaiter<int> done;
        platform::notifications::UserNotificationCenter::current().getDeliveredNotifications(
            [h = done.handle()](std::vector<platform::notifications::Notification>) { h.record(0); });
        EXPECT_TRUE(done.wait());
        platform::dispatch::RunLoop::main().drain();
    }

    static int registrations() { return platform::ui::Application::shared().registerForRemoteNotificationsCount(); }

    TempAppGroup group_;
    ConsoleCapture console_;
    std::shared_ptr<platform::ui::Window> window_;
    std::shared_ptr<platform::ui::ViewController> root_;
};

}  // namespace norvia::test
