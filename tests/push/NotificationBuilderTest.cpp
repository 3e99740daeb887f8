// Building a notification in the service extension through the facade's receive and expiry calls,
// against a loopback server for images and trackers and the real suite on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "PushFixture.h"
#include "push/ContentBuild.h"
#include "push/ContentExtension.h"
#include "push/NotificationBuilder.h"

extern char** environ;

namespace norvia {
namespace {

using platform::notifications::NotificationSound;
using test::LoopbackReply;
using test::MutableNotificationContent;
using test::NotificationContent;
using test::NotificationRequest;
using test::UserInfo;

class NotificationBuilderTest : public test::PushFixture {
protected:
    // X waits for its image while C arrives and prunes "nv_url": X's entry must survive, as X is still
    // being built. Runs `between` after X has recorded its button, before C arrives.
    void expectTheEntryOfABuildInFlightSurvivesAPruning(const std::function<void()>& between) {
        test::UserNotificationCenter::current().resetForTesting();
        StorageManager().defaultStorage()->removeObject(rawValue(StorageKey::nv_url));
        server_.clearRequests();
        test::HeldReply held;
        server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
        const auto open = UserInfo{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}};
        auto x =
            receive(payload({{"title", "X"}, {"n", {{"actions", {open}}, {"image", server_.url("/slow.png")}}}}), "X");
        ASSERT_TRUE(server_.waitForRequests(1));
        centerBarrier();  // X's own pruning is done
        between();
        auto c = receive(payload({{"title", "C"}, {"n", {{"actions", {open}}}}}), "C");
        ASSERT_TRUE(c.handled.waitPumpingMain(1));
        centerBarrier();
        const auto urls = StorageManager().getUrlsFromStorage().value_or(UrlTable{});
        EXPECT_TRUE(urls.contains("X"));
        EXPECT_TRUE(urls.contains("C"));
        held.release();
        ASSERT_TRUE(x.handled.waitPumpingMain(1));
    }
};

// A standard message finishes with its sound, its category and its image as the rules decide; the
// title is emoji-decoded and the body set verbatim in every case.
TEST_F(NotificationBuilderTest, StandardMessagesTable) {
    server_.on("GET", "/img.png", LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/img.jpeg", LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/img.PNG", LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/img.gif", LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/html.png", LoopbackReply::text(404, "<html>Not found</html>", "text/html"));
    server_.on("GET", "/empty.png", LoopbackReply::empty(200));

    const auto named = [](const char* name) { return std::optional(NotificationSound::named(name)); };
    const auto standard = NotificationSound::defaultSound();
    struct Case {
        const char* name;
        UserInfo n;
        std::optional<NotificationSound> sound;
        bool category;
        const char* requestedPath;  // the image download, or nullptr when none may happen
        bool attached;
    };
    const std::string base = server_.baseURL();
    const std::vector<Case> cases = {
        {"silent wins over a sound", {{"silent", true}, {"sound", "chime"}}, std::nullopt, true, nullptr, false},
        {"no sound: the default", UserInfo::object(), standard, true, nullptr, false},
        {"a named sound gets .wav", {{"sound", "chime"}}, named("chime.wav"), true, nullptr, false},
        {"always, also after .wav", {{"sound", "chime.wav"}}, named("chime.wav.wav"), true, nullptr, false},
        {"silent false", {{"silent", false}}, standard, true, nullptr, false},
        {".png is attached", {{"image", base + "/img.png"}}, standard, true, "/img.png", true},
        {".jpeg is attached", {{"image", base + "/img.jpeg"}}, standard, true, "/img.jpeg", true},
        {"cl 0 as without cl", {{"cl", 0}, {"image", base + "/img.png"}}, standard, true, "/img.png", true},
        {"cl 1: no category, no image",
         {{"cl", 1}, {"image", base + "/img.png"}, {"sound", "a"}},
         named("a.wav"),
         false,
         nullptr,
         false},
        {"upper-case suffix", {{"image", base + "/img.PNG"}}, standard, true, nullptr, false},
        {"query after the suffix", {{"image", base + "/img.png?x=1"}}, standard, true, nullptr, false},
        {".jpg with a query", {{"image", base + "/img.jpg?x"}}, standard, true, nullptr, false},
        {"another file type", {{"image", base + "/img.gif"}}, standard, true, nullptr, false},
        {"another scheme", {{"image", "ftp://127.0.0.1/img.png"}}, standard, true, nullptr, false},
        {"a 404 page is no image", {{"image", base + "/html.png"}}, standard, true, "/html.png", false},
        {"an empty body is no image", {{"image", base + "/empty.png"}}, standard, true, "/empty.png", false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        UserInfo n = c.n;
        n["body"] = "Body \\ud83d\\ude00 stays";
        const std::string id = "std-" + std::to_string(++serial);
        auto r = receive(payload({{"title", "Hi \\ud83d\\ude00"}, {"n", n}}), id);
        ASSERT_TRUE(r.handled.waitPumpingMain(1));
        const auto content = r.handled.calls()[0];
        EXPECT_EQ(content.sound, c.sound);
        EXPECT_EQ(content.categoryIdentifier, c.category ? "Norvia_categ_" + id : "");
        EXPECT_EQ(content.attachments.size(), c.attached ? 1u : 0u);
        if (c.attached) {
            EXPECT_EQ(content.attachments[0]->identifier(), "id.png");
        }
        EXPECT_EQ(content.title, "Hi \xF0\x9F\x98\x80");
        EXPECT_EQ(content.body, "Body \\ud83d\\ude00 stays");
        EXPECT_EQ(requestsTo("/img.png") + requestsTo("/img.jpeg") + requestsTo("/img.PNG") + requestsTo("/img.gif") +
                      requestsTo("/html.png") + requestsTo("/empty.png"),
                  c.requestedPath ? 1u : 0u);
        if (c.requestedPath) {
            EXPECT_EQ(requestsTo(c.requestedPath), 1u);
        }
        // The handler was called once and let go.
        EXPECT_TRUE(r.settle());
        EXPECT_EQ(r.handled.count(), 1u);
    }
}

// The view tracker, the impression trackers in order, and conversions stored only when the message's
// data carries its tracker list.
TEST_F(NotificationBuilderTest, TrackersFireAndConversionsNeedTheirTrackerList) {
    server_.on("*", "*", LoopbackReply::empty(200));
    const std::string base = server_.baseURL();
    struct Case {
        const char* name;
        std::optional<UserInfo> data;
        std::optional<std::vector<std::string>> storedTrackers;
    };
    const std::vector<Case> cases = {
        {"data with t", UserInfo{{"url", "https://shop.example/p"}, {"t", {base + "/c1", base + "/c2"}}},
         std::vector<std::string>{base + "/c1", base + "/c2"}},
        {"data without t", UserInfo{{"url", "https://shop.example/p"}}, std::nullopt},
        {"no data", std::nullopt, std::nullopt},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        const std::string id = "trk-" + std::to_string(++serial);
        UserInfo n = {{"body", "b"}};
        if (c.data) n["data"] = *c.data;
        auto r =
            receive(payload({{"title", "T"}, {"v", base + "/v"}, {"t", {base + "/t1", base + "/t2"}}, {"n", n}}), id);
        ASSERT_TRUE(r.handled.waitPumpingMain(1));
        ASSERT_TRUE(server_.waitForRequests(3));
        EXPECT_EQ(requestsTo("/v"), 1u);
        EXPECT_EQ(requestsTo("/t1"), 1u);
        EXPECT_EQ(requestsTo("/t2"), 1u);
        EXPECT_EQ(requestsTo("/c1"), 0u);  // conversion trackers wait for the tap

        StorageManager storage;
        const auto conversions = storage.getCoversionsFromStorage().value_or(StringListMap{});
        const auto urls = storage.getUrlsFromStorage().value_or(UrlTable{});
        if (c.storedTrackers) {
            EXPECT_EQ(conversions.at(id), *c.storedTrackers);
            EXPECT_EQ(urls.at(id).at(platform::notifications::DefaultActionIdentifier), "https://shop.example/p");
        } else {
            EXPECT_FALSE(conversions.contains(id));
            EXPECT_FALSE(urls.contains(id));
        }
        // The host's record of the push, as the content extension reads it back from what was delivered.
        const auto record = ContentExtension::getNotificationContent(NotificationRequest(id, r.handled.calls()[0]));
        ASSERT_TRUE(record);
        ASSERT_EQ(record->notification.size(), 1u);
        EXPECT_EQ(record->notification[0].notifId(), std::optional<std::string>(id));
    }
}

// The stop paths: what is printed, no handler call, and what the expiry then delivers with the push
// switch on (the best attempt as far as building got) and off (nothing).
TEST_F(NotificationBuilderTest, StopPathsLeaveDeliveryToTheExpiry) {
    const std::string base = server_.baseURL();
    server_.on("GET", "/reset.png", LoopbackReply::closeWithoutAnswer());
    server_.on("GET", "/camp-down", LoopbackReply::closeWithoutAnswer());
    server_.on("GET", "/camp-empty", LoopbackReply::json(200, R"({"p":[]})"));
    server_.on("GET", "/camp-junk", LoopbackReply::json(200, R"({"p":"not a list"})"));
    const auto action = UserInfo{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example"}};

    struct Case {
        const char* name;
        UserInfo userInfo;
        std::vector<std::string> lines;  // printed lines, or the start of them
        bool partialBuild;               // sound and category already set on the best attempt
    };
    const std::vector<Case> cases = {
        {"neither a push nor a campaign",
         payload({{"body", "no title"}}),
         {"PUSH OBJECT FAILED ", "PUSH PCampaignObj OBJECT FAILED "},
         false},
        {"not a JSON object (a NaN inside)", UserInfo{{"aps", std::nan("")}}, {}, false},
        {"campaign without e", payload({{"title", "T"}, {"tavo", true}}), {}, false},
        {"campaign fetch fails", payload({{"title", "T"}, {"e", base + "/camp-down?id=1"}}), {}, false},
        {"campaign reply does not decode", payload({{"title", "T"}, {"e", base + "/camp-junk?id=1"}}), {}, false},
        {"campaign with no messages", payload({{"title", "T"}, {"e", base + "/camp-empty?id=1"}}), {}, false},
        {"image text is no URL",
         payload({{"title", "T"}, {"n", {{"image", "http://bad host/a.png"}, {"actions", {action}}}}}),
         {"Download Started", "URL is not valid"},
         true},
        {"a scheme that only starts with http is never fetched",
         payload({{"title", "T"}, {"n", {{"image", "httpx://127.0.0.1/a.png"}, {"actions", {action}}}}}),
         {"Download Started", "Image can't be downloaded"},
         true},
        {"connection reset during the download",
         payload({{"title", "T"}, {"n", {{"image", base + "/reset.png"}, {"actions", {action}}}}}),
         {"Download Started", "Image can't be downloaded"},
         true},
    };
    int serial = 0;
    for (const auto& c : cases) {
        for (const bool pushOn : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pushOn ? ", push on" : ", push off"));
            setPushSwitch(pushOn);
            console_.clear();
            const std::string id = "stop-" + std::to_string(++serial);
            auto r = receive(c.userInfo, id);
            ASSERT_TRUE(r.settle());
            EXPECT_EQ(r.handled.count(), 0u);
            for (const auto& line : c.lines) EXPECT_EQ(test::countLinesStartingWith(console_, line), 1u) << line;
            if (c.lines.empty()) {
                EXPECT_EQ(test::countLinesStartingWith(console_, "PUSH"), 0u);
            }

            const auto delivered = expire(r);
            ASSERT_EQ(delivered.has_value(), pushOn);
            if (!pushOn) continue;
            EXPECT_EQ(delivered->title, "system title");
            EXPECT_EQ(delivered->body, "system body");
            EXPECT_TRUE(delivered->attachments.empty());
            if (c.partialBuild) {
                EXPECT_EQ(delivered->sound, NotificationSound::defaultSound());
                EXPECT_EQ(delivered->categoryIdentifier, "Norvia_categ_" + id);
            } else {
                // Untouched (compared field by field: a NaN in the user info is unequal to itself).
                EXPECT_EQ(delivered->sound, test::PushFixture::systemContent(c.userInfo).sound);
                EXPECT_EQ(delivered->categoryIdentifier, "");
            }
        }
    }
    // The campaign flag was stored although the push had no endpoint.
    EXPECT_TRUE(StorageManager().getBool(StorageKey::nv_tavo));
}

// The handler runs at most once: an expiry during the download delivers, and the download that
// completes afterwards changes nothing; an expiry after the finish calls nothing.
TEST_F(NotificationBuilderTest, TheHandlerRunsOnceAcrossTheExpiry) {
    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    server_.on("GET", "/fast.png", LoopbackReply::text(200, png_, "image/png"));
    const auto alert = [&](const char* path) {
        return payload({{"title", "Final"}, {"n", {{"body", "final body"}, {"image", server_.url(path)}}}});
    };

    auto stalled = receive(alert("/slow.png"), "once-1");
    ASSERT_TRUE(server_.waitForRequests(1));
    const auto delivered = expire(stalled);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->title, "system title");
    EXPECT_EQ(stalled.handled.count(), 0u);  // the expiry used its own handler

