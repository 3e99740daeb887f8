// What the app-open ad tests share: a delegate that records its notices, and a fixture with the
// loopback feed (scripted replies per request), creatives and trackers, a host window, a manual
// clock and an ad of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/AppOpenAd.h"
#include "TempAppGroup.h"
#include "ads/AppOpenAdAccess.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/AdFeedRecords.h"

namespace norvia::test {

class RecordingAppOpenDelegate : public AppOpenAdDelegate {
public:
    struct Call {
        std::string name;
        bool onMain = false;
    };
    void didFailToLoadAd() override { add("fail"); }
    void addWillPresentFullScreenContent() override { add("will"); }
    void adDidDismissFullScreenContent() override { add("dismiss"); }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.name);
        return out;
    }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& c : calls()) n += c.name == name;
        return n;
    }
    // Runs on each notice after it is recorded (from the notice's own thread).
    std::function<void(const std::string&)> onCall;

private:
    void add(const std::string& name) {
        {
            std::lock_guard<std::mutex> lk(m_);
            calls_.push_back({name, platform::dispatch::isMainThread()});
        }
        if (onCall) onCall(name);
    }
    mutable std::mutex m_;
    std::vector<Call> calls_;
};

class AppOpenFixture : public ::testing::Test {
public:
    static constexpr double kStart = 1700000000.0;

    void SetUp() override {
        ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
        server().clearRequests();
        group_.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")}});
        NorviaState::resetForTesting();
        platform::ui::ViewController::clearPresentationRecords();
        server().on("GET", kFeedPath, [this](const LoopbackRequest&) { return nextFeedReply(); });
        server().on("GET", "/c/a.png", LoopbackReply::text(200, png(platform::ui::Color::redColor()), "image/png"));
        server().on("GET", "/c/b.png", LoopbackReply::text(200, png(platform::ui::Color::blueColor()), "image/png"));
        server().on("GET", "/c/slow.png",
                    LoopbackReply::text(200, png(platform::ui::Color::greenColor()), "image/png").after(0.6));
        server().on("GET", "/c/text.png", LoopbackReply::text(200, "no image in here", "image/png"));
        for (const char* name : {"a", "b"})
            for (const char* kind : {"imp", "view", "click"})
                server().on("GET", std::string("/t/") + name + "/" + kind, LoopbackReply::empty(204));

        root_ = std::make_shared<platform::ui::ViewController>();
        window_ = std::make_shared<platform::ui::Window>();
        window_->setSafeAreaInsets(platform::ui::EdgeInsets{47, 0, 34, 0});
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        ad_ = AppOpenAccessMake();
        ad_->setDelegate(delegate_);
    }

    void TearDown() override {
        // A screen still up goes now: its ad then loads the next one, which must be over before the
        // next test.
        if (root_ && root_->presentedViewController()) root_->dismiss(false);
        platform::dispatch::RunLoop::main().drain();
        settle([&] { return !ad_ || !flags().isLoading; }, false);
        // Trackers still on their way would land among the next test's requests: let the network go quiet.
        EXPECT_TRUE(test::waitForNetworkQuiet());
        // The handler refers to this fixture: the program's later tests must not reach it.
        server().on("GET", kFeedPath, LoopbackReply::empty(404));
        ad_.reset();
        window_.reset();
        root_.reset();
        NorviaState::resetForTesting();
    }

    static std::shared_ptr<AppOpenAd> AppOpenAccessMake() { return AppOpenAdAccess::make(); }
    static LoopbackServer& server() { return AdFeed::current()->server; }
    static std::string url(const std::string& path) { return server().url(path); }
    static std::string png(const platform::ui::Color& color) {
        return platform::ui::Image::solid(6, 4, color)->pngData().value_or("");
    }

