/*
 * Drives push payloads through NotificationServiceExtensionRunner and checks what the extension is
 * handed and what ends up in the notification center's delivered list. A runner test scripts an
 * extension with callbacks, starts a runner, services the main run loop until it is done, then
 * compares its delivery value with the center's list. The extension works on its own queue, so the
 * tests poll atomics and isDone() instead of assuming an order. Deadlines wait on a manual clock
 * and come due when a test advances it. The center is shared, so it is reset around each test and
 * between table rows that start a runner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/JsonNesting.h"
#include "NorviaPlatform/NotificationServiceExtension.h"
#include "NorviaPlatform/UIImage.h"
#include "TempAppGroup.h"

using namespace norvia::platform::notifications;
namespace dispatch = norvia::platform::dispatch;
using norvia::platform::FileManager;
using norvia::platform::ui::Image;

namespace {

// An extension whose two calls do what the test says, counting them and where they ran.
class ScriptedExtension : public NotificationServiceExtension {
public:
    std::function<void(const NotificationRequest&, ContentHandler)> onReceive;
    std::function<void()> onExpire;
    // Atomic because the test thread polls them while the extension's calls run on another queue.
    // The plain handler and request fields rely on received instead: didReceive fills them before
    // it counts.
    std::atomic<int> received{0}, expired{0};
    std::atomic<bool> receivedOnExtensionQueue{false};
    ContentHandler handler;  // kept, as an extension keeps it for its expiry call
    std::optional<NotificationRequest> request;

    void didReceive(const NotificationRequest& r, ContentHandler h) override {
        receivedOnExtensionQueue =
            dispatch::currentQueueLabel() == NotificationServiceExtensionRunner::extensionQueueLabel;
        // Both are stored before received goes up, so a test that has seen received == 1 can read
        // them without a lock. They are also in place before onReceive runs, since that script may
        // hand back the content at once.
        handler = h;
        request = r;
        ++received;
        if (onReceive) onReceive(r, h);
    }
    void serviceExtensionTimeWillExpire() override {
        // Counted before the script runs, so expired == 1 says that the call has begun, not that
        // content was handed back. Tests wait for isDone() before they look at the delivery.
        ++expired;
        if (onExpire) onExpire();
    }
};

// For "t" this gives {"aps":{"mutable-content":1,"alert":{"title":"t","body":"original
// body"}},"data":{"k":1}}. The data entry lies outside aps, so comparing userInfo also shows that
// such keys are kept.
UserInfo mutablePayload(const std::string& title) {
    return UserInfo{{"aps", {{"mutable-content", 1}, {"alert", {{"title", title}, {"body", "original body"}}}}},
                    {"data", {{"k", 1}}}};
}

// The members are built before SetUp and destroyed after TearDown, so the manual clock is in place
// for the whole test body and savedLimit holds the decode limit from before it.
class ServiceExtensionTest : public ::testing::Test {
protected:
    void SetUp() override { center().resetForTesting(); }
    void TearDown() override {
        center().resetForTesting();
        // The decode limit is still lowered after a run, and would carry over to later tests in
        // the same process.
        Image::setDecodePixelLimit(savedLimit);
    }
    static UserNotificationCenter& center() { return UserNotificationCenter::current(); }
    // Services the main queue while it waits. False means the bound of 10 seconds passed first, so
    // callers assert the result before they read delivery().
    static bool waitDone(const NotificationServiceExtensionRunner& runner) {
        return dispatch::RunLoop::main().runUntil([&] { return runner.isDone(); }, 10.0);
    }

    norvia::test::TempAppGroup group;
    norvia::test::ManualClockScope clock;
    std::int64_t savedLimit = Image::decodePixelLimit();
};

TEST_F(ServiceExtensionTest, PayloadGivesTheContentTheSystemWouldShow) {
    const struct {
        const char* name;
        const char* payload;
        // True only for the number 1 inside aps: 0, the text "1", the boolean true and a key
        // outside aps do not ask. Content is built in either case; only requestFromPayload depends
        // on it.
        bool asks;
        NotificationContent expected;  // userInfo is always the payload
    } cases[] = {
        {"alert dictionary", R"({"aps":{"mutable-content":1,"alert":{"title":"T","subtitle":"S","body":"B"},
           "sound":"default","badge":3,"category":"cat","thread-id":"th"},"n":{"x":1}})",
         true,
         [] {
             NotificationContent c;
             c.title = "T", c.subtitle = "S", c.body = "B", c.badge = 3, c.categoryIdentifier = "cat";
             c.threadIdentifier = "th", c.sound = NotificationSound::defaultSound();
             return c;
         }()},
        {"alert text, named sound", R"({"aps":{"mutable-content":1,"alert":"just a body","sound":"chime.caf"}})", true,
         [] {
             NotificationContent c;
             c.body = "just a body", c.sound = NotificationSound::named("chime.caf");
             return c;
         }()},
        {"critical sound dictionary, no badge of the wrong type",
         R"({"aps":{"mutable-content":1,"sound":{"name":"default","critical":1},"badge":"7","alert":{"title":5}}})",
         true,
         [] {
             // Fields of the wrong type are skipped one by one: the text badge "7" and the numeric
             // title 5 leave their defaults, while the sound beside them is still read.
             NotificationContent c;
             c.sound = NotificationSound::defaultSound();
             return c;
         }()},
        {"mutable-content 0", R"({"aps":{"mutable-content":0,"alert":"a"}})", false,
         [] {
             NotificationContent c;
             c.body = "a";
             return c;
         }()},
        {"mutable-content as text", R"({"aps":{"mutable-content":"1","alert":"a"}})", false,
         [] {
             NotificationContent c;
             c.body = "a";
             return c;
         }()},
        {"mutable-content true", R"({"aps":{"mutable-content":true}})", false, {}},
        {"no aps", R"({"alert":"a","mutable-content":1})", false, {}},
        {"badge out of range", R"({"aps":{"mutable-content":1,"badge":4294967296}})", true, {}},
    };
    // No runner is involved: each row goes straight to the static functions. The last row's badge,
    // 2 to the power of 32, is left unset without spoiling the rest of the payload, which still
    // asks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UserInfo payload = UserInfo::parse(c.payload);
        auto content = NotificationServiceExtensionRunner::contentFromPayload(payload);
        ASSERT_TRUE(content);
        NotificationContent expected = c.expected;
        expected.userInfo = payload;
        EXPECT_EQ(*content, expected);
        EXPECT_EQ(NotificationServiceExtensionRunner::asksForExtension(payload), c.asks);
        auto request = NotificationServiceExtensionRunner::requestFromPayload(payload, "given");
        EXPECT_EQ(request.has_value(), c.asks);
        if (request) {
            EXPECT_EQ(request->identifier, "given");
        }
    }
    // An array is refused outright, unlike an object without aps, which gives empty content
    // carrying only its userInfo.
    EXPECT_FALSE(NotificationServiceExtensionRunner::contentFromPayload(UserInfo::array()));
    // Without an identifier each request gets a new one.
    auto a = NotificationServiceExtensionRunner::requestFromPayload(mutablePayload("t"));
    // An empty identifier counts as none, so both requests get generated ones, and these differ
    // although the payloads are equal.
    auto b = NotificationServiceExtensionRunner::requestFromPayload(mutablePayload("t"), "");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->identifier.empty());
    EXPECT_NE(a->identifier, b->identifier);
}

TEST_F(ServiceExtensionTest, PayloadThatDoesNotAskIsDeliveredAsItCameWithoutTheExtension) {
    auto ext = std::make_shared<ScriptedExtension>();
    NotificationServiceExtensionRunner runner(ext);
    const UserInfo payload{{"aps", {{"alert", "plain"}}}};
    runner.start(payload, "plain-1");
    ASSERT_TRUE(waitDone(runner));
    EXPECT_EQ(runner.delivery(), ServiceExtensionDelivery::withoutExtension);
    EXPECT_EQ(ext->received, 0);
    ASSERT_EQ(center().deliveredNotifications().size(), 1u);
    EXPECT_EQ(center().deliveredNotifications()[0].request.identifier, "plain-1");
    EXPECT_EQ(center().deliveredNotifications()[0].request.content.body, "plain");
    EXPECT_EQ(center().deliveredNotifications()[0].request.content.userInfo, payload);

    // This value is a JSON string, not an object. The runner still finishes, so waiting on it
    // ends, but it adds nothing: the one notification counted below is the earlier "plain-1".
    NotificationServiceExtensionRunner junk(ext);
    junk.start(UserInfo("not an object"));
    ASSERT_TRUE(waitDone(junk));
    EXPECT_EQ(junk.delivery(), ServiceExtensionDelivery::notAPayload);
    EXPECT_EQ(center().deliveredNotifications().size(), 1u);
}

// Payloads over the platform's 4 KB limit never arrive: no request, nothing delivered, whatever
// their size or depth (measured without copying them); one at the limit is built as usual.
TEST_F(ServiceExtensionTest, PayloadsOverTheSizeLimitGetNoRequest) {
    // Pads the title until the compact JSON is exactly the given size; a 't' needs no escaping, so
    // each adds one byte. With mutable-content the base is 88 bytes, so 4096 takes 4008 of them.
    // The size asked for must not be below the base, or the unsigned subtraction wraps.
    const auto sized = [](std::size_t bytes, bool asks) {
        UserInfo p = mutablePayload("");
        if (!asks) p["aps"].erase("mutable-content");
        const std::size_t base = p.dump().size();
        p["aps"]["alert"]["title"] = std::string(bytes - base, 't');
        return p;
    };
    // Wraps a null in one list per level, stepping into the new element each round, so building
    // needs no recursion. 100,000 levels write at least 200,000 bytes of brackets, which is why
    // that row expects payloadTooLarge rather than a depth result.
    const auto deep = [](std::size_t levels) {
        UserInfo p = mutablePayload("deep");
        UserInfo* at = &p["deep"];
        for (std::size_t i = 0; i < levels; ++i) {
            *at = UserInfo::array({nullptr});
            at = &(*at)[0];
        }
        return p;
    };
    struct Case {
        const char* name;
        std::function<UserInfo()> payload;  // made in place: a deep value is never copied here either
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"exactly 4096 bytes", [&] { return sized(4096, true); }, true},
        {"4097 bytes", [&] { return sized(4097, true); }, false},
        {"4097 bytes, no mutable-content", [&] { return sized(4097, false); }, false},
        {"a 10 MB title", [&] { return sized(10 * 1024 * 1024, true); }, false},
        {"100,000 levels of nesting", [&] { return deep(100000); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the delivered list, so the count at the end of the row belongs to this payload
        // alone.
        center().resetForTesting();
        const UserInfo payload = c.payload();
        EXPECT_EQ(NotificationServiceExtensionRunner::requestFromPayload(payload).has_value(), c.delivered);
        auto ext = std::make_shared<ScriptedExtension>();
        ext->onReceive = [](const NotificationRequest& r, NotificationServiceExtension::ContentHandler h) {
            h(r.content);
        };
        NotificationServiceExtensionRunner runner(ext);
        runner.start(payload, "sized");
        ASSERT_TRUE(waitDone(runner));
        // The row without mutable-content expects payloadTooLarge too, not withoutExtension: the
        // size decides before the question of whether the payload asks.
        EXPECT_EQ(runner.delivery(),
                  c.delivered ? ServiceExtensionDelivery::fromExtension : ServiceExtensionDelivery::payloadTooLarge);
        EXPECT_EQ(ext->received, c.delivered ? 1 : 0);
        EXPECT_EQ(center().deliveredNotifications().size(), c.delivered ? 1u : 0u);
    }
}

// One depth rule from payload to store: a payload nested as deep as a user info may be is built and
// delivered with its user info as it came; one nested deeper, however small, is refused when it
// arrives, with a line, and nothing is delivered (the center could not store it).
TEST_F(ServiceExtensionTest, PayloadsNestedDeeperThanAUserInfoMayBeGetNoRequest) {
    // The payload itself is level 1, "deep" level 2, and each list one more.
    const auto nested = [](std::size_t depth) {
        UserInfo p = mutablePayload("deep");
        UserInfo* at = &p["deep"];
        // For depth 4 the loop runs twice and "deep" becomes [[[]]], its lists at levels 2, 3 and
        // 4. The innermost list is empty, since it is itself the last level. The depth must be at
        // least 3, because aps and its alert already reach that.
        for (std::size_t level = 2; level < depth; ++level) {
            *at = UserInfo::array({nullptr});
            at = &(*at)[0];
        }
        *at = UserInfo::array();
        return p;
    };
    const std::size_t bound = norvia::platform::kMaxUserInfoDepth;
    const struct {
        const char* name;
        std::size_t depth;
        bool delivered;
    } cases[] = {{"at the bound", bound, true}, {"one level more", bound + 1, false}, {"200 levels", 200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        center().resetForTesting();
        const UserInfo payload = nested(c.depth);
        // Checked from both sides, so the payload is exactly as deep as the row says and the bound
        // is tested without being off by one.
        ASSERT_TRUE(norvia::platform::jsonDepthWithin(payload, c.depth));
        ASSERT_FALSE(norvia::platform::jsonDepthWithin(payload, c.depth - 1));
        ASSERT_LT(payload.dump().size(), 1000u);  // far inside the size limit
        EXPECT_EQ(NotificationServiceExtensionRunner::requestFromPayload(payload).has_value(), c.delivered);
        // Starts after the direct requestFromPayload call, so a line found in it comes from the
        // runner's handling of the payload.
        norvia::test::ConsoleCapture console;
        auto ext = std::make_shared<ScriptedExtension>();
        ext->onReceive = [](const NotificationRequest& r, NotificationServiceExtension::ContentHandler h) {
            h(r.content);
        };
        NotificationServiceExtensionRunner runner(ext);
        runner.start(payload, "nested");
        ASSERT_TRUE(waitDone(runner));
        EXPECT_EQ(runner.delivery(),
                  c.delivered ? ServiceExtensionDelivery::fromExtension : ServiceExtensionDelivery::payloadTooDeep);
        EXPECT_EQ(ext->received, c.delivered ? 1 : 0);
        EXPECT_EQ(console.contains("The payload is nested deeper than " + std::to_string(bound) + " levels"),
                  !c.delivered);
        const auto delivered = center().deliveredNotifications();
        ASSERT_EQ(delivered.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(delivered[0].request.content.userInfo, payload);
        }
    }
}

TEST_F(ServiceExtensionTest, FirstContentHandedBackIsDeliveredAndLaterOnesAreIgnored) {
    auto ext = std::make_shared<ScriptedExtension>();
    ext->onReceive = [](const NotificationRequest& r, NotificationServiceExtension::ContentHandler h) {
        // Two threads race to hand back content: exactly one wins.
        NotificationContent c = r.content;
        c.title = "built";
        // The thread gets its own copies of the handler and the content, made after the title was
        // set, so the two calls share no content object.
        std::thread other([h, c] {
            NotificationContent late = c;
            late.title = "late";
            h(late);
        });
        h(c);
        // Both calls have been made by the time onReceive returns. Destroying a thread that is
        // still joinable would end the process.
        other.join();
    };
    NotificationServiceExtensionRunner runner(ext);
    runner.start(mutablePayload("sent"), "push-1");
    ASSERT_TRUE(waitDone(runner));
    EXPECT_EQ(runner.delivery(), ServiceExtensionDelivery::fromExtension);
    EXPECT_TRUE(ext->receivedOnExtensionQueue);
    ASSERT_TRUE(ext->request);
    EXPECT_EQ(ext->request->identifier, "push-1");
    EXPECT_EQ(ext->request->content.title, "sent");
    EXPECT_EQ(ext->request->content.userInfo, mutablePayload("sent"));

    const auto delivered = center().deliveredNotifications();
    ASSERT_EQ(delivered.size(), 1u);
    // Either title may win the race; the winner is remembered so that the last check can show it
    // was not replaced.
    const std::string title = delivered[0].request.content.title;
    EXPECT_TRUE(title == "built" || title == "late") << title;
    EXPECT_EQ(delivered[0].request.identifier, "push-1");

    // Nothing more happens at the deadlines, and a handler call after delivery changes nothing. The
    // runner lets go of the extension once it has delivered, so the expiry call cannot reach it; the
    // end of the grace period delivers through the same once-only path as the handler call here.
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return ext.use_count() == 1; }, 10.0));
    // An early delivery does not take the deadlines off the clock, so both are still pending here.
    // The count is compared with itself later, as the clock may hold other blocks.
    const size_t deadlines = clock->pendingCount();
    ASSERT_GE(deadlines, 2u);
    clock->advance(60);
    EXPECT_EQ(clock->pendingCount(), deadlines - 2) << "both deadlines have come";
    // The extension's own copy of the handler can still be called after the runner has let go. Its
    // empty content would show as a changed title or a second notification.
    ext->handler(NotificationContent{});
    EXPECT_EQ(ext->expired, 0);
    EXPECT_FALSE(runner.expiryWasCalled());
    ASSERT_EQ(center().deliveredNotifications().size(), 1u);
    EXPECT_EQ(center().deliveredNotifications()[0].request.content.title, title);
}

// With a limit of 5 s and a grace of 1 s, nothing is due at 4.999, the expiry call comes at 5, the
// runner is still open at 5.999, and the original is delivered at 6. Content handed back from the
// expiry call ends the run without waiting for the grace period.
TEST_F(ServiceExtensionTest, ExpiryComesAtTheLimitAndTheOriginalAfterTheGrace) {
    const struct {
        const char* name;
        ServiceExtensionOptions options;
        bool handsBestOnExpiry;
        ServiceExtensionDelivery expected;
    } cases[] = {
        {"best attempt on expiry, default limit", {}, true, ServiceExtensionDelivery::fromExtension},
        {"nothing handed back, default limit", {}, false, ServiceExtensionDelivery::originalAfterExpiry},
        {"nothing handed back, short limit",
         {5.0, 1.0, std::nullopt},
         false,
         ServiceExtensionDelivery::originalAfterExpiry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        center().resetForTesting();
        auto ext = std::make_shared<ScriptedExtension>();
        if (c.handsBestOnExpiry)
            ext->onExpire = [ext = ext.get()] {
                NotificationContent best = ext->request->content;
                best.title = "best attempt";
                ext->handler(best);
            };
        NotificationServiceExtensionRunner runner(ext, c.options);
        runner.start(mutablePayload("sent"), "push-2");
        // The clock must not move before the extension has its request: the best attempt is built
        // from the stored request and handler.
        ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return ext->received == 1; }, 10.0));

        // Both deadlines wait on the clock; a block it has not handed on cannot have run.
        const size_t deadlines = clock->pendingCount();
        ASSERT_GE(deadlines, 2u);
        clock->advance(c.options.timeLimit - 0.001);
        EXPECT_EQ(clock->pendingCount(), deadlines) << "nothing falls due before the time limit";
        EXPECT_EQ(ext->expired, 0);
        EXPECT_FALSE(runner.isDone());

        clock->advance(0.001);
        EXPECT_EQ(clock->pendingCount(), deadlines - 1);
        // The clock has handed the expiry block on, but it runs on another queue, so its effect
        // has to be waited for.
        ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return ext->expired == 1; }, 10.0));
        if (!c.handsBestOnExpiry) {
            clock->advance(c.options.gracePeriod - 0.001);
            EXPECT_EQ(clock->pendingCount(), deadlines - 1) << "the grace period has not ended";
            EXPECT_FALSE(runner.isDone());  // content is still taken during the grace period
            clock->advance(0.001);
        }
        ASSERT_TRUE(waitDone(runner));
        EXPECT_EQ(runner.delivery(), c.expected);
        EXPECT_TRUE(runner.expiryWasCalled());
        const auto delivered = center().deliveredNotifications();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].request.identifier, "push-2");
        EXPECT_EQ(delivered[0].request.content.title, c.handsBestOnExpiry ? "best attempt" : "sent");

        // Content that comes after the original was delivered is ignored.
        ext->handler(NotificationContent{});
        // Goes past the end of the grace period, which in the best-attempt row is still pending
        // and must not deliver the original as well.
        clock->advance(120);
        EXPECT_EQ(center().deliveredNotifications(), delivered);
        EXPECT_EQ(ext->expired, 1);
    }
}

// Here the extension finishes its work on the main queue, so a run() that only blocked would never
// end. The image file is deleted right after the content is handed back, so the delivered
// attachment must have a file of its own.
TEST_F(ServiceExtensionTest, RunPumpsTheMainQueueAndAttachmentsSurviveTheirTemporaryFile) {
    const std::string image = group.temporaryDirectory() + "/id.png";
    ASSERT_TRUE(FileManager::defaultManager().writeFile(image, *Image::solid(2, 2, {1, 0, 0, 1})->pngData(), false));
    auto ext = std::make_shared<ScriptedExtension>();
    ext->onReceive = [image](const NotificationRequest& r, NotificationServiceExtension::ContentHandler h) {
        // As an image download finishes: on the main queue, which only run() services here.
        dispatch::Queue::main()->async([r, h, image] {
            NotificationContent c = r.content;
            std::string error;
            // Made while the file still exists; the removal below has to stay after it.
            c.attachments = {NotificationAttachment::make("id", image, std::nullopt, &error)};
            h(c);
            FileManager::defaultManager().removeItem(image);
        });
    };
    NotificationServiceExtensionRunner runner(ext);
    EXPECT_EQ(runner.run(mutablePayload("with image"), "push-3"), ServiceExtensionDelivery::fromExtension);
    EXPECT_EQ(Image::decodePixelLimit(), Image::serviceExtensionDecodePixelLimit);
    EXPECT_FALSE(FileManager::defaultManager().fileExists(image));

    const auto delivered = runner.deliveredRequest();
    ASSERT_TRUE(delivered);
    ASSERT_EQ(delivered->content.attachments.size(), 1u);
    const auto& attachment = *delivered->content.attachments[0];
    EXPECT_EQ(attachment.identifier(), "id");
    EXPECT_EQ(attachment.type(), "image/png");
    EXPECT_NE(attachment.path(), image);
    EXPECT_TRUE(FileManager::defaultManager().fileExists(attachment.path()));
    // Loading the image shows that the attachment's file holds the full picture, not just that a
    // file is there.
    ASSERT_NE(Image::fromFile(attachment.path()), nullptr);
    EXPECT_EQ(center().deliveredNotifications().at(0).request, *delivered);
}

}  // namespace