    held.release();
    ASSERT_TRUE(test::waitForLines(console_, "Download Finished"));
    ASSERT_TRUE(stalled.settle());
    EXPECT_EQ(stalled.handled.count(), 0u);
    EXPECT_EQ(stalled.best->content(), *delivered);  // nothing changed after the hand-over

    auto finished = receive(alert("/fast.png"), "once-2");
    ASSERT_TRUE(finished.handled.waitPumpingMain(1));
    EXPECT_EQ(finished.handled.calls()[0].title, "Final");
    EXPECT_FALSE(expire(finished));
    EXPECT_TRUE(finished.settle());
    EXPECT_EQ(finished.handled.count(), 1u);
}

// With the push switch off the expiry hands over nothing and leaves the build running, so a finish
// that comes during the runtime's grace period is still the one delivered.
TEST_F(NotificationBuilderTest, TheExpiryWithThePushSwitchOffLeavesTheBuildRunning) {
    setPushSwitch(false);
    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    auto r =
        receive(payload({{"title", "Final"}, {"n", {{"body", "b"}, {"image", server_.url("/slow.png")}}}}), "off-1");
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_FALSE(expire(r));

    held.release();
    ASSERT_TRUE(r.handled.waitPumpingMain(1));
    EXPECT_EQ(r.handled.calls()[0].title, "Final");
    EXPECT_EQ(r.handled.calls()[0].attachments.size(), 1u);
}

