// What the service-extension tests share: a private app group with the push switch on, the
// notification center reset, the console captured, a loopback server for images, campaigns and
// trackers, a manual clock (so a category read never times out under load unless a test advances
// it), and a receive call whose handler records the content it is given.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/Storage.h"

namespace norvia::test {

using platform::notifications::MutableNotificationContent;
using platform::notifications::NotificationContent;
using platform::notifications::NotificationRequest;
using platform::notifications::UserInfo;
using platform::notifications::UserNotificationCenter;

// One receive call: the best attempt it builds and what its handler was given.
struct Receive {
    std::shared_ptr<MutableNotificationContent> best;
    CompletionWaiter<NotificationContent> handled;

    // Until the build has let go of its handler (finished or stopped), pumping the main queue.
    bool settle(double seconds = 20.0) const {
        return platform::dispatch::RunLoop::main().runUntil([&] { return handled.dropped(); }, seconds);
    }
};

// A reply the test holds back until release() (a server handler blocks on it), so a build can be
// caught in the middle of its download. Released at the latest when the gate goes away. The handler
// shares the gate's state, so a server thread still waking from it outlives the gate safely.
class HeldReply {
public:
    ~HeldReply() { release(); }
    LoopbackServer::Handler handler(LoopbackReply reply) {
        return [state = state_, reply](const LoopbackRequest&) {
            std::unique_lock<std::mutex> lk(state->m);
            state->cv.wait(lk, [&] { return state->released; });
            return reply;
        };
    }
    void release() {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PushFixture : public ::testing::Test {
protected:
    void SetUp() override {
        UserNotificationCenter::current().resetForTesting();
        setPushSwitch(true);
        png_ = *platform::ui::Image::solid(2, 2, platform::ui::Color::redColor())->pngData();
    }
    void TearDown() override { UserNotificationCenter::current().resetForTesting(); }

    static void setPushSwitch(bool on) {
        StorageManager storage;
        storage.set(on, StorageKey::nv_push);
        storage.sync();
    }

    // {"aps": {"alert": alert, "mutable-content": 1}}
    static UserInfo payload(const UserInfo& alert) {
        return UserInfo{{"aps", UserInfo{{"alert", alert}, {"mutable-content", 1}}}};
    }

    // The content the system made from the payload before the extension runs.
    static NotificationContent systemContent(const UserInfo& userInfo) {
        NotificationContent content;
        content.title = "system title";
        content.body = "system body";
        content.sound = platform::notifications::NotificationSound::named("system.caf");
        content.userInfo = userInfo;
        return content;
    }

    static Receive receive(const UserInfo& userInfo, const std::string& id) {
        Receive r;
        const NotificationRequest request(id, systemContent(userInfo));
        r.best = std::make_shared<MutableNotificationContent>(request.content);
        auto result = NorviaVaask::didReceiveNotification(
            request, r.best,
            [h = r.handled.handle()](std::shared_ptr<MutableNotificationContent> c) { h.record(c->content()); });
        EXPECT_FALSE(result.has_value());
        return r;
    }

    // What the expiry call hands over (absent when it calls nothing).
    static std::optional<NotificationContent> expire(const Receive& r) {
        std::optional<NotificationContent> delivered;
        NorviaVaask::notificationBuilderWillTerminate(
            nlohmann::json::object(), r.best,
            [&](std::shared_ptr<MutableNotificationContent> c) { delivered = c->content(); });
        return delivered;
    }

    // Returns once every completion queued on the center before it has run (its queue is serial).
    static void centerBarrier() {
        CompletionWaiter<int> done;
        UserNotificationCenter::current().getDeliveredNotifications(
            [h = done.handle()](std::vector<platform::notifications::Notification>) { h.record(0); });
        EXPECT_TRUE(done.wait());
    }

    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += (r.path == path);
        return n;
    }

    ManualClockScope clock_;
    TempAppGroup group_;
    ConsoleCapture console_;
    LoopbackServer server_;
    std::string png_;
};

}  // namespace norvia::test
