// What the video ad tests share: a delegate that records its calls, and a host screen (a key window
// with a root controller) on the manual clock, with the sample video and store page on the ad feed's
// loopback server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/VideoAd.h"
#include "settings/Settings.h"

namespace norvia::test {

// Each call by a short name: "reward:<name>=<value>", "received", "opened", "started", "finished",
// "closed", "leave", "failed:<code>" or "failed:none".
class RecordingVideoDelegate : public VideoAdDelegate {
public:
    void earnedVideoAd(FullScreenVideoAd&, const FullScreenVideoAd::ReceivedReward& reward) override {
        add("reward:" + reward.name + "=" + reward.value.dump());
    }
    void videoAdReceived(FullScreenVideoAd&) override { add("received"); }
    void videoAdOpened(FullScreenVideoAd&) override { add("opened"); }
    void videoAdStartedPlaying(FullScreenVideoAd&) override { add("started"); }
    void videoAdFinishedPlaying(FullScreenVideoAd&) override { add("finished"); }
    void videoAdClosed(FullScreenVideoAd&) override { add("closed"); }
    void videoAdWillLeaveApplication(FullScreenVideoAd&) override { add("leave"); }
    void videoFailed(FullScreenVideoAd&, const std::optional<platform::media::MediaError>& error) override {
        add(error ? "failed:" + std::to_string(error->code) : std::string("failed:none"));
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& c : calls()) n += (c == name);
        return n;
    }

private:
    void add(std::string name) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(name));
    }
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

class VideoAdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
        ASSERT_EQ(setting(Setting::VideoSampleUrl), server().url(AdFeed::kSampleVideoPath))
            << "the SDK bundle was looked up before this program could point it at the test server";
        server().clearRequests();
        platform::ui::ViewController::clearPresentationRecords();
        window_ = std::make_shared<platform::ui::Window>();
        root_ = std::make_shared<platform::ui::ViewController>();
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        platform::ui::Application::shared().becomeActive();
    }
    void TearDown() override {
        if (root_ && root_->presentedViewController()) root_->dismiss(false);
        pump();
        window_.reset();
        root_.reset();
        platform::ui::ViewController::clearPresentationRecords();
    }

public:  // the steps of a case table take the fixture as an argument
    static LoopbackServer& server() { return AdFeed::current()->server; }
    // Runs what is queued on the main queue (the work the ad schedules when it appears).
    static void pump() { platform::dispatch::RunLoop::main().drain(); }
    // Moves the manual clock in steps of half the progress timer's, running the main queue after each.
    // The last step goes a nanosecond further, so that what is due exactly then has run despite the
    // rounding of the steps.
    void advance(double seconds) {
        const int steps = std::max(1, static_cast<int>(std::ceil(seconds / 0.05 - 1e-9)));
        for (int i = 0; i < steps; ++i) {
            clock_->advance(seconds / steps + (i + 1 == steps ? 1e-9 : 0));
            pump();
        }
    }

    // An ad of the type with the recording delegate, built and set up (its first appearance's work run).
    std::shared_ptr<FullScreenVideoAd> show(VideoAdType type) {
        auto ad = std::make_shared<FullScreenVideoAd>();
        ad->setVideoDelegate(delegate_);
        ad->build(type);
        pump();
        return ad;
    }
    // The overlay square in the ad's view.
    static bool hasOverlay(FullScreenVideoAd& ad) { return ad.view()->viewWithTag(475647) != nullptr; }
    static size_t tapRecognizers(FullScreenVideoAd& ad) { return ad.view()->gestureRecognizers().size(); }

    DeviceScope device_;
    ManualClockScope clock_;
    ConsoleCapture console_;
    std::shared_ptr<RecordingVideoDelegate> delegate_ = std::make_shared<RecordingVideoDelegate>();
    std::shared_ptr<platform::ui::Window> window_;
    std::shared_ptr<platform::ui::ViewController> root_;
};

}  // namespace norvia::test