// Within the extension's decoding budget the largest image (1600x1600 pixels, stored without
// compression) is attached; a body larger than any such image is refused as it arrives, as a
// failed download.
TEST_F(NotificationBuilderTest, ImageBodiesAreBoundedByTheDecodingBudget) {
    const auto saved = platform::ui::Image::decodePixelLimit();
    platform::ui::Image::setDecodePixelLimit(platform::ui::Image::serviceExtensionDecodePixelLimit);
    std::string noise(1600 * 1600 * 4, '\0');
    unsigned seed = 7;
    for (auto& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    server_.on("GET", "/largest.png",
               LoopbackReply::text(200, *platform::ui::Image::fromPixels(1600, 1600, noise)->pngData(), "image/png"));
    server_.on("GET", "/junk.png", LoopbackReply::text(200, std::string(12 * 1024 * 1024, 'j'), "image/png"));
    struct Case {
        const char* path;
        bool attached;
    };
    for (const Case& c : {Case{"/largest.png", true}, Case{"/junk.png", false}}) {
        SCOPED_TRACE(c.path);
        console_.clear();
        auto r = receive(payload({{"title", "T"}, {"n", {{"image", server_.url(c.path)}}}}), c.path);
        ASSERT_TRUE(r.settle());
        EXPECT_EQ(r.handled.count(), c.attached ? 1u : 0u);
        if (c.attached) {
            EXPECT_EQ(r.handled.calls()[0].attachments.size(), 1u);
        } else {
            EXPECT_EQ(test::countLinesStartingWith(console_, "Image can't be downloaded"), 1u);
        }
    }
    platform::ui::Image::setDecodePixelLimit(saved);
}

// The pruning of "nv_url" keeps the delivered notifications, the new one and builds still in flight
// in this process; entries of notifications that are gone go.
TEST_F(NotificationBuilderTest, PruningKeepsDeliveredNewAndInFlightNotifications) {
    auto& center = test::UserNotificationCenter::current();
    center.add(test::NotificationRequest("A", test::NotificationContent{}));  // delivered at once
    StorageManager().set(UrlTable{{"A", {{"Open", "a"}}}, {"B", {{"Open", "b"}}}}, StorageKey::nv_url);
    StorageManager().set(StringListMap{{"B", {"t"}}}, StorageKey::nv_t);

    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    const auto open = UserInfo{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}};
    // X stores its button, then waits for its image; C arrives meanwhile and prunes.
    auto x = receive(payload({{"title", "X"}, {"n", {{"actions", {open}}, {"image", server_.url("/slow.png")}}}}), "X");
    ASSERT_TRUE(server_.waitForRequests(1));
    auto c = receive(payload({{"title", "C"}, {"n", {{"actions", {open}}}}}), "C");
    ASSERT_TRUE(c.handled.waitPumpingMain(1));
    test::PushFixture::centerBarrier();

    auto urls = StorageManager().getUrlsFromStorage().value_or(UrlTable{});
    std::vector<std::string> ids;
    for (const auto& [id, _] : urls) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "X"}));
    // Only "nv_url" is pruned.
    EXPECT_TRUE(StorageManager().getCoversionsFromStorage()->contains("B"));

    held.release();
    ASSERT_TRUE(x.handled.waitPumpingMain(1));
    EXPECT_EQ(x.handled.calls()[0].attachments.size(), 1u);
}

