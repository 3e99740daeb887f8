/*
 * Checks the notification center, image attachments, mutable content and the extension context as
 * a caller sees them. The center is one shared object, so its fixture resets it around each test.
 * A request passed to add() is delivered at once or stays pending until its trigger is due.
 * Completions run on the center's callback queue while the test thread blocks on a future, so they
 * may capture locals by reference as long as the test waits for them. Timed tests install a manual
 * clock before adding anything and move it by hand, which makes due times exact.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UserNotifications.h"

using namespace norvia::platform::notifications;
namespace dispatch = norvia::platform::dispatch;

namespace {

// Waits (in real time, as a guard against a hang) for a value handed over by a completion.
template <class T>
T awaitValue(std::future<T>& f) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // The get() below empties the future, so a future can be passed here once.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
}

class UserNotificationsTest : public ::testing::Test {
protected:
    // The center outlives a single test, so requests, decisions and counters would carry over.
    // Resetting on both sides keeps the tests independent of their order and leaves nothing behind
    // for other suites.
    void SetUp() override { center().resetForTesting(); }
    void TearDown() override { center().resetForTesting(); }
    static UserNotificationCenter& center() { return UserNotificationCenter::current(); }
    static bool onCenterQueue() { return center().callbackQueue()->isCurrent(); }

    // Title and userInfo are derived from the identifier, so a delivered notification can be
    // traced back to its request. Passing no trigger asks for immediate delivery.
    static NotificationRequest request(const std::string& id, std::optional<TimeIntervalNotificationTrigger> t) {
        NotificationContent c;
        c.title = "title " + id;
        c.userInfo = {{"id", id}};
        return NotificationRequest(id, c, t);
    }
    // Turns the asynchronous add into a blocking call. An empty result means the request was
    // accepted, which is why callers wrap it in EXPECT_FALSE; a refusal returns the error. Being
    // on the center queue is checked inside the completion, since that can't be told afterwards
    // from the test thread.
    static std::optional<NotificationError> addAndWait(NotificationRequest r) {
        std::promise<std::optional<NotificationError>> p;
        auto f = p.get_future();
        center().add(std::move(r), [&](std::optional<NotificationError> e) {
            EXPECT_TRUE(onCenterQueue());
            p.set_value(std::move(e));
        });
        return awaitValue(f);
    }
    // Keeps the order of the list, so comparing the result checks the delivery order as well as
    // which notifications are present.
    static std::vector<std::string> ids(const std::vector<Notification>& ns) {
        std::vector<std::string> out;
        for (const auto& n : ns) out.push_back(n.request.identifier);
        return out;
    }
};

TEST_F(UserNotificationsTest, AuthorizationAnswerIsScriptedAndReportedOnTheCenterQueue) {
    const auto options = AuthorizationOptions::alert | AuthorizationOptions::badge | AuthorizationOptions::sound;
    // 7 is binary 111: the three flags must be distinct bits that together fill the lowest three,
    // with no overlap.
    EXPECT_EQ(rawValue(options), 7u);
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        // A decision sticks once made. Without this reset the second pass would still report the
        // grant from the first and never see the refusal.
        center().resetForTesting();
        center().setAuthorizationAnswer(answer);
        for (int call = 1; call <= 2; ++call) {  // the second call reports the decision, it asks no one
            std::promise<std::pair<bool, bool>> p;
            auto f = p.get_future();
            center().requestAuthorization(options, [&](bool granted, std::optional<NotificationError> error) {
                EXPECT_FALSE(error);
                p.set_value({granted, onCenterQueue()});
            });
            // Flips the script after the first request. With answer = true the script now says
            // false, yet both calls must report true: the first because its answer was fixed when
            // it was asked, the second because it repeats the stored decision.
            if (call == 1) center().setAuthorizationAnswer(!answer);
            auto [granted, onQueue] = awaitValue(f);
            EXPECT_EQ(granted, answer);
            EXPECT_TRUE(onQueue);
        }
        // The count covers requests made, not questions put to the user, so the repeated call is
        // counted too.
        EXPECT_EQ(center().requestedAuthorizationCount(), 2);
        EXPECT_EQ(center().lastRequestedAuthorizationOptions(), options);

        std::promise<std::pair<NotificationSettings, bool>> p;
        auto f = p.get_future();
        center().getNotificationSettings([&](NotificationSettings s) { p.set_value({s, onCenterQueue()}); });
        auto [settings, onQueue] = awaitValue(f);
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(settings.authorizationStatus, answer ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
        EXPECT_EQ(settings.alertSetting, answer ? NotificationSetting::enabled : NotificationSetting::disabled);
    }

    // A decision made in the system settings is what the next request reports.
    center().setAuthorizationStatus(AuthorizationStatus::authorized);
    // The last pass ended with a refusal, which a further request would normally repeat. A grant
    // here can therefore only come from the status set just above.
    std::promise<bool> p;
    auto f = p.get_future();
    center().requestAuthorization(options,
                                  [&](bool granted, std::optional<NotificationError>) { p.set_value(granted); });
    EXPECT_TRUE(awaitValue(f));
}

TEST_F(UserNotificationsTest, CategoriesAreReplacedAndReadBackOnTheCenterQueue) {
    const NotificationCategory first{
        "Norvia_categ_1",
        {{"Open", "Open", NotificationActionOptions::foreground}, {"No", "No", NotificationActionOptions::destructive}},
        {},
        NotificationCategoryOptions::customDismissAction};
    const NotificationCategory host{"host", {}, {}, NotificationCategoryOptions::none};
    center().setNotificationCategories({host});
    // The first set holds host alone and this one names three entries, two of them equal, so the
    // read below must find exactly two categories. A merge would not show here, as host is in both
    // sets; the write count of 2 shows that calls are counted, not categories.
    center().setNotificationCategories({first, host, first});  // replaces; equal categories appear once

    std::promise<std::pair<NotificationCategorySet, bool>> p;
    auto f = p.get_future();
    center().getNotificationCategories([&](NotificationCategorySet c) { p.set_value({c, onCenterQueue()}); });
    auto [categories, onQueue] = awaitValue(f);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(categories, (NotificationCategorySet{first, host}));
    EXPECT_EQ(center().categoryWriteCount(), 2);
    EXPECT_EQ(center().categoryReadCount(), 1);
}

// Shows a caller that waits on a semaphore for the categories and gives up after five seconds. The
// center is told to hold the read, so the timeout is reached on the manual clock without five real
// seconds passing.
TEST_F(UserNotificationsTest, UnansweredCategoryReadTimesOutAfterFiveSecondsOnTheManualClock) {
    norvia::test::ManualClockScope clock;
    const NotificationCategory host{"host", {}, {}, NotificationCategoryOptions::none};
    center().setNotificationCategories({host});
    center().setAnswersCategories(false);

    // Semaphore and promise are shared and captured by value, because the held completion runs
    // long after the waiter has given up. The completion needs its own references to both.
    auto sem = std::make_shared<dispatch::Semaphore>(0);
    auto late = std::make_shared<std::promise<NotificationCategorySet>>();
    center().getNotificationCategories([sem, late](NotificationCategorySet c) {
        late->set_value(std::move(c));
        sem->signal();
    });

    std::atomic<int> result{-1};
    // wait() returns false on a timeout, so 0 means timed out, 1 means signalled and -1 means
    // still waiting.
    std::thread waiter([&] { result = sem->wait(5.0) ? 1 : 0; });
    // The waiter takes its deadline when it starts; keep moving the clock until it gives up.
    for (int i = 0; i < 10000 && result == -1; ++i) {
        // One large step could pass before the waiter has read the clock, and its deadline would
        // then lie beyond it. Small steps work whenever it starts: a waiter that begins at time 3
        // has its deadline at 8 and is released five steps later. The short real sleep gives the
        // waiter thread a chance to run.
        clock->advance(1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(result, 0);

    // The held read is answered once the center answers again: late, and for that read only.
    auto f = late->get_future();
    // Turning answers back on releases the held read, whose completion then fulfils the promise.
    // The signal it also sends reaches a semaphore nobody waits on any more, which is harmless as
    // the completion still shares ownership of it.
    center().setAnswersCategories(true);
    EXPECT_EQ(awaitValue(f), NotificationCategorySet{host});
}

TEST_F(UserNotificationsTest, TimeIntervalTriggerDeliversWhenTheClockAdvances) {
    norvia::test::ManualClockScope clock;
    const double start = clock->now();
    // The trigger's interval counts from the manual time at which the request is added, so the
    // clock scope has to exist before this line.
    EXPECT_FALSE(addAndWait(request("uniq", TimeIntervalNotificationTrigger(1.0, false))));
    EXPECT_FALSE(addAndWait(request("now", std::nullopt)));  // no trigger: delivered at once

    // Halfway through the one-second interval "uniq" must still be pending, while "now" is already
    // delivered.
    clock->advance(0.5);
    ASSERT_EQ(center().pendingRequests().size(), 1u);
    EXPECT_EQ(center().pendingRequests()[0].identifier, "uniq");
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"now"});

    // The two halves add up to exactly 1.0, so this also checks that a trigger fires when its due
    // time is reached and not only once it has passed.
    clock->advance(0.5);
    std::promise<std::vector<NotificationRequest>> pp;
    auto pf = pp.get_future();
    center().getPendingNotificationRequests([&](std::vector<NotificationRequest> r) { pp.set_value(r); });
    EXPECT_TRUE(awaitValue(pf).empty());

    std::promise<std::vector<Notification>> dp;
    auto df = dp.get_future();
    center().getDeliveredNotifications([&](std::vector<Notification> n) { dp.set_value(n); });
    auto delivered = awaitValue(df);
    // The list is in order of delivery: "now" went out when it was added, "uniq" one second later.
    ASSERT_EQ(ids(delivered), (std::vector<std::string>{"now", "uniq"}));
    EXPECT_DOUBLE_EQ(delivered[1].date, start + 1.0);
    EXPECT_EQ(delivered[1].request.content.userInfo, (UserInfo{{"id", "uniq"}}));
}

TEST_F(UserNotificationsTest, RepeatingReminderRedeliversEachIntervalAndStaysPending) {
    norvia::test::ManualClockScope clock;
    const double start = clock->now();
    EXPECT_FALSE(addAndWait(request("reminder", TimeIntervalNotificationTrigger(60.0, true))));

    clock->advance(180.0);                                    // three intervals in one step: each fires at its own time
    // The firings fall at start + 60, + 120 and + 180. Each replaces the one before, so a single
    // entry remains and carries the last date. The request itself stays pending because it
    // repeats.
    ASSERT_EQ(center().deliveredNotifications().size(), 1u);  // the same identifier replaces its delivery
    EXPECT_DOUBLE_EQ(center().deliveredNotifications()[0].date, start + 180.0);
    ASSERT_EQ(center().pendingRequests().size(), 1u);

    // Replacing the request restarts its interval; removing it stops the repeats.
    EXPECT_FALSE(addAndWait(request("reminder", TimeIntervalNotificationTrigger(120.0, true))));
    // The replacement was added at start + 180 with an interval of 120, so it is due at start +
    // 300. The old schedule would have fired now, at start + 240; an unchanged date shows that it
    // was cancelled.
    clock->advance(60.0);
    EXPECT_DOUBLE_EQ(center().deliveredNotifications()[0].date, start + 180.0);
    clock->advance(60.0);
    EXPECT_DOUBLE_EQ(center().deliveredNotifications()[0].date, start + 300.0);
    center().removePendingNotificationRequests({"reminder"});
    // Long enough for five more intervals of 120 seconds, so a repeat that survived the removal
    // would change the date.
    clock->advance(600.0);
    EXPECT_DOUBLE_EQ(center().deliveredNotifications()[0].date, start + 300.0);
    EXPECT_TRUE(center().pendingRequests().empty());
    // Removal must also take the timer off the clock, not just leave it to fire without effect.
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(UserNotificationsTest, InvalidTriggersAreRefusedWithAnError) {
    norvia::test::ManualClockScope clock;
    // An interval must be finite and above zero, and at least 60 seconds if it repeats; 59.9 sits
    // just under that limit. NaN needs its own care, because any ordering comparison with it is
    // false and a plain "less than 60" check would let it through.
    const std::vector<TimeIntervalNotificationTrigger> refused = {
        {30.0, true},  {59.9, true},         {0.0, false},
        {-1.0, false}, {std::nan(""), true}, {std::numeric_limits<double>::infinity(), false}};
    for (const auto& t : refused) {
        SCOPED_TRACE(t.timeInterval);
        auto error = addAndWait(request("bad", t));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, NotificationErrorCode::invalidTrigger);
        EXPECT_FALSE(error->localizedDescription.empty());
    }
    EXPECT_TRUE(center().pendingRequests().empty());
    // A refused request isn't recorded as added either, so the log holds accepted requests.
    EXPECT_TRUE(center().addedRequests().empty());
    clock->advance(3600.0);
    EXPECT_TRUE(center().deliveredNotifications().empty());
    // Exactly 60 seconds is the smallest repeating interval accepted, and the refusals before it
    // leave the center usable.
    EXPECT_FALSE(addAndWait(request("ok", TimeIntervalNotificationTrigger(60.0, true))));
}

TEST_F(UserNotificationsTest, PendingAndDeliveredAreRemovedByIdentifier) {
    norvia::test::ManualClockScope clock;
    // "a" and "b" have no trigger and are delivered, while "c" and "d" wait ten seconds. The calls
    // below must already see these requests, although no completion is awaited.
    center().add(request("a", std::nullopt));  // no completion
    center().add(request("b", std::nullopt));
    center().add(request("c", TimeIntervalNotificationTrigger(10.0, false)));
    center().add(request("d", TimeIntervalNotificationTrigger(10.0, false)));

    // The two removals act on separate lists, and an identifier that isn't in the list is ignored.
    // With "a" and "c" gone, "b" remains and "d" joins it when the clock reaches ten seconds.
    center().removeDeliveredNotifications({"a", "unknown"});
    center().removePendingNotificationRequests({"c"});
    clock->advance(10.0);
    EXPECT_EQ(ids(center().deliveredNotifications()), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(center().pendingRequests().empty());

    center().add(request("e", TimeIntervalNotificationTrigger(10.0, false)));
    center().removeAllDeliveredNotifications();
    center().removeAllPendingNotificationRequests();
    clock->advance(10.0);
    EXPECT_TRUE(center().deliveredNotifications().empty());
    // The record of added requests is untouched by removals: "a" to "e" make five, although none
    // is pending or delivered any more.
    EXPECT_EQ(center().addedRequests().size(), 5u);
}

// Gives each test its own directory on disk, since attachments are made from a file path and
// judged by the file's bytes.
class AttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "norvia-attach-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer. If it fails, gtest skips the test body and dir_ stays empty, leaving TearDown
        // nothing to remove.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        auto path = dir_ + "/" + name;
        // Binary mode keeps the \r\n in the PNG signature as written. The stream is a temporary
        // that closes at the end of this statement, so the bytes are on disk before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

TEST_F(AttachmentTest, ImagesAreAcceptedBySignature) {
    // The lengths are given explicitly because the data contains NUL bytes, at which a plain C
    // string would end. The 29 PNG bytes are the 8-byte signature, a 4-byte length, the 4-byte
    // IHDR name and its 13 bytes of data.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
    const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
    const std::string gif("GIF89a\x01\0\x01\0\0\0\0", 13);
    const struct {
        const char* name;
        std::string bytes;
        const char* type;
    } cases[] = {{"id.png", png, "image/png"}, {"photo.jpg", jpeg, "image/jpeg"}, {"anim", gif, "image/gif"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        AttachmentOptions options;
        // The hint says PNG for all three files, yet the JPEG and the GIF must report their own
        // types. "anim" has no extension at all, so the type has to come from the bytes, not from
        // the hint or the name.
        options.typeHint = "image/png";
        auto a = NotificationAttachment::make("id.png", write(c.name, c.bytes), options, &error);
        ASSERT_TRUE(a) << error;
        EXPECT_EQ(a->identifier(), "id.png");
        EXPECT_EQ(a->path(), dir_ + "/" + c.name);
        EXPECT_EQ(a->url(), "file://" + dir_ + "/" + c.name);
        EXPECT_EQ(a->type(), c.type);
        EXPECT_EQ(a->options(), options);
        EXPECT_TRUE(error.empty());
    }
    // An empty identifier is accepted and replaced by a generated one. A null error slot is
    // allowed on success as well.
    auto unnamed = NotificationAttachment::make("", write("x.gif", gif), std::nullopt, nullptr);
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->identifier().empty());
}

TEST_F(AttachmentTest, MissingFilesAndNonImagesAreRefusedWithAReason) {
    std::filesystem::create_directory(dir_ + "/folder.png");
    // The names mostly promise an image, so the refusals rest on what is found there: no file,
    // HTML text, a PNG signature with nothing after it, no bytes, or a directory. A path that
    // isn't absolute and an empty path are refused too.
    const std::string paths[] = {
        dir_ + "/missing.png",
        write("page.png", "<html><body>Not Found</body></html>"),
        write("truncated.png", std::string("\x89PNG\r\n\x1a\n", 8)),
        write("empty.png", ""),
        dir_ + "/folder.png",
        "relative/id.png",
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_EQ(NotificationAttachment::make("id", path, std::nullopt, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(NotificationAttachment::make("id", path, std::nullopt, nullptr), nullptr);  // no error slot
    }
}

TEST(NotificationContentTest, MutableContentIsSharedSafelyAndCopiedIntoRequests) {
    auto best = std::make_shared<MutableNotificationContent>();
    best->setUserInfo(UserInfo::array());  // not an object: becomes the empty object
    EXPECT_TRUE(best->userInfo().is_object());

    // The writer changes title and sound while the main thread takes snapshots with content(). The
    // snapshots are discarded, as the overlap is what matters here; the thread holds its own
    // reference to the object.
    std::thread writer([best] {
        for (int i = 0; i < 200; ++i) {
            best->setTitle("t" + std::to_string(i));
            best->setSound(NotificationSound::named("s.wav"));
        }
    });
    for (int i = 0; i < 200; ++i) (void)best->content();
    writer.join();

    // Built after the join, so the last write of the loop, "t199", is certain to be in place. The
    // request copies the content at this point, and the title set on the next line doesn't reach
    // it.
    NotificationRequest r("id", *best);
    best->setTitle("changed later");
    EXPECT_EQ(r.content.title, "t199");
    EXPECT_EQ(r.content.sound, NotificationSound::named("s.wav"));
    EXPECT_NE(r.content.sound, NotificationSound::defaultSound());
}

TEST(NotificationExtensionContextTest, RecordsWhatTheExtensionAsks) {
    auto ctx = std::make_shared<NotificationExtensionContext>();
    std::optional<bool> opened;
    // The completion arrives through the main run loop, so nothing is reported until runUntil
    // below spins it. The optional tells "not answered yet" from an answer of false.
    ctx->open("https://example.com/landing", [&](bool ok) {
        EXPECT_TRUE(dispatch::isMainThread());
        opened = ok;
    });
    ctx->open("myapp://deep");  // no completion
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return opened.has_value(); }));
    EXPECT_TRUE(*opened);
    // Each URL is recorded in call order, whether or not a completion was given.
    EXPECT_EQ(ctx->openedURLs(), (std::vector<std::string>{"https://example.com/landing", "myapp://deep"}));

    ctx->performNotificationDefaultAction();
    ctx->dismissNotificationContentExtension();
    ctx->setNotificationActions({{"next", "Next", NotificationActionOptions::foreground}});
    EXPECT_EQ(ctx->defaultActionCount(), 1);
    EXPECT_EQ(ctx->dismissCount(), 1);
    EXPECT_EQ(ctx->notificationActions().size(), 1u);
}

}  // namespace
