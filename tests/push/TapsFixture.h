// What the tap tests share: the service-extension fixture (app group, push switch on, loopback
// server, manual clock, console), the application's opened URLs cleared, and a host delegate that
// records the links handed to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/NorviaVaask.h"
#include "PushFixture.h"

namespace norvia::test {

using platform::notifications::Notification;
using platform::notifications::NotificationResponse;

class RecordingDelegate : public NorviaVaaskDelegate {
public:
    void handleURL(const platform::URL& url) override {
        std::lock_guard<std::mutex> lk(m_);
        handled_.push_back(url.absoluteString());
    }
    std::vector<std::string> handled() const {
        std::lock_guard<std::mutex> lk(m_);
        return handled_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> handled_;
};

class TapsFixture : public PushFixture {
protected:
    void SetUp() override {
        PushFixture::SetUp();
        platform::ui::Application::shared().resetForTesting();
        NorviaVaask::setNorviaDelegate(delegate_);
    }
    void TearDown() override {
        platform::ui::Application::shared().resetForTesting();
        PushFixture::TearDown();
    }

    // The response the system makes for a tap on notification `id`.
    static NotificationResponse response(const std::string& id, const std::string& action) {
        return NotificationResponse{Notification{NotificationRequest(id, NotificationContent{}), 0}, action};
    }

    static std::vector<std::string> opened() { return platform::ui::Application::shared().openedURLs(); }

    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

}  // namespace norvia::test