// Flights are timed on a clock that never steps: the wall clock set a minute ahead (or an hour
// back) while X is built ends no flight, and X keeps its entry through C's pruning.
TEST_F(NotificationBuilderTest, AWallClockStepEndsNoFlight) {
    for (const double step : {60.0, -3600.0}) {
        SCOPED_TRACE(step);
        expectTheEntryOfABuildInFlightSurvivesAPruning([&] { clock_->setNow(clock_->now() + step); });
    }
}

// The flight limit holds on that clock: a build counts for kFlightLimit seconds of it at most.
TEST_F(NotificationBuilderTest, AFlightEndsAtItsLimitOnTheClockThatNeverSteps) {
    auto best = std::make_shared<MutableNotificationContent>();
    auto build = ContentBuild::begin("F", best, nullptr);
    EXPECT_TRUE(ContentBuild::identifiersInFlight().contains("F"));
    clock_->setNow(clock_->now() + 2 * ContentBuild::kFlightLimit);
    EXPECT_TRUE(ContentBuild::identifiersInFlight().contains("F"));
    clock_->advance(ContentBuild::kFlightLimit + 1);
    EXPECT_FALSE(ContentBuild::identifiersInFlight().contains("F"));
    ContentBuild::expire(best, nullptr);  // its flight ends
}