    // An ad whose creative is img and whose trackers lie under /t/<name>/.
    static nlohmann::ordered_json md(const std::string& name, const std::string& img) {
        return nlohmann::ordered_json{{"l2", "s-" + name},
                                      {"img", img},
                                      {"cpm_t", {url("/t/" + name + "/imp?s=${l2}")}},
                                      {"cpv_t", {url("/t/" + name + "/view?s=${l2}")}},
                                      {"cpc_t", {url("/t/" + name + "/click?s=${l2}")}}};
    }
    static LoopbackReply feed(const nlohmann::ordered_json& md) {
        return LoopbackReply::json(
            200,
            nlohmann::ordered_json{{"ts", "1700000000"}, {"items", {{{"w", 390}, {"h", 844}, {"md", md}}}}}.dump());
    }
    static LoopbackReply adA() { return feed(md("a", url("/c/a.png"))); }
    static LoopbackReply adB() { return feed(md("b", url("/c/b.png"))); }

    // The feed answers requests with these replies in turn, then with ad A.
    void queueFeed(std::vector<LoopbackReply> replies) {
        std::lock_guard<std::mutex> lk(feedMutex_);
        for (auto& r : replies) feedReplies_.push_back(std::move(r));
    }
    LoopbackReply nextFeedReply() {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (feedReplies_.empty()) return adA();
        auto r = std::move(feedReplies_.front());
        feedReplies_.pop_front();
        return r;
    }

    // The placements the feed was asked for, in order.
    static std::vector<std::string> feedPlacements() {
        std::vector<std::string> out;
        for (const auto& r : server().requests())
            if (r.path == kFeedPath) out.push_back(r.queryValue("as").value_or("?"));
        return out;
    }
    // The tracker paths the server saw, in order.
    static std::vector<std::string> trackerPaths() {
        std::vector<std::string> out;
        for (const auto& r : server().requests())
            if (r.path.rfind("/t/", 0) == 0) out.push_back(r.path);
        return out;
    }
    static bool waitForPath(const std::string& path, double seconds = 5.0) {
        return platform::dispatch::RunLoop::main().runUntil(
            [&] {
                for (const auto& p : trackerPaths())
                    if (p == path) return true;
                return false;
            },
            seconds);
    }

    AppOpenAdAccess::Flags flags() const { return AppOpenAdAccess::flags(*ad_); }
    // Pumps the main queue until pred holds, then (quiet) until the network is quiet, so that what should not
    // happen has had its chance.
    static bool settle(const std::function<bool()>& pred, bool quiet = true) {
        const bool ok = platform::dispatch::RunLoop::main().runUntil(pred, 5.0);
        return (!quiet || test::waitForNetworkQuiet()) && ok;
    }
    bool settleIdle() {
        return settle([&] { return !flags().isLoading; });
    }
    // Loads and waits until the load has ended.
    bool loadReady(const std::string& placement = "P1") {
        ad_->loadAppOpenAd(placement);
        return settle([&] { return !flags().isLoading; }) && flags().isObjetReady;
    }
    std::shared_ptr<AppOpenAdController> shownController() const {
        return std::dynamic_pointer_cast<AppOpenAdController>(root_->presentedViewController());
    }

    // Steps of a sequence.
    void display() { ad_->tryDisplayAd(root_); }
    bool tapContinue() {
        auto shown = shownController();
        return shown && platform::ui::tap(shown->appOpenAdView()->continueButton());
    }
    bool waitForFeedRequests(size_t n) {
        return platform::dispatch::RunLoop::main().runUntil([&] { return feedPlacements().size() >= n; }, 5.0);
    }

    DeviceScope device_;
    TempAppGroup group_;
    ManualClockScope clock_{kStart};
    ConsoleCapture console_;
    std::shared_ptr<RecordingAppOpenDelegate> delegate_ = std::make_shared<RecordingAppOpenDelegate>();
    std::shared_ptr<platform::ui::ViewController> root_;
    std::shared_ptr<platform::ui::Window> window_;
    std::shared_ptr<AppOpenAd> ad_;
    std::mutex feedMutex_;
    std::deque<LoopbackReply> feedReplies_;
};

}  // namespace norvia::test
