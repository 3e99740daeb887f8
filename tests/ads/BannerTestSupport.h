// What the banner tests share: a delegate that records its calls (from any thread) and a host
// screen to add banners to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/BannerView.h"

namespace norvia::test {

// Each call as "name" (the failure as "fail:" + code), with whether it came on the main thread.
class RecordingBannerDelegate : public AdBannerDelegate {
public:
    struct Call {
        std::string name;
        bool onMain = false;
    };

    void adBannerDidReceiveAd(BannerView&) override { add("receive"); }
    void bannerView(BannerView&, const platform::URLError& error) override {
        {
            std::lock_guard<std::mutex> lk(m_);
            lastError_ = error.domain == "NSURLErrorDomain" ? error.description() : error.localizedDescription;
        }
        add("fail:" + std::to_string(error.code) + " " + error.domain);
    }
    void adBannerWillPresentScreen(BannerView&) override { add("present"); }
    void adBannerWillDismissScreen(BannerView&) override { add("dismiss"); }
    void adBannerWillLeaveApplication(BannerView&) override { add("leave"); }
    void adBannerClosed(BannerView&) override { add("closed"); }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.name);
        return out;
    }
    // The failure's error as the banner prints it (a transport error's description, the decoder's text).
    std::string lastErrorDescription() const {
        std::lock_guard<std::mutex> lk(m_);
        return lastError_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_.size();
    }

private:
    void add(std::string name) {
        std::lock_guard<std::mutex> lk(m_);
        calls_.push_back({std::move(name), platform::dispatch::isMainThread()});
    }
    mutable std::mutex m_;
    std::vector<Call> calls_;
    std::string lastError_;
};

// The device and screen back to their defaults around each test (390 x 844, system 17).
class DeviceScope {
public:
    DeviceScope() { reset(); }
    ~DeviceScope() { reset(); }

private:
    static void reset() {
        platform::ui::Screen::main().resetForTesting();
        platform::ui::Device::current().resetForTesting();
        platform::ui::Application::shared().resetForTesting();
    }
};

}  // namespace norvia::test