// Where the folder of builds cannot be written, this process's builds still count within it, and
// it says so once: X keeps its entry through C's pruning.
TEST_F(NotificationBuilderTest, WithAnUnwritableFolderOfBuildsAProcessStillCountsItsOwnFlights) {
    const auto container = platform::FileManager::defaultManager().containerPath(StorageManager::suiteName());
    ASSERT_TRUE(container);
    const std::string builds = *container + "/Library/NorviaVaask/Builds";
    std::filesystem::create_directories(*container + "/Library/NorviaVaask");
    // A folder of the kernel's, where no file can be made, whoever the test runs as.
    ASSERT_EQ(::symlink("/sys", builds.c_str()), 0);
    expectTheEntryOfABuildInFlightSurvivesAPruning([] {});
    EXPECT_EQ(test::countLinesStartingWith(console_, "The folder of builds " + builds + " cannot be written ("), 1u);
}

// Another process of the app group that keeps a database's write lock until release(): the test
// extension program in its lock-holder mode.
class LockHolder {
public:
    explicit LockHolder(const std::string& database) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = NORVIA_PUSH_TEST_EXTENSION, flag = "--hold", path = database;
        char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~LockHolder() {
        release();
        if (output_ >= 0) ::close(output_);
    }
    // Once the holder has the lock.
    bool held() {
        char line[5];
        std::size_t got = 0;
        while (got < sizeof line) {
            const ssize_t n = ::read(output_, line + got, sizeof line - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return std::string(line, sizeof line) == "held\n";
    }
    void release() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0) {
            }
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

// X is handed over (and delivered) while C's pruning waits for the suite's write lock, which
// another process holds: the pruning, once it has the lock, finds X delivered and keeps its entry.
TEST_F(NotificationBuilderTest, ABuildHandedOverWhileThePruningWaitsKeepsItsEntry) {
    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    const auto open = UserInfo{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}};
    const NotificationRequest x(
        "X",
        systemContent(payload({{"title", "X"}, {"n", {{"actions", {open}}, {"image", server_.url("/slow.png")}}}})));
    // X's handler delivers, as the extension runtime does.
    test::CompletionWaiter<int> xDelivered;
    NorviaVaask::didReceiveNotification(
        x, std::make_shared<MutableNotificationContent>(x.content),
        [h = xDelivered.handle()](std::shared_ptr<MutableNotificationContent> c) {
            test::UserNotificationCenter::current().add(NotificationRequest("X", c->content()));
            h.record(0);
        });
    ASSERT_TRUE(server_.waitForRequests(1));  // X stored its button and waits for its image
    test::PushFixture::centerBarrier();       // X's own pruning is done

    LockHolder holder(StorageManager().defaultStorage()->databasePath());
    ASSERT_TRUE(holder.held());
    auto c = receive(payload({{"title", "C"}, {"n", {{"cl", 1}}}}), "C");  // stores nothing itself
    ASSERT_TRUE(c.handled.waitPumpingMain(1));
    held.release();
    ASSERT_TRUE(xDelivered.waitPumpingMain(1));
    holder.release();
    test::PushFixture::centerBarrier();

    EXPECT_TRUE(StorageManager().getUrlsFromStorage().value_or(UrlTable{}).contains("X"));
}

// A user info nested to any depth never exhausts a queue thread's stack: the push inside is built
// as usual and the content extension's read refuses the value instead of writing it out.
TEST_F(NotificationBuilderTest, DeepUserInfoIsReadWithoutRecursion) {
    NotificationContent content;
    content.userInfo = payload({{"title", "Deep"}, {"n", {{"body", "b"}}}});
    UserInfo* at = &content.userInfo["deep"];
    for (int i = 0; i < 100000; ++i) {
        *at = UserInfo::array({nullptr});
        at = &(*at)[0];
    }
    const NotificationRequest request("deep-1", std::move(content));
    auto best = std::make_shared<MutableNotificationContent>();
    std::string title;
    bool found = true;
    auto queue = platform::dispatch::Queue::makeSerial("test.deep");
    queue->sync([&] {
        NorviaVaask::didReceiveNotification(request, best,
                                            [&](std::shared_ptr<MutableNotificationContent> c) { title = c->title(); });
        found = ContentExtension::getNotificationContent(request).has_value();
    });
    EXPECT_EQ(title, "Deep");
    EXPECT_FALSE(found);
    EXPECT_EQ(test::countLinesStartingWith(console_, "JSON serialization failed "), 1u);
}

TEST(ParsePushObj, PushCampaignOrNeither) {
    test::ConsoleCapture console;
    const UserInfo push = {{"aps", {{"alert", {{"title", "T"}}}}}};
    const UserInfo campaign = {{"p", {{{"o", {{"body", "b"}}}, {"t", "title"}}}}, {"t", {"x"}}};
    auto parsed = NorviaPush::parsePushObj(push);
    ASSERT_TRUE(parsed && std::holds_alternative<PushObj>(*parsed));
    EXPECT_EQ(std::get<PushObj>(*parsed).aps.notificationBody.title, "T");
    EXPECT_EQ(test::countLinesStartingWith(console, "PUSH"), 0u);

    parsed = NorviaPush::parsePushObj(campaign);
    ASSERT_TRUE(parsed && std::holds_alternative<PCampaignObject>(*parsed));
    EXPECT_EQ(std::get<PCampaignObject>(*parsed).p.at(0).t, std::optional<std::string>("title"));
    EXPECT_EQ(test::countLinesStartingWith(console, "PUSH OBJECT FAILED "), 1u);

    // Text that cannot be written as JSON (a string that is not UTF-8).
    console.clear();
    EXPECT_FALSE(NorviaPush::parsePushObj(UserInfo{{"aps", "\xFF\xFE"}}));
    EXPECT_EQ(test::countLinesStartingWith(console, "JSON serialization failed "), 1u);
    EXPECT_EQ(test::countLinesStartingWith(console, "PUSH"), 0u);
}

}  // namespace
}  // namespace norvia
